#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace dsrules_test {

using portable::testing::Outcome;
using testing::ViewDefinition;

const std::string kFacts =
    R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"}}})";

// A Doveza state with Data & skills definitions whose derived indexes are kept up to date, and the state it was in
// before the change under test.
struct RulesWorld {
  testing::StateFixture f;
  testing::Definitions d{f};
  std::string indexed;  // the last root whose derived entries were brought up to date
  std::map<std::string, std::string> revisions;  // identity -> current revision

  std::string Reindex() {
    auto root = f.Snapshot()->ReindexDefinitions(Context::Background(), indexed, f.Resolver());
    if (!root) return root.error().Message();
    f.root = indexed = *root;
    return "ok";
  }
  std::string Place(std::string_view domain, const std::string& id, const std::string& revision) {
    revisions[id] = revision;
    return d.Place(domain, id, revision);
  }
  void Item(const std::string& id, const std::string& archivedAt = "") {
    std::string space = id + "_ns";
    std::replace(space.begin(), space.end(), '-', '_');
    Place("capabilities", id, d.Item(id, id, space, revisions.contains(id) ? revisions[id] : "", archivedAt));
  }
  void MCPItem(const std::string& id) {
    const portable::CapabilityContent content = portable::testing::RemoteMCPContent();
    portable::CapabilityDefinition item;
    item.FormatVersion = portable::kCapabilityFormatVersion;
    item.ID = id;
    item.Kind = "mcp";
    item.Name = id;
    item.CurrentContentRef = d.Blob(*portable::EncodeCanonical(content));
    item.OperationID = "op-" + id;
    item.RequestDigest = std::string(64, 'd');
    Place("capabilities", id,
          d.CommitOf("capabilities", item, "", *portable::CapabilityContentDependencies(content, item)));
  }
  void View(const std::string& id, const std::string& name, const std::string& datasource = "db-1",
            std::vector<std::string> lookups = {}) {
    const auto it = revisions.find(id);
    Place("semantic-models", id,
          d.CommitOf("semantic-models", ViewDefinition(id, name, datasource, std::move(lookups)),
                     it == revisions.end() ? "" : it->second));
  }
  void Parser(const std::string& id, const std::string& facts = kFacts) {
    portable::ParserExtractionVersion extraction = testing::ExtractionFor(id);
    extraction.FactSchema = *json::Parse(facts);
    portable::DocumentParserResource r;
    r.FormatVersion = 1;
    r.ID = id;
    r.Title = "Parser " + id;
    r.CurrentExtractionVersion = d.Blob(*portable::EncodeCanonical(extraction));
    const auto it = revisions.find(id);
    Place("document-parsers", id,
          d.CommitOf("document-parsers", r, it == revisions.end() ? "" : it->second, {r.CurrentExtractionVersion}));
  }
  std::string Scope(const std::string& root, const std::string& parser) {
    const portable::DocumentDataScope scope = testing::ScopeDefinition(root, parser);
    Place("document-data-scopes", scope.ID, d.CommitOf("document-data-scopes", scope));
    return scope.ID;
  }
  // Replaces the definition's entry with a deletion mark.
  void Delete(const std::string& domain, const std::string& id) {
    const std::string gone = d.Commit({domain, id, "", "delete", revisions[id]});
    d.PutEntry(domain, id, gone, {gone}, true);
  }

  // Checks the current state, reindexed, against the last indexed state before the change.
  std::string CheckChange(const std::function<void(RulesWorld&)>& change) {
    const std::string before = indexed;
    change(*this);
    const std::string reindexed = Reindex();
    if (reindexed != "ok") return "reindex: " + reindexed;
    return Outcome(f.Snapshot()->validateDataAndSkillsSince(Context::Background(), before, f.Resolver()));
  }
};

// Two database items, an MCP server, a View with another View looking it up, a Parser and a Scope pinned to it.
void Base(RulesWorld& w) {
  w.Item("db-1");
  w.Item("db-2");
  w.MCPItem("mcp-1");
  w.View("v-orders", "orders");
  w.View("v-lookup", "lookup", "db-1", {"v-orders"});
  w.Parser("parser-1");
  w.Scope("Invoices", "parser-1");
  ASSERT_EQ(w.Reindex(), "ok");
}

}  // namespace dsrules_test

using namespace dsrules_test;

TEST(DataAndSkillsRules, ChangesAgainstTheBaseState) {
  const std::string scopeID = *portable::DocumentDataScopeID("Invoices");
  const std::string breaking = R"({"type":"object","additionalProperties":false,"properties":{"sum":{"type":"number"}}})";
  const std::string compatible =
      R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"},"tax":{"type":"number"}}})";
  struct Case {
    std::string name;
    std::function<void(RulesWorld&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"nothing changed", [](RulesWorld&) {}, "ok"},
      {"removed item", [](RulesWorld& w) { w.d.Remove("capabilities", "db-2"); },
       "Data & skills item db-2 cannot be removed; archive it"},
      {"archived item", [](RulesWorld& w) { w.Item("db-2", "2024-05-06T07:08:09Z"); }, "ok"},
      {"View on an MCP server", [](RulesWorld& w) { w.View("v-tools", "tools", "mcp-1"); },
       "View \"tools\" references unavailable Datasource mcp-1"},
      {"View on a missing item", [](RulesWorld& w) { w.View("v-x", "x", "db-9"); },
       "View \"x\" references unavailable Datasource db-9"},
      {"View on an archived item", [](RulesWorld& w) { w.View("v-y", "y", "db-2"); }, "ok"},
      {"Views checked in identity order",
       [](RulesWorld& w) { w.View("v-z", "z", "db-1", {"v-orders"}); w.View("v-orders", "orders", "db-2"); },
       "View \"lookup\" uses View \"orders\", which moved to another Datasource; move View \"orders\" back or "
       "remove the lookup in View \"lookup\""},
      {"deleted View another looks up", [](RulesWorld& w) { w.Delete("semantic-models", "v-orders"); },
       "View \"lookup\" uses View v-orders, which is deleted; restore View v-orders or remove the lookup in View "
       "\"lookup\""},
      {"deleted View nobody looks up", [](RulesWorld& w) { w.Delete("semantic-models", "v-lookup"); }, "ok"},
      {"moved View another looks up", [](RulesWorld& w) { w.View("v-orders", "orders", "db-2"); },
       "View \"lookup\" uses View \"orders\", which moved to another Datasource; move View \"orders\" back or "
       "remove the lookup in View \"lookup\""},
      {"Views looking each other up", [](RulesWorld& w) { w.View("v-orders", "orders", "db-1", {"v-lookup"}); },
       "Semantic Model dependency cycle at v-orders"},
      {"View looking itself up", [](RulesWorld& w) { w.View("v-self", "self", "db-1", {"v-self"}); },
       "View \"self\" looks itself up; remove that lookup"},
      {"deleted Parser a Scope is pinned to", [](RulesWorld& w) { w.Delete("document-parsers", "parser-1"); },
       "document Scope " + scopeID + " references unavailable Parser parser-1"},
      {"Scope pinned to a missing Parser", [](RulesWorld& w) { w.Scope("Receipts", "parser-9"); },
       "document Scope " + *portable::DocumentDataScopeID("Receipts") + " references unavailable Parser parser-9"},
      {"Scope pinned to a deleted Parser",
       [](RulesWorld& w) {
         w.Delete("document-parsers", "parser-1");
         w.d.Remove("document-data-scopes", *portable::DocumentDataScopeID("Invoices"));
         w.Scope("Receipts", "parser-1");
       },
       "document Scope " + *portable::DocumentDataScopeID("Receipts") + " references unavailable Parser parser-1"},
      {"Parser and its Scope deleted together",
       [](RulesWorld& w) {
         w.Delete("document-parsers", "parser-1");
         w.Delete("document-data-scopes", *portable::DocumentDataScopeID("Invoices"));
       },
       "ok"},
      {"compatible Parser revision", [&](RulesWorld& w) { w.Parser("parser-1", compatible); }, "ok"},
      {"new Parser is not compared", [&](RulesWorld& w) { w.Parser("parser-2", breaking); }, "ok"},
      {"breaking Parser revision", [&](RulesWorld& w) { w.Parser("parser-1", breaking); },
       "document Parser parser-1: breaking Parser data-contract change at $.total: existing field removed or "
       "renamed; keep existing fields and their meaning, or create a new Parser"},
  };
  for (const Case& c : cases) {
    RulesWorld w;
    Base(w);
    EXPECT_EQ(w.CheckChange(c.change), c.want) << c.name;
  }
}

TEST(DataAndSkillsRules, DerivedIndexesAreCheckedFirst) {
  RulesWorld w;
  Base(w);
  const std::string before = w.indexed;
  // A removed item whose name entry was left behind: the index check speaks before the item rule.
  w.d.Remove("capabilities", "db-2");
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDataAndSkillsSince(Context::Background(), before, w.f.Resolver())),
            "Data & skills index differs from its entries");
}

TEST(DataAndSkillsRules, ViewLookupGraphs) {
  RulesWorld w;
  w.Item("db-1");
  // A diamond: two paths reach v-d, which is no cycle.
  w.View("v-d", "d");
  w.View("v-b", "b", "db-1", {"v-d"});
  w.View("v-c", "c", "db-1", {"v-d"});
  w.View("v-a", "a", "db-1", {"v-b", "v-c"});
  // A ring of three behind an entry View.
  w.View("r-1", "r1", "db-1", {"r-2"});
  w.View("r-2", "r2", "db-1", {"r-3"});
  w.View("r-3", "r3", "db-1", {"r-1"});
  w.View("r-0", "r0", "db-1", {"r-1"});
  auto s = w.f.Snapshot();
  EXPECT_EQ(Outcome(s->validateViewAcyclic("v-a", w.f.Resolver())), "ok");
  EXPECT_EQ(Outcome(s->validateViewAcyclic("r-0", w.f.Resolver())), "Semantic Model dependency cycle at r-1");
  EXPECT_EQ(Outcome(s->validateViewAcyclic("r-2", w.f.Resolver())), "Semantic Model dependency cycle at r-2");
  // A View that is not live ends its branch of the walk.
  EXPECT_EQ(Outcome(s->validateViewAcyclic("v-gone", w.f.Resolver())), "ok");
}

}  // namespace quillomar::store
