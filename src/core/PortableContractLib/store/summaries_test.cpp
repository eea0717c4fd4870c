#include "core/PortableContractLib/store/summaries.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/bundle/bundletree.h"

namespace quillomar::store {
namespace summaries_test {

using portable::testing::Outcome;

portable::Summary SummaryOf(std::string domain, std::string name) {
  portable::Summary s;
  s.Domain = std::move(domain);
  s.Identity = "x";
  s.Kind = "definition";
  s.Name = std::move(name);
  return s;
}
portable::Summary ItemSummary(std::string kind, std::string name, std::string space = "") {
  portable::Summary s = SummaryOf("capabilities", std::move(name));
  s.CapabilityKind = std::move(kind);
  s.SQLNamespace = std::move(space);
  return s;
}
portable::Summary ViewSummary(std::string datasource, std::string name) {
  portable::Summary s = SummaryOf("semantic-models", std::move(name));
  s.PrimaryCapabilityID = std::move(datasource);
  return s;
}
portable::Summary ScopeSummary(std::string root) {
  portable::Summary s = SummaryOf("document-data-scopes", "");
  s.ScopeRootPath = std::move(root);
  return s;
}

std::vector<std::string> Values(const portable::Summary& s) {
  std::vector<std::string> out;
  for (const uniqueName& key : definitionNameKeys(s)) out.push_back(key.value);
  return out;
}

// A summary cache that remembers every Store and answers from what it holds.
struct RecordingSummaryCache : DefinitionSummaryCache {
  struct Stored {
    std::string domain, id, entry;
    int number = 0;
    portable::Summary summary;
    std::vector<std::string> objects;
  };
  std::mutex mu;
  std::vector<Stored> stored;
  std::vector<int> askedNumbers;
  std::optional<Error> failure;

  void Store(std::string_view domain, std::string_view id, std::string_view entryObjectID, int domainNumber,
             const portable::Summary& summary, const std::vector<std::string>& objects) override {
    std::lock_guard lock(mu);
    stored.push_back({std::string(domain), std::string(id), std::string(entryObjectID), domainNumber, summary, objects});
  }
  Result<SummaryLookup> Summary(std::string_view domain, std::string_view id, std::string_view entryObjectID,
                                int domainNumber) override {
    std::lock_guard lock(mu);
    askedNumbers.push_back(domainNumber);
    if (failure) return Fail(*failure);
    for (const auto& s : stored) {
      if (s.domain == domain && s.id == id && s.entry == entryObjectID && s.number == domainNumber) {
        return SummaryLookup{s.summary, true};
      }
    }
    return SummaryLookup{};
  }
};

struct SummaryWorld {
  testing::StateFixture f;
  testing::Definitions d{f};
  std::shared_ptr<RecordingSummaryCache> cache = std::make_shared<RecordingSummaryCache>();

  std::shared_ptr<FolderStateSnapshot> Cached() { return NewFolderStateSnapshotWithSummaries(f.index, f.root, cache); }
  std::string View(std::string id, std::string name, std::string datasource = "db-1") {
    const std::string revision = d.CommitOf("semantic-models", testing::ViewDefinition(id, name, datasource));
    return d.Place("semantic-models", id, revision);
  }
  // Deletes the View `id` whose current revision is `revision` with a deletion mark.
  std::string DeleteView(const std::string& id, const std::string& revision) {
    const std::string gone = d.Commit({"semantic-models", id, "", "delete", revision});
    return d.PutEntry("semantic-models", id, gone, {gone}, true);
  }
};

const ObjectResolver kNoReads = [](std::string_view id) -> Result<ResolvedObject> {
  ADD_FAILURE() << "unexpected read of " << id;
  return Fail(Error("no reads"));
};

std::string LiveName(const Result<LiveSummary>& r) {
  if (!r) return r.error().Message();
  return r->Live ? r->Value.Name : "not live";
}

}  // namespace summaries_test

using namespace summaries_test;

TEST(DefinitionNameKeys, KeysByDomain) {
  const auto item = definitionNameKeys(ItemSummary("database", "Sales", "Sales_EU"));
  ASSERT_EQ(item.size(), 2u);
  EXPECT_EQ(item[0].value, std::string("name\0database\0sales", 19));
  EXPECT_TRUE(item[0].rename);
  EXPECT_EQ(item[0].Clash("a", "b").Message(), "Data & skills items a and b have the same name; rename one");
  EXPECT_EQ(item[1].value, std::string("namespace\0sales_eu", 18));
  EXPECT_FALSE(item[1].rename);
  EXPECT_EQ(item[1].Clash("a", "b").Message(), "Data & skills items a and b use SQL namespace sales_eu; change one");

  const auto view = definitionNameKeys(ViewSummary("db", "Orders"));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].value, std::string("db\0orders", 9));
  EXPECT_EQ(view[0].Clash("a", "b").Message(), "Views a and b have the same name on one Datasource; rename one");

  const auto parser = definitionNameKeys(SummaryOf("document-parsers", " Invoices "));
  ASSERT_EQ(parser.size(), 1u);
  EXPECT_EQ(parser[0].value, "invoices");
  EXPECT_EQ(parser[0].Clash("a", "b").Message(), "document Parsers a and b have the same name; rename one");

  // The root path is the key as it stands, and shows unchanged in the message, "%" included.
  const auto scope = definitionNameKeys(ScopeSummary("Docs/100% Done"));
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0].value, "Docs/100% Done");
  EXPECT_FALSE(scope[0].rename);
  EXPECT_EQ(scope[0].Clash("a", "b").Message(), "document Scopes a and b own the same directory Docs/100% Done");

  EXPECT_TRUE(definitionNameKeys(SummaryOf("apps", "Sales")).empty());
  EXPECT_TRUE(definitionNameKeys(SummaryOf("folder-settings", "Sales")).empty());
}

TEST(DefinitionNameKeys, WhatClashesAndWhatDoesNot) {
  // Namespaces differing only in letter case clash; an item without a namespace (archived, or no database part)
  // claims none.
  EXPECT_EQ(Values(ItemSummary("database", "A", "Sales"))[1], Values(ItemSummary("database", "B", "SALES"))[1]);
  EXPECT_EQ(Values(ItemSummary("database", "A")).size(), 1u);
  // Same name: a clash within one kind, not across kinds.
  EXPECT_EQ(Values(ItemSummary("mcp", "Sales"))[0], Values(ItemSummary("mcp", "SALES"))[0]);
  EXPECT_NE(Values(ItemSummary("mcp", "Sales"))[0], Values(ItemSummary("skill", "Sales"))[0]);
  // Views: one name per Datasource.
  EXPECT_EQ(Values(ViewSummary("db", "Orders")), Values(ViewSummary("db", "orders")));
  EXPECT_NE(Values(ViewSummary("db", "Orders")), Values(ViewSummary("db2", "Orders")));
  // Scope roots are compared as written.
  EXPECT_NE(Values(ScopeSummary("Docs")), Values(ScopeSummary("docs")));
}

TEST(DataAndSkillsSummaries, SummaryReadOfOneDefinition) {
  SummaryWorld w;
  const std::string item = w.d.Item("sales", "Sales", "Sales_EU");
  w.d.Place("capabilities", "sales", item);
  const std::string archived = w.d.Item("old", "Old", "old_space", "", "2024-01-02T03:04:05Z");
  w.d.Place("capabilities", "old", archived);
  w.View("v1", "Orders");
  const std::string v2 = w.d.CommitOf("semantic-models", testing::ViewDefinition("v2", "Gone"));
  w.d.Place("semantic-models", "v2", v2);
  w.DeleteView("v2", v2);

  auto s = w.f.Snapshot();
  auto sales = s->definitionSummary("capabilities", "sales", w.f.Resolver());
  ASSERT_TRUE(sales) << sales.error().Message();
  ASSERT_TRUE(sales->Live);
  EXPECT_EQ(sales->Value.Name, "Sales");
  EXPECT_EQ(sales->Value.SQLNamespace, "Sales_EU");  // the state's adjustment of an active database item
  auto old = s->definitionSummary("capabilities", "old", w.f.Resolver());
  ASSERT_TRUE(old && old->Live);
  EXPECT_EQ(old->Value.SQLNamespace, "");  // archived items free their namespace
  EXPECT_EQ(LiveName(s->definitionSummary("semantic-models", "v1", w.f.Resolver())), "Orders");
  EXPECT_EQ(LiveName(s->definitionSummary("semantic-models", "v2", w.f.Resolver())), "not live");
  EXPECT_EQ(LiveName(s->definitionSummary("semantic-models", "nobody", w.f.Resolver())), "not live");
  EXPECT_EQ(LiveName(s->definitionSummary("files", "x", w.f.Resolver())), "unsupported snapshot definition domain \"files\"");

  // The entry read must be the one the state holds.
  EXPECT_EQ(LiveName(s->entrySummary("capabilities", "sales", std::string(64, 'e'), w.f.Resolver())),
            "definition entry differs from its snapshot");
  // A failed resolution is a failure, not a definition that is merely not live.
  auto broken = s->definitionSummary("capabilities", "sales", [](std::string_view) -> Result<ResolvedObject> {
    return Fail(Error("store offline"));
  });
  EXPECT_EQ(LiveName(broken), "store offline");

  auto names = s->uniqueNames("capabilities", "sales", w.f.Resolver());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[1].value, std::string("namespace\0sales_eu", 18));
  auto none = s->uniqueNames("semantic-models", "v2", w.f.Resolver());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DataAndSkillsSummaries, SummaryCacheKeyAndObjects) {
  SummaryWorld w;
  // A Skill whose bundle holds one blob under two paths: the blob is asked for twice.
  const std::string same = w.d.Blob("# Sales");
  bundle::BundleTree tree{1, {{"SKILL.md", same, 7, "text/markdown", false}, {"copy.md", same, 7, "text/markdown",
                                                                              false}}};
  const std::string bundleRef = w.f.PutObject(objects::ObjectTypeTree, *objects::canonicalJSON(tree));
  const portable::CapabilityContent content = portable::testing::SkillContent(bundleRef);
  portable::CapabilityDefinition skill;
  skill.FormatVersion = portable::kCapabilityFormatVersion;
  skill.ID = "writer";
  skill.Kind = "skill";
  skill.Name = "Writer";
  skill.CurrentContentRef = w.d.Blob(*portable::EncodeCanonical(content));
  skill.OperationID = "op-1";
  skill.RequestDigest = std::string(64, 'd');
  const std::string revision =
      w.d.CommitOf("capabilities", skill, "", *portable::CapabilityContentDependencies(content, skill));
  const std::string entry = w.d.Place("capabilities", "writer", revision);
  ASSERT_FALSE(entry.empty());
  auto commit = w.f.Resolver()(revision);
  ASSERT_TRUE(commit);
  const std::string payload = json::Parse(commit->Payload)->Find("targetHash")->Text();

  auto got = w.Cached()->definitionSummary("capabilities", "writer", w.f.Resolver());
  ASSERT_TRUE(got && got->Live) << LiveName(got);
  ASSERT_EQ(w.cache->stored.size(), 1u);
  const auto& stored = w.cache->stored[0];
  EXPECT_EQ(stored.domain, "capabilities");
  EXPECT_EQ(stored.id, "writer");
  EXPECT_EQ(stored.entry, entry);
  EXPECT_EQ(stored.number, 38);
  EXPECT_EQ(stored.summary.Name, "Writer");
  // The entry record, then every request in the order made, repeats kept.
  const std::vector<std::string> want{entry, revision, payload, skill.CurrentContentRef, bundleRef, same, same};
  EXPECT_EQ(stored.objects, want);

  // A cached summary is returned without reading anything, from a new snapshot of the same state.
  auto again = w.Cached()->definitionSummary("capabilities", "writer", kNoReads);
  ASSERT_TRUE(again && again->Live) << LiveName(again);
  EXPECT_EQ(again->Value.Name, "Writer");
  EXPECT_EQ(w.cache->stored.size(), 1u);
  for (int number : w.cache->askedNumbers) EXPECT_EQ(number, 38);

  // Not-live definitions are not stored; the cache's failure passes through.
  w.View("v1", "Orders");
  w.cache->failure = Error("cache closed");
  EXPECT_EQ(LiveName(w.Cached()->definitionSummary("semantic-models", "v1", w.f.Resolver())), "cache closed");
}

TEST(DataAndSkillsSummaries, LiveSummaryWalks) {
  SummaryWorld w;
  auto empty = w.f.Snapshot()->DataAndSkillsSummaries(Context::Background(), w.f.Resolver());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // More Views than one page holds, one of them deleted.
  std::set<std::string> views;
  std::string last;
  for (int i = 0; i < 130; ++i) {
    const std::string id = "v" + std::to_string(i);
    last = w.d.CommitOf("semantic-models", testing::ViewDefinition(id, "view_" + std::to_string(i)));
    ASSERT_FALSE(w.d.Place("semantic-models", id, last).empty()) << id;
    views.insert(id);
  }
  w.DeleteView("v129", last);
  views.erase("v129");
  w.d.Place("capabilities", "sales", w.d.Item("sales", "Sales"));
  w.d.Place("document-parsers", "parser-1", w.d.Parser("parser-1"));

  auto s = w.f.Snapshot();
  std::set<std::string> walked;
  ASSERT_TRUE(s->visitLiveSummaries(Context::Background(), "semantic-models", w.f.Resolver(),
                                    [&walked](const portable::Summary& summary) -> Status {
                                      walked.insert(summary.Identity);
                                      return Ok();
                                    }));
  EXPECT_EQ(walked, views);
  int visits = 0;
  auto stopped = s->visitLiveSummaries(Context::Background(), "semantic-models", w.f.Resolver(),
                                       [&visits](const portable::Summary&) -> Status {
                                         ++visits;
                                         return Fail(Error("enough"));
                                       });
  EXPECT_EQ(Outcome(stopped), "enough");
  EXPECT_EQ(visits, 1);

  auto all = s->DataAndSkillsSummaries(Context::Background(), w.f.Resolver());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 131u);
  // Domain by domain in the fixed order: items, then Views, then Parsers.
  EXPECT_EQ(all->front().Domain, "capabilities");
  EXPECT_EQ((*all)[1].Domain, "semantic-models");
  EXPECT_EQ(all->back().Domain, "document-parsers");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = s->DataAndSkillsSummaries(ctx, w.f.Resolver());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled()));
}

}  // namespace quillomar::store
