#include "core/VersionControlLib/history/mergebases.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <set>

#include "core/VersionControlLib/history/history_testing.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace mergebases_test {

using history_testing::FakeHistory;
using history_testing::FakeWorkspace;
using history_testing::GraphDB;
using history_testing::ID;
using history_testing::OID;

const Context kCtx = Context::Background();
constexpr const char* kMultiple = "history has multiple merge bases; explicit base reconciliation is required";

using history_testing::MemoryGraph;

// Merge bases by their definition: common ancestors that are no proper ancestor of another common ancestor.
std::vector<std::string> Definition(const FakeHistory& h, const std::string& a, const std::string& b) {
  auto ancestors = [&](const std::string& tip) {
    std::set<std::string> seen{tip};
    std::vector<std::string> stack{tip};
    while (!stack.empty()) {
      auto id = stack.back();
      stack.pop_back();
      for (const auto& p : h.commits.at(id).Parents) {
        if (seen.insert(p).second) stack.push_back(p);
      }
    }
    return seen;
  };
  const auto left = ancestors(a), right = ancestors(b);
  std::set<std::string> common;
  for (const auto& id : left) {
    if (right.contains(id)) common.insert(id);
  }
  std::set<std::string> below;
  for (const auto& id : common) {
    for (const auto& p : h.commits.at(id).Parents) {
      auto under = ancestors(p);
      below.insert(under.begin(), under.end());
    }
  }
  std::vector<std::string> out;
  for (const auto& id : common) {
    if (!below.contains(id)) out.push_back(id);
  }
  return out;
}

const MergeBaseFallback kNoFallback = [](const CommitReader&) -> Result<std::vector<std::string>> {
  return Fail(Error("painting gave up"));
};

// 1 <- 2, 1 <- 3; 4 and 5 both merge 2 and 3 (criss-cross), 6 on 4 and 7 on 5. 10..11 is unrelated.
FakeHistory CrissCross() {
  FakeHistory h;
  h.Add(ID(1), {});
  h.Add(ID(2), {ID(1)});
  h.Add(ID(3), {ID(1)});
  h.Add(ID(4), {ID(2), ID(3)});
  h.Add(ID(5), {ID(3), ID(2)});
  h.Add(ID(6), {ID(4)});
  h.Add(ID(7), {ID(5)});
  h.Line(10, 11);
  return h;
}

TEST(MergeBases, PaintingAndFrontierSearchAgreeOnSmallHistories) {
  testing::TempDir dir("merge-bases");
  FakeHistory h = CrissCross();
  auto db = GraphDB(dir.Path("version-index.db"), h, {ID(1), ID(2), ID(3), ID(4), ID(5), ID(6), ID(7), ID(10), ID(11)});
  ASSERT_TRUE(db) << db.error().Message();
  FakeWorkspace withGraph(h, dir.Path("version-index.db"));
  FakeWorkspace withoutGraph(h);
  struct Case {
    int a, b;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {6, 6, {ID(6)}},                // the same commit
      {2, 6, {ID(2)}},                // an ancestor of the other tip
      {6, 2, {ID(2)}},
      {6, 7, {ID(2), ID(3)}},         // criss-cross
      {4, 5, {ID(2), ID(3)}},
      {6, 11, {}},                    // unrelated
      {2, 3, {ID(1)}},
  };
  for (const Case& c : cases) {
    for (const auto* ws : {&withGraph, &withoutGraph}) {
      auto r = MergeBases(kCtx, *ws, OID(c.a), OID(c.b));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(objects::ObjectIdsHex(*r), c.want) << c.a << " " << c.b << (ws == &withGraph ? " graph" : " no graph");
    }
    auto found = FindMergeBases(kCtx, ID(c.a), ID(c.b), h.Reader());
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, c.want) << c.a << " " << c.b << " frontier";
    auto typed = FindMergeBases(kCtx, OID(c.a), OID(c.b), h.Reader());
    ASSERT_TRUE(typed) << typed.error().Message();
    EXPECT_EQ(objects::ObjectIdsHex(*typed), c.want) << c.a << " " << c.b << " frontier by id";
  }

  auto single = CommonAncestor(kCtx, withGraph, OID(6), OID(7));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), kMultiple);
  single = CommonAncestor(kCtx, withGraph, OID(6), OID(11));
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(*single, std::nullopt);
  single = CommonAncestor(kCtx, withoutGraph, OID(2), OID(6));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, OID(2));
}

TEST(MergeBases, EmptyTipsAndReadFailures) {
  FakeHistory h = CrissCross();
  // An empty tip is text a caller holds; ids are never empty.
  auto r = FindMergeBases(kCtx, "", ID(6), h.Reader());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(h.reads[ID(6)], 1);  // the other tip is still read

  h.failures[ID(7)] = Error("tip unreadable");
  r = FindMergeBases(kCtx, ID(7), "", h.Reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tip unreadable");
  FakeWorkspace ws(h);
  auto typed = MergeBases(kCtx, ws, OID(7), OID(6));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(), "tip unreadable");

  h.failures.clear();
  h.failures[ID(1)] = Error("deep read failure");
  r = FindMergeBases(kCtx, ID(6), ID(7), h.Reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "deep read failure");

  EXPECT_EQ(FindMergeBases(kCtx, ID(6), ID(7), nullptr).error().Message(), "invalid merge-base query");
  EXPECT_TRUE(IsNotFound(FindMergeBases(kCtx, ID(6), ID(99), h.Reader()).error()));
  EXPECT_EQ(singleMergeBase(std::vector<std::string>{ID(1), ID(2)}).error().Message(), kMultiple);
  EXPECT_EQ(singleMergeBase(std::vector<objects::ObjectId>{OID(1), OID(2)}).error().Message(), kMultiple);
}

TEST(MergeBases, FloorThatHidesTheBaseIsRetriedWithoutIt) {
  // 2 is the floor; 3 and 4 both have parents (2, 1), so 1 is common along a path that avoids the floor.
  FakeHistory h;
  h.Add(ID(1), {});
  h.Add(ID(2), {ID(1)});
  h.Add(ID(3), {ID(2), ID(1)});
  h.Add(ID(4), {ID(2), ID(1)});
  auto bounded = findMergeBases(kCtx, ID(3), ID(4), ID(2), h.Reader(), nullptr);
  ASSERT_TRUE(bounded) << bounded.error().Message();
  EXPECT_EQ(*bounded, (std::vector<std::string>{ID(1), ID(2)}));
  FakeWorkspace ws(h);
  auto single = CommonAncestorAbove(kCtx, ws, OID(3), OID(4), OID(2));
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(*single, OID(2));
}

TEST(MergeBases, PaintingEqualsFrontierSearchOnRandomDAGs) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    FakeHistory h;
    const int n = 8 + static_cast<int>(rng() % 40);
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) {
      std::vector<std::string> parents;
      const int want = i == 1 ? 0 : static_cast<int>(rng() % 3);  // 0, 1 or 2 parents
      for (int k = 0; k < want; ++k) {
        auto p = ID(1 + static_cast<int>(rng() % (i - 1)));
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
      }
      // Random identities so that identity order and generation order are unrelated.
      h.Add(ID(i), parents);
      ids.push_back(ID(i));
    }
    const MemoryGraph full(h, ids);
    const MemoryGraph partial(h, std::vector<std::string>(ids.begin(), ids.begin() + n / 2));
    auto fullGraph = std::make_shared<MemoryGraph>(full);
    auto partialGraph = std::make_shared<MemoryGraph>(partial);
    for (int pair = 0; pair < 10; ++pair) {
      const std::string a = ID(1 + static_cast<int>(rng() % n)), b = ID(1 + static_cast<int>(rng() % n));
      const auto want = Definition(h, a, b);
      auto frontier = FindMergeBases(kCtx, a, b, h.Reader());
      ASSERT_TRUE(frontier) << frontier.error().Message();
      EXPECT_EQ(*frontier, want) << "round " << round;
      for (const auto& graph : {std::shared_ptr<commitgraph::commitGraph>(fullGraph),
                                std::shared_ptr<commitgraph::commitGraph>(partialGraph),
                                std::shared_ptr<commitgraph::commitGraph>()}) {
        auto painted = paintMergeBasesOr(kCtx, a, b, graph, h.Reader(), kNoFallback);
        ASSERT_TRUE(painted) << painted.error().Message();
        EXPECT_EQ(*painted, want) << "round " << round;
      }
    }
  }
}

TEST(MergeBases, ACycleMakesPaintingFallBack) {
  FakeHistory h;
  h.Add(ID(1), {ID(2)});
  h.Add(ID(2), {ID(1)});
  h.Add(ID(3), {ID(1)});
  int fallbacks = 0;
  const MergeBaseFallback fallback = [&](const CommitReader& read) -> Result<std::vector<std::string>> {
    ++fallbacks;
    return FindMergeBases(kCtx, ID(3), ID(2), read);
  };
  auto r = paintMergeBasesOr(kCtx, ID(3), ID(2), nullptr, h.Reader(), fallback);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fallbacks, 1);
  // Both cycle members are common and each is a parent of the other: neither counts as a base.
  EXPECT_TRUE(r->empty());
}

TEST(MergeBases, LongHistoriesGoThroughJournals) {
  testing::TempDir tmp("merge-bases-tmp");
  const char* old = ::getenv("TMPDIR");
  const std::string oldValue = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  // A common line 1..66000, then 100 commits on each side: each tip has more than 65536 ancestors.
  FakeHistory h;
  h.Line(1, 66000);
  h.Line(100001, 100100, ID(66000));
  h.Line(200001, 200100, ID(66000));
  bool sawJournals = false;
  const CommitReader read = [&](const objects::ObjectId& oid) {
    const std::string id = oid.Hex();
    if (id == ID(1) && h.reads[id] == 1) {  // the second walk reaches the root
      for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
        if (e.path().extension() == ".sqlite") sawJournals = true;
      }
    }
    return h.Read(id);
  };
  auto r = FindMergeBases(kCtx, ID(100100), ID(200100), read);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::vector<std::string>{ID(66000)});
  EXPECT_TRUE(sawJournals);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  if (old) ::setenv("TMPDIR", oldValue.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(MergeBases, PaintingPastItsNodeLimitFallsBack) {
  FakeHistory h;
  h.Line(1, 66000);
  h.Line(100001, 100100, ID(66000));
  h.Line(200001, 200100, ID(66000));
  // Painting without a graph must resolve every generation down to the root: past 65536 commits it gives up and the
  // frontier search answers with what painting learned.
  int fallbacks = 0;
  const MergeBaseFallback fallback = [&](const CommitReader& learned) -> Result<std::vector<std::string>> {
    ++fallbacks;
    return FindMergeBases(kCtx, ID(100100), ID(200100), learned);
  };
  auto r = paintMergeBasesOr(kCtx, ID(100100), ID(200100), nullptr, h.Reader(), fallback);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::vector<std::string>{ID(66000)});
  EXPECT_EQ(fallbacks, 1);
}

TEST(MergeBases, SearchAfterPaintingGivesUpReusesWhatPaintingLearned) {
  // Two branches of 33000 commits on a common line 1..10: painting must take in both branches, more than its 65536
  // commits, before the base, so the frontier search answers, asking the graph only about what painting did not.
  FakeHistory h;
  h.Line(1, 10);
  h.Line(100001, 133000, ID(10));
  h.Line(200001, 233000, ID(10));
  std::vector<std::string> ids;
  for (const auto& [id, c] : h.commits) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // parents before children: the identities sort in creation order here
  auto graph = std::make_shared<MemoryGraph>(h, ids);
  auto r = findMergeBasesAboveWithGraph(kCtx, ID(133000), ID(233000), "", h.Reader(), graph);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::vector<std::string>{ID(10)});
  // About one lookup per commit of both histories, and no commit read but the two tips.
  EXPECT_LE(graph->lookups, 66010 + 10);
  EXPECT_EQ(h.TotalReads(), 2);
}

}  // namespace mergebases_test
}  // namespace quillomar::history
