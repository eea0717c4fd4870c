#include "core/VersionControlLib/history/ancestry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>

#include "core/VersionControlLib/history/history_testing.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace ancestry_test {

using history_testing::FakeHistory;
using history_testing::FakeWorkspace;
using history_testing::GraphDB;
using history_testing::ID;
using history_testing::OID;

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
    auto r = IsAncestorAbove(Context::Background(), ws, c.ancestor, c.descendant, c.floor);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.ancestor.substr(60) << " of " << c.descendant.substr(60) << " above "
                          << c.floor.substr(std::min<size_t>(60, c.floor.size()));
    // The typed call answers as the text one.
    std::optional<objects::ObjectId> floor;
    if (!c.floor.empty()) floor = objects::ObjectIdOfCheckedText(c.floor);
    auto typed = IsAncestorAbove(Context::Background(), ws, objects::ObjectIdOfCheckedText(c.ancestor),
                                 objects::ObjectIdOfCheckedText(c.descendant), floor);
    ASSERT_TRUE(typed) << typed.error().Message();
    EXPECT_EQ(*typed, c.want) << c.ancestor.substr(60) << " of " << c.descendant.substr(60);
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
    auto r = IsAncestorAbove(Context::Background(), ws, c.ancestor, c.descendant, c.floor);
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
    auto r = IsAncestor(Context::Background(), ws, OID(ancestor), OID(8));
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
  auto r = IsAncestor(Context::Background(), ws, OID(9), OID(8));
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
    auto r = IsAncestor(Context::Background(), ws, OID(ancestor), OID(32));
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
  auto r = IsAncestor(Context::Background(), ws, OID(1), OID(6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "descendant unreadable");
  EXPECT_EQ(h.reads[ID(6)], 1);

  h.failures.clear();
  h.reads.clear();
  r = IsAncestor(Context::Background(), ws, OID(20), OID(6));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.reads[ID(1)], 1);  // walked down to the root

  EXPECT_EQ(isCommitAncestorAboveWithGraph(kCtx, ID(1), ID(2), "", nullptr, nullptr).error().Message(),
            "invalid ancestry query");
}

using history_testing::MemoryGraph;

// Whether `ancestor` is reached from `descendant` without passing through `floor` (the floor is neither reached nor
// followed, unless it is the ancestor itself).
bool Reaches(const FakeHistory& h, const std::string& ancestor, const std::string& descendant,
             const std::string& floor) {
  if (ancestor == floor) return true;
  std::set<std::string> seen;
  std::vector<std::string> stack{descendant};
  while (!stack.empty()) {
    auto id = stack.back();
    stack.pop_back();
    if (id == floor || !seen.insert(id).second) continue;
    if (id == ancestor) return true;
    for (const auto& p : h.commits.at(id).Parents) stack.push_back(p);
  }
  return false;
}

TEST(IsAncestor, AgreesWithReachabilityOnRandomHistories) {
  std::mt19937 rng(20240917);
  for (int round = 0; round < 200; ++round) {
    FakeHistory h;
    const int n = 8 + static_cast<int>(rng() % 40);
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) {
      std::vector<std::string> parents;
      const int want = i == 1 ? 0 : static_cast<int>(rng() % 3);
      for (int k = 0; k < want; ++k) {
        auto p = ID(1 + static_cast<int>(rng() % (i - 1)));
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
      }
      h.Add(ID(i), parents);
      ids.push_back(ID(i));
    }
    // A complete graph, one that lacks the newer half of the commits, and none.
    auto full = std::make_shared<MemoryGraph>(h, ids);
    auto partial = std::make_shared<MemoryGraph>(h, std::vector<std::string>(ids.begin(), ids.begin() + n / 2));
    for (int pair = 0; pair < 10; ++pair) {
      const std::string a = ID(1 + static_cast<int>(rng() % n)), d = ID(1 + static_cast<int>(rng() % n));
      // Half the time a floor: an ancestor of the descendant, as callers guarantee.
      std::string floor;
      if (rng() % 2 == 0) {
        const std::string f = ID(1 + static_cast<int>(rng() % n));
        if (Reaches(h, f, d, "")) floor = f;
      }
      const bool want = Reaches(h, a, d, floor);
      for (const auto& graph : {std::shared_ptr<commitgraph::commitGraph>(full),
                                std::shared_ptr<commitgraph::commitGraph>(partial),
                                std::shared_ptr<commitgraph::commitGraph>()}) {
        auto r = isCommitAncestorAboveWithGraph(kCtx, a, d, floor, h.Reader(), graph);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, want) << "round " << round << ": " << a.substr(60) << " of " << d.substr(60) << " above "
                            << floor.substr(std::min<size_t>(60, floor.size())) << (graph ? " graph" : "");
      }
    }
  }
}

TEST(IsAncestor, WalkAfterTheGraphSearchGivesUpReusesWhatItLearned) {
  // A line of 70000 commits and 100001, a child of 1: more than 65536 commits lie above the generation (2) of both 2
  // and 100001, so the graph-only search gives up and the walk decides (its frontier moving to disk on the way).
  FakeHistory h;
  h.Line(1, 70000);
  h.Add(ID(100001), {ID(1)});
  std::vector<std::string> ids;
  for (int i = 1; i <= 70000; ++i) ids.push_back(ID(i));
  ids.push_back(ID(100001));
  auto graph = std::make_shared<MemoryGraph>(h, ids);
  for (auto [ancestor, want] : {std::pair{2, true}, {100001, false}}) {
    graph->lookups = 0;
    h.reads.clear();
    auto r = isCommitAncestorAboveWithGraph(kCtx, ID(ancestor), ID(70000), "", h.Reader(), graph);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want) << ancestor;
    // About one lookup per commit: the walk does not ask again what the search asked, nor twice in a row.
    EXPECT_LE(graph->lookups, 70000 + 10) << ancestor;
    EXPECT_EQ(h.TotalReads(), 0) << ancestor;
  }
}

}  // namespace ancestry_test
}  // namespace quillomar::history
