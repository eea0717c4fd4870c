#include "core/PortableContractLib/store/revisions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace revisions_test {

using portable::testing::Outcome;
using testing::OutcomeState;
using testing::OutcomeVersion;
using Ids = std::vector<std::string>;

// A cache scope of its own for each fixture, so that the process-wide successor cache is in play.
std::string FreshScope() {
  static std::atomic<int> n{0};
  return "revisions-test-" + std::to_string(n.fetch_add(1));
}

// h1 <- h2 <- {h3a, h3b} and h3a, h3b <- h4 (a merge); g1 <- g2 (another history).
void TwoHistories(OutcomeState& f) {
  f.Submit({OutcomeVersion("h1"), OutcomeVersion("h2", {"h1"}), OutcomeVersion("h3a", {"h2"}),
            OutcomeVersion("h3b", {"h2"}), OutcomeVersion("g1"), OutcomeVersion("g2", {"g1"})});
}

}  // namespace revisions_test

using namespace revisions_test;

TEST(OutcomeRevisions, Roots) {
  OutcomeState f;
  TwoHistories(f);
  f.Submit(OutcomeVersion("h4", {"h3a", "h3b"}));
  auto s = f.Snapshot();
  EXPECT_EQ(*s->OutcomeRoots("h1"), Ids{"h1"});
  EXPECT_EQ(*s->OutcomeRoots("h2"), Ids{"h1"});
  EXPECT_EQ(*s->OutcomeRoots("h4"), Ids{"h1"});
  EXPECT_EQ(*s->OutcomeRoots("g2"), Ids{"g1"});
  EXPECT_EQ(Outcome(s->OutcomeRoots("nobody")), "Outcome parent is missing");

  // A version that merges two histories has two roots.
  f.Submit(OutcomeVersion("x", {"g2", "h4"}));
  EXPECT_EQ(*f.Snapshot()->OutcomeRoots("x"), (Ids{"g1", "h1"}));

  // A parent that is not stored, and a cycle.
  f.Submit(OutcomeVersion("orphan", {"gone"}));
  EXPECT_EQ(Outcome(f.Snapshot()->OutcomeRoots("orphan")), "Outcome parent record differs");
  f.Submit({OutcomeVersion("c1", {"c2"}), OutcomeVersion("c2", {"c1"})});
  EXPECT_EQ(Outcome(f.Snapshot()->OutcomeRoots("c1")), "Outcome revision ancestry contains a cycle");
}

TEST(OutcomeRevisions, ParentsOfANewGroup) {
  OutcomeState f;
  TwoHistories(f);
  f.Submit(OutcomeVersion("x", {"g2", "h2"}));  // stored as it came: two roots
  auto s = f.Snapshot();

  auto merge = s->outcomeParentReferences(OutcomeVersion("new", {"h3b", "h3a"}));
  ASSERT_TRUE(merge.has_value()) << Outcome(merge);
  EXPECT_EQ(*merge, (Ids{f.revisions["h3b"], f.revisions["h3a"]}));
  EXPECT_TRUE(s->outcomeParentReferences(OutcomeVersion("new"))->empty());

  struct Case {
    Ids parents;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {{"h2", "missing"}, "new", "Outcome parent must exist in the same record"},
      {{"h2"}, "h2", "Outcome parent must exist in the same record"},
      {{"h3a", "g2"}, "new", "merge parents must belong to the same Outcome history"},
      {{"x"}, "new", "Outcome has inconsistent revision ancestry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(s->outcomeParentReferences(OutcomeVersion(c.id, c.parents))), c.want) << c.want;
  }
}

TEST(OutcomeRevisions, ParentIndexRecords) {
  OutcomeState f;
  TwoHistories(f);
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeRevisionRecord("h2")), "ok");
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeRevisionRecord("h1")), "missing Outcome parent index");
  auto parents = f.Snapshot()->revisionParents("h3a");
  ASSERT_TRUE(parents.has_value());
  EXPECT_TRUE(parents->Found);
  EXPECT_EQ(parents->ID, "h3a");
  EXPECT_EQ(parents->ParentIDs, Ids{"h2"});
  EXPECT_FALSE(f.Snapshot()->revisionParents("h1")->Found);

  struct Case {
    const char* name;
    std::string data;
    bool withReference;
    std::string want;
  };
  const Case cases[] = {
      {"empty parents", R"({"id":"h2","parentIds":[]})", true, "Outcome parent index differs from submitted content"},
      {"other parents", R"({"id":"h2","parentIds":["g1"]})", true,
       "Outcome parent index differs from submitted content"},
      {"no group reference", R"({"id":"h2","parentIds":["h1"]})", false,
       "record omits a required immutable object reference"},
      {"undeclared member", R"({"id":"h2","parentIds":["h1"],"x":1})", true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids objects;
    if (c.withReference) objects.push_back(f.revisions["h2"]);
    f.Put(kOutcomeRevisionsCollection, kOutcomeRevisionKind, "h2", c.data, objects);
    auto got = f.Snapshot()->validateOutcomeRevisionRecord("h2");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_FALSE(f.Snapshot()->revisionParents("h2").has_value());
  }

  // A parent index record without its group.
  f.Put(kOutcomeRevisionsCollection, kOutcomeRevisionKind, "lost", R"({"id":"lost","parentIds":["h1"]})");
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeRevisionRecord("lost")),
            "Outcome parent index differs from submitted content");
  EXPECT_EQ(Outcome(f.Snapshot()->OutcomeSuccessors("h1")), "Outcome parent index differs from submitted content");
}

TEST(OutcomeRevisions, Successors) {
  OutcomeState f;
  TwoHistories(f);
  auto s = f.Snapshot();
  EXPECT_EQ(s->RevisionChildren(), nullptr);
  EXPECT_EQ(*s->OutcomeSuccessors("h2"), (Ids{"h3a", "h3b"}));
  EXPECT_TRUE(s->OutcomeSuccessors("h3a")->empty());
  EXPECT_TRUE(s->OutcomeSuccessors("unknown")->empty());
  EXPECT_EQ(*s->OutcomeSuccessors("g1"), Ids{"g2"});
  ASSERT_NE(s->RevisionChildren(), nullptr);
  EXPECT_EQ(s->RevisionChildren()->size(), 3u);

  auto list = *s->OutcomeSuccessors("h2");
  list.push_back("intruder");
  EXPECT_EQ(*s->OutcomeSuccessors("h2"), (Ids{"h3a", "h3b"}));

  // A scan over more than one page of parent index records.
  std::vector<OutcomeGroupSnapshot> many;
  for (int i = 0; i < 230; ++i) many.push_back(OutcomeVersion("m" + std::to_string(1000 + i), {"g2"}));
  f.Submit(many);
  auto table = f.Snapshot()->scanOutcomeSuccessors();
  ASSERT_TRUE(table.has_value()) << Outcome(table);
  EXPECT_EQ((*table)->at("g2").size(), 230u);
  EXPECT_TRUE(std::is_sorted((*table)->at("g2").begin(), (*table)->at("g2").end()));
}

TEST(OutcomeRevisions, SuccessorCacheKeepsSixteenRoots) {
  OutcomeState f;
  f.index.store = FreshScope();
  TwoHistories(f);
  std::vector<std::string> roots;
  for (int i = 0; i < 16; ++i) {
    f.Submit(OutcomeVersion("r" + std::to_string(100 + i)));
    roots.push_back(f.root);
    ASSERT_TRUE(f.Snapshot()->OutcomeSuccessors("h2").has_value());
    EXPECT_NE(successorIndexCache().Lookup(f.index.store, roots.front()), nullptr) << i;
  }
  f.Submit(OutcomeVersion("r200"));  // the seventeenth root
  ASSERT_TRUE(f.Snapshot()->OutcomeSuccessors("h2").has_value());
  EXPECT_EQ(successorIndexCache().Lookup(f.index.store, roots.front()), nullptr);
  EXPECT_NE(successorIndexCache().Lookup(f.index.store, roots[1]), nullptr);

  // A new snapshot of the first root builds its index again and caches it; the next snapshot takes it from there.
  auto again = NewFolderStateSnapshot(f.index, roots.front());
  EXPECT_EQ(*again->OutcomeSuccessors("h2"), (Ids{"h3a", "h3b"}));
  auto cached = successorIndexCache().Lookup(f.index.store, roots.front());
  ASSERT_NE(cached, nullptr);
  auto third = NewFolderStateSnapshot(f.index, roots.front());
  EXPECT_TRUE(third->OutcomeSuccessors("h1").has_value());
  EXPECT_EQ(third->RevisionChildren(), cached);

  // Without a store name nothing is cached.
  OutcomeState unnamed;
  TwoHistories(unnamed);
  EXPECT_TRUE(unnamed.Snapshot()->OutcomeSuccessors("h2").has_value());
  EXPECT_EQ(successorIndexCache().Lookup("", unnamed.root), nullptr);
}

TEST(OutcomeRevisions, DerivedSuccessors) {
  OutcomeState f;
  f.index.store = FreshScope();
  TwoHistories(f);
  auto base = f.Snapshot();
  const std::string baseRoot = f.root;

  // The base has no index yet and none is cached: nothing is derived, and the new snapshot scans later.
  f.Submit(OutcomeVersion("h4", {"h3a"}));
  {
    auto next = f.Snapshot();
    EXPECT_FALSE(next->DeriveFolderOutcomeSuccessors(*base, {"h4"}));
    EXPECT_EQ(next->RevisionChildren(), nullptr);
    EXPECT_EQ(*next->OutcomeSuccessors("h3a"), Ids{"h4"});
  }

  // With the base's index: changed Outcomes move between parents' lists.
  ASSERT_TRUE(base->OutcomeSuccessors("h2").has_value());
  OutcomeState& g = f;
  g.Submit(OutcomeVersion("h5", {"h3b"}));
  auto derivedSnapshot = NewFolderStateSnapshot(g.index, g.root);
  ASSERT_TRUE(derivedSnapshot->DeriveFolderOutcomeSuccessors(*base, {"h4", "h5", "g2"}));
  auto scanned = NewFolderStateSnapshot(g.index, g.root)->scanOutcomeSuccessors();
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(*derivedSnapshot->RevisionChildren(), **scanned);
  EXPECT_EQ(successorIndexCache().Lookup(g.index.store, g.root), derivedSnapshot->RevisionChildren());
  // Already derived (and cached): nothing more is done.
  EXPECT_FALSE(derivedSnapshot->DeriveFolderOutcomeSuccessors(*base, {"h4"}));
  EXPECT_FALSE(NewFolderStateSnapshot(g.index, g.root)->DeriveFolderOutcomeSuccessors(*base, {"h4"}));

  // A removed revision leaves its parent's list; an emptied list leaves the table.
  ASSERT_TRUE(g.Set(kOutcomeRevisionsCollection, "g2", ""));
  ASSERT_TRUE(g.Set(kOutcomeGroupsCollection, "g2", ""));
  auto removed = NewFolderStateSnapshot(g.index, g.root);
  ASSERT_TRUE(removed->DeriveFolderOutcomeSuccessors(*base, {"h4", "h5", "g2"}));
  EXPECT_EQ(removed->RevisionChildren()->count("g1"), 0u);
  EXPECT_EQ(*removed->OutcomeSuccessors("h3b"), Ids{"h5"});

  // A parent index record that does not check out stops the derivation.
  g.Put(kOutcomeRevisionsCollection, kOutcomeRevisionKind, "h5", R"({"id":"h5","parentIds":["h1"]})");
  auto broken = NewFolderStateSnapshot(g.index, g.root);
  EXPECT_FALSE(broken->DeriveFolderOutcomeSuccessors(*base, {"h5"}));
  EXPECT_EQ(broken->RevisionChildren(), nullptr);
  EXPECT_NE(baseRoot, g.root);
}

TEST(OutcomeRevisions, ManyReadersOfOneSnapshot) {
  OutcomeState f;
  f.index.store = FreshScope();
  TwoHistories(f);
  auto s = f.Snapshot();
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto successors = s->OutcomeSuccessors("h2");
        auto group = s->FolderOutcomeGroup("h3a");
        auto roots = s->OutcomeRoots("h3b");
        if (!successors || *successors != Ids{"h3a", "h3b"}) ++wrong;
        if (!group || !group->Found || group->Revision != f.revisions.at("h3a")) ++wrong;
        if (!roots || *roots != Ids{"h1"}) ++wrong;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every reader ends up with the one table set first.
  EXPECT_EQ(s->RevisionChildren(), successorIndexCache().Lookup(f.index.store, f.root));
}

}  // namespace quillomar::store
