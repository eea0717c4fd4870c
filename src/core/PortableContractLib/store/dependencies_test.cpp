#include "core/PortableContractLib/store/dependencies.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace dependencies_test {

portable::Summary PlainSummary(std::string domain, std::string id) {
  portable::Summary s;
  s.Domain = std::move(domain);
  s.Identity = std::move(id);
  s.Kind = "definition";
  return s;
}
portable::Summary ItemSummary(std::string id, std::string kind) {
  portable::Summary s = PlainSummary("capabilities", std::move(id));
  s.CapabilityKind = std::move(kind);
  return s;
}
portable::Summary AppSummary(std::string id, std::vector<std::string> items, std::vector<portable::SummaryDependency> deps) {
  portable::Summary s = PlainSummary("apps", std::move(id));
  s.CapabilityIDs = std::move(items);
  s.Dependencies = std::move(deps);
  return s;
}
portable::Summary ScopeSummary(std::string id, std::string parser, std::string root, std::string domain = "document-parsers") {
  portable::Summary s = PlainSummary("document-data-scopes", std::move(id));
  s.PinnedDomain = std::move(domain);
  s.PinnedID = std::move(parser);
  s.ScopeRootPath = std::move(root);
  return s;
}
portable::Summary ViewSummary(std::string id, std::string db, std::vector<portable::SemanticRelation> relations = {}) {
  portable::Summary s = PlainSummary("semantic-models", std::move(id));
  s.PrimaryCapabilityID = std::move(db);
  s.SemanticRelations = std::move(relations);
  return s;
}

std::string DepOutcome(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

}  // namespace dependencies_test

using namespace dependencies_test;

TEST(WorkspaceDependencies, EveryReferenceMustBeSatisfied) {
  const portable::Summary db = ItemSummary("db", "database");
  const portable::Summary mcp = ItemSummary("mcp", "mcp");
  const portable::Summary parser = PlainSummary("document-parsers", "parser-1");
  struct Case {
    const char* name;
    std::vector<portable::Summary> list;
    const char* want;
  };
  const Case cases[] = {
      {"complete", {db, mcp, parser, AppSummary("app", {"db"}, {{"db", "database"}, {"parser-1", "parser"}}),
                    ScopeSummary("scope", "parser-1", "docs"), ViewSummary("v1", "db"), ViewSummary("v2", "db", {{"db", "v1"}})},
       "ok"},
      {"same identity in two domains", {db, PlainSummary("apps", "db"), PlainSummary("files", "db")}, "ok"},
      {"twice in one domain", {db, db}, "portable Doveza data contains an invalid or duplicate contract summary"},
      {"unaccepted domain", {PlainSummary("outcomes", "o")},
       "portable Doveza data contains an invalid or duplicate contract summary"},
      {"invalid identity", {PlainSummary("apps", "a/b")},
       "portable Doveza data contains an invalid or duplicate contract summary"},
      {"approval", {[] { auto a = PlainSummary("capability-approvals", "x"); a.CapabilityID = "x"; return a; }()},
       "Approval references unavailable Data & skills item x"},
      {"app item", {AppSummary("app", {"db"}, {})}, "App app references unavailable Data & skills item db"},
      {"app kind", {mcp, AppSummary("app", {}, {{"mcp", "database"}})},
       "App app needs database mcp, but that Data & skills item is a mcp"},
      {"parser only as an item", {ItemSummary("parser-1", "skill"), AppSummary("app", {}, {{"parser-1", "parser"}})},
       "App app references unavailable Parser parser-1"},
      {"missing dependency item", {AppSummary("app", {}, {{"db", "database"}})},
       "App app references unavailable Data & skills item db"},
      {"scope pinned elsewhere", {parser, ScopeSummary("scope", "parser-1", "docs", "capabilities")},
       "document Scope scope references unavailable Parser parser-1"},
      {"scope parser missing", {ScopeSummary("scope", "parser-2", "docs")},
       "document Scope scope references unavailable Parser parser-2"},
      {"shared directory", {parser, ScopeSummary("s1", "parser-1", "docs"), ScopeSummary("s2", "parser-1", "docs")},
       "document Scopes s1 and s2 own the same directory docs"},
      {"view datasource", {mcp, ViewSummary("v", "mcp")}, "Semantic Model v references unavailable Datasource mcp"},
      {"relation datasource", {db, ViewSummary("v", "db", {{"mcp", ""}})},
       "Semantic Model v references unavailable Datasource mcp"},
      {"model on another datasource",
       {db, ItemSummary("db2", "database"), ViewSummary("v1", "db2"), ViewSummary("v2", "db", {{"db", "v1"}})},
       "Semantic Model v2 references unavailable Model v1"},
      {"missing model", {db, ViewSummary("v", "db", {{"db", "gone"}})}, "Semantic Model v references unavailable Model gone"},
      {"itself", {db, ViewSummary("v", "db", {{"db", "v"}})}, "Semantic Model v references itself"},
      {"cycle", {db, ViewSummary("a", "db", {{"db", "b"}}), ViewSummary("b", "db", {{"db", "a"}})},
       "Semantic Model dependency cycle at a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DepOutcome(ValidateWorkspace(c.list)), c.want) << c.name;
  }
}

TEST(WorkspaceDependencies, LongViewChainsAreWalkedWithoutRecursion) {
  std::vector<portable::Summary> list{ItemSummary("db", "database")};
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::vector<portable::SemanticRelation> rel;
    if (i + 1 < n) rel.push_back({"db", "v" + std::to_string(i + 1)});
    list.push_back(ViewSummary("v" + std::to_string(i), "db", rel));
  }
  EXPECT_EQ(DepOutcome(ValidateWorkspace(list)), "ok");
  list.back().SemanticRelations.push_back({"db", "v0"});
  EXPECT_EQ(DepOutcome(ValidateWorkspace(list)), "Semantic Model dependency cycle at v0");
}

namespace dependencies_test {

// An App whose one dependency is the Parser `parser`.
portable::AppDefinition ParserApp(std::string id, std::string parser) {
  portable::AppDefinition a = testing::AppDefinitionFor(std::move(id));
  a.Dependencies.push_back({"invoices", "parser", "reads the invoices", std::move(parser)});
  return a;
}

struct DepWorld {
  testing::StateFixture f;
  testing::Definitions d{f};
  std::string Place(std::string_view domain, std::string_view id, std::string_view revision) {
    return d.Place(domain, id, revision);
  }
};

}  // namespace dependencies_test

TEST(WorkspaceDependencies, StateChecksFollowWhatChanged) {
  DepWorld w;
  const Context& ctx = Context::Background();
  ASSERT_FALSE(w.Place("document-parsers", "parser-1", w.d.Parser("parser-1")).empty());
  ASSERT_FALSE(w.Place("apps", "app-1", w.d.CommitOf("apps", ParserApp("app-1", "parser-1"))).empty());
  const std::string base = w.f.root;

  auto s = w.f.Snapshot();
  EXPECT_EQ(DepOutcome(s->ValidateWorkspaceDependencyChanges(nullptr, base, w.f.Resolver())),
            "snapshot dependency validation requires a context");
  EXPECT_EQ(DepOutcome(s->ValidateWorkspaceDependencies(nullptr, base, {}, w.f.Resolver())),
            "snapshot dependency validation requires a context");
  EXPECT_EQ(DepOutcome(s->ValidateWorkspaceDependencyChanges(&ctx, base, w.f.Resolver())), "ok");
  EXPECT_EQ(DepOutcome(s->ValidateWorkspaceDependencyChanges(&ctx, "", w.f.Resolver())), "ok");

  // The whole state, with the App's summary resolved by the caller.
  auto app = s->definitionSummary("apps", "app-1", w.f.Resolver());
  ASSERT_TRUE(app && app->Live) << (app ? "not live" : app.error().Message());
  EXPECT_EQ(DepOutcome(s->ValidateWorkspaceDependencies(&ctx, base, {app->Value}, w.f.Resolver())), "ok");

  // Removing the Parser breaks the App although the App did not change.
  ASSERT_TRUE(w.d.Remove("document-parsers", "parser-1"));
  auto lost = w.f.Snapshot();
  EXPECT_EQ(DepOutcome(lost->ValidateWorkspaceDependencyChanges(&ctx, base, w.f.Resolver())),
            "App app-1 references unavailable Parser parser-1");
  EXPECT_EQ(DepOutcome(lost->ValidateWorkspaceDependencies(&ctx, base, {app->Value}, w.f.Resolver())),
            "App app-1 references unavailable Parser parser-1");

  // A configuration record broken since the base is caught by the state checks.
  w.f.root = base;
  w.f.Put("app_tags", "app_tag_set", "app-1", R"({"formatVersion":1,"id":"app-1","tags":[]})");
  EXPECT_EQ(DepOutcome(w.f.Snapshot()->ValidateWorkspaceDependencyChanges(&ctx, base, w.f.Resolver())),
            "invalid App tags identity or empty tags");
}

}  // namespace quillomar::store
