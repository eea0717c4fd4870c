#include "core/VersionControlLib/history/ancestry.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/history/history_testing.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace ancestry_test {

using history_testing::FakeHistory;
using history_testing::FakeWorkspace;
using history_testing::GraphDB;
using history_testing::ID;

const Context kCtx = Context::Background();

// 1..6 in a line; 7 branches off 2 and 8 merges 6 and 7; 20..21 is an unrelated line.
FakeHistory MergeHistory() {
  FakeHistory h;
  h.Line(1, 6);
  h.Add(ID(7), {ID(2)});
  h.Add(ID(8), {ID(6), ID(7)});
  h.Line(20, 21);
  return h;
}

std::vector<std::string> IDs(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(ID(n));
  return out;
}

TEST(IsAncestor, AnswersWithoutAGraph) {
  FakeHistory h = MergeHistory();
  FakeWorkspace ws(h);
  struct Case {
    std::string ancestor, descendant, floor;
    bool want;
  };
  const Case cases[] = {
      {ID(1), ID(8), "", true},   {ID(7), ID(8), "", true},   {ID(5), ID(8), "", true},
      {ID(7), ID(6), "", false},  {ID(8), ID(1), "", false},  {ID(20), ID(8), "", false},
      {ID(7), ID(8), ID(2), true},  // floor below the ancestor hides nothing above it
      {ID(1), ID(8), ID(2), false},  // nothing below the floor is searched
      {ID(1), ID(6), ID(3), false},  // ancestor below the floor is not searched
      {ID(3), ID(8), ID(3), true},   {ID(3), ID(8), ID(8), false},
  };
  for (const Case& c : cases) {
    auto r = IsAncestorAbove(ws, c.ancestor, c.descendant, c.floor);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.ancestor.substr(60) << " of " << c.descendant.substr(60) << " above "
                          << c.floor.substr(std::min<size_t>(60, c.floor.size()));
  }
}

TEST(IsAncestor, TrivialCasesReadNothing) {
  FakeHistory h = MergeHistory();
  FakeWorkspace ws(h);
  struct Case {
    std::string ancestor, descendant, floor;
    bool want;
  };
  const Case cases[] = {
      {ID(4), ID(4), "", true},
      {"", ID(4), "", true},
      {ID(4), "", "", false},
      {"  " + ID(4) + "\n", ID(4) + " ", "", true},
      {ID(4), ID(8), " " + ID(4), true},  // a floor equal to the ancestor
  };
  for (const Case& c : cases) {
    h.reads.clear();
    auto r = IsAncestorAbove(ws, c.ancestor, c.descendant, c.floor);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(h.TotalReads(), 0);
  }
}

TEST(IsAncestor, CompleteGraphReadsOnlyTheDescendant) {
  testing::TempDir dir("ancestry");
  FakeHistory h = MergeHistory();
  auto db = GraphDB(dir.Path("version-index.db"), h, IDs({1, 2, 3, 4, 5, 6, 7, 8, 20, 21}));
  ASSERT_TRUE(db) << db.error().Message();
  FakeWorkspace ws(h, dir.Path("version-index.db"));
  for (auto [ancestor, want] : {std::pair{6, true}, {7, true}, {1, true}, {20, false}, {3, true}}) {
    h.reads.clear();
    auto r = IsAncestor(ws, ID(ancestor), ID(8));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want) << ancestor;
    EXPECT_EQ(h.reads, (std::map<std::string, int>{{ID(8), 1}})) << ancestor;
  }
}

TEST(IsAncestor, AncestorMissingFromGraphGetsItsWouldBeGeneration) {
  testing::TempDir dir("ancestry");
  FakeHistory h = MergeHistory();
  // 9 is a new child of 5 that the graph has not taken in: generation 6 would be its; 8 (generation 7) is not below it.
  h.Add(ID(9), {ID(5)});
  auto db = GraphDB(dir.Path("version-index.db"), h, IDs({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(db) << db.error().Message();
  FakeWorkspace ws(h, dir.Path("version-index.db"));
  auto r = IsAncestor(ws, ID(9), ID(8));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.reads, (std::map<std::string, int>{{ID(8), 1}, {ID(9), 1}}));
}

TEST(IsAncestor, IncompleteGraphFallsBackToAPrunedWalk) {
  testing::TempDir dir("ancestry");
  FakeHistory h = MergeHistory();
  h.Line(30, 32, ID(8));  // 30..32 on top of 8, not in the graph
  auto db = GraphDB(dir.Path("version-index.db"), h, IDs({1, 2, 3, 4, 5, 6, 7, 8, 20, 21}));
  ASSERT_TRUE(db) << db.error().Message();
  FakeWorkspace ws(h, dir.Path("version-index.db"));
  for (auto [ancestor, want] : {std::pair{3, true}, {20, false}, {7, true}}) {
    h.reads.clear();
    auto r = IsAncestor(ws, ID(ancestor), ID(32));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want) << ancestor;
    // Commits the graph knows come from the graph: only the three new ones are read.
    for (int graphed : {1, 2, 3, 4, 5, 6, 7, 8, 20, 21}) EXPECT_EQ(h.reads.count(ID(graphed)), 0u) << ancestor;
  }
}

TEST(IsAncestor, DefinitionDescendantIsWalkedWithoutOpeningTheGraph) {
  FakeHistory h;
  h.Add(ID(1), {}, "notes");
  h.Add(ID(2), {ID(1)}, "notes");
  int opened = 0;
  const GraphOpener opener = [&opened] {
    ++opened;
    return commitgraph::openedCommitGraph{nullptr, [] {}};
  };
  auto r = ancestryReadingGraph(kCtx, ID(1), ID(2), "", opener, h.Reader());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(h.reads[ID(2)], 1);  // read once, for the domain, then served from the seed
}

TEST(IsAncestor, ReadFailuresAndUnrelatedHistories) {
  FakeHistory h = MergeHistory();
  FakeWorkspace ws(h);
  h.failures[ID(6)] = Error("descendant unreadable");
  auto r = IsAncestor(ws, ID(1), ID(6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "descendant unreadable");
  EXPECT_EQ(h.reads[ID(6)], 1);

  h.failures.clear();
  h.reads.clear();
  r = IsAncestor(ws, ID(20), ID(6));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.reads[ID(1)], 1);  // walked down to the root

  EXPECT_EQ(isCommitAncestorAboveWithGraph(kCtx, ID(1), ID(2), "", nullptr, nullptr).error().Message(),
            "invalid ancestry query");
}

}  // namespace ancestry_test
}  // namespace quillomar::history
