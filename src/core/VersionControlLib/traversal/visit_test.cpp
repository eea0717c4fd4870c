// Reading walks back, query seeding, root replacement, parents-first visits and query directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "core/VersionControlLib/traversal/querydir.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/VersionControlLib/traversal/traversal_testing.h"
#include "testing/tempdir.h"

namespace quillomar::traversal {
namespace visit_test {

using traversal_testing::Graph;
using traversal_testing::ID;
using traversal_testing::OID;
using traversal_testing::Processed;
using traversal_testing::RunToEnd;
using traversal_testing::Typed;

const Context kCtx = Context::Background();

ObjectTraversal MustOpen(std::string_view dir, std::string_view ns, std::vector<std::string> roots,
                         bool persistent) {
  auto t = openTraversalAt(kCtx, dir, ns, roots, persistent);
  if (!t) ADD_FAILURE() << t.error().Message();
  return t ? std::move(*t) : ObjectTraversal();
}

Result<ObjectTraversalProgress> Progress(ObjectTraversal& t) {
  // Read straight from the journal's statistics, without stepping.
  ObjectTraversalProgress p;
  auto st = t.db().QueryRowContext(kCtx, "SELECT discovered, completed FROM traversal_stats").Scan(p.Discovered,
                                                                                                  p.Completed);
  if (!st) return Fail(st.error());
  p.Done = p.Discovered == p.Completed;
  return p;
}

std::vector<std::vector<std::string>> Pages(ObjectTraversal& t, int batch, bool byHash) {
  std::vector<std::vector<std::string>> pages;
  auto fn = [&](const std::vector<objects::ObjectId>& page) -> Status {
    pages.push_back(objects::ObjectIdsHex(page));
    return Ok();
  };
  auto st = byHash ? t.visitProcessedByHash(kCtx, batch, fn) : t.VisitProcessed(kCtx, batch, fn);
  EXPECT_TRUE(st) << st.error().Message();
  return pages;
}

TEST(TraversalVisit, ProcessedPagesInDiscoveryAndIdOrder) {
  testing::TempDir dir;
  Graph g;
  g.Add(9, {3, 7});
  g.Add(3, {8});
  ObjectTraversal t = MustOpen(dir.path(), "ns", {ID(9)}, true);
  ASSERT_TRUE(t.Step(kCtx, 3, g.Visitor()));  // 9 processed; it finds 3 and 7
  ASSERT_TRUE(t.Step(kCtx, 3, g.Visitor()));  // 3 and 7 processed; 8 pending
  EXPECT_EQ(Pages(t, 2, false), (std::vector<std::vector<std::string>>{{ID(9), ID(3)}, {ID(7)}}));
  EXPECT_EQ(Pages(t, 2, true), (std::vector<std::vector<std::string>>{{ID(3), ID(7)}, {ID(9)}}));

  for (auto [id, want] : std::vector<std::pair<uint64_t, bool>>{{9, true}, {7, true}, {8, false}, {1, false}}) {
    auto in = t.ContainsProcessed(kCtx, OID(id));
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, want) << id;
  }

  // The first failure of the function ends the visit and is returned.
  int calls = 0;
  auto st = t.VisitProcessed(kCtx, 1, [&](const std::vector<objects::ObjectId>&) -> Status {
    return ++calls == 2 ? Status(Failf("stop here")) : Status(Ok());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(calls, 2);

  for (int batch : {0, 1025}) {
    auto r = t.VisitProcessed(kCtx, batch, [](const std::vector<objects::ObjectId>&) { return Ok(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid processed-object batch");
  }
  auto r = t.visitProcessedByHash(kCtx, 1, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid processed-object batch");

  ASSERT_TRUE(t.Close());
  auto closed = t.ContainsProcessed(kCtx, OID(9));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "invalid traversal membership request");
}

TEST(TraversalQuery, SeedQueryCarriesAFrontier) {
  testing::TempDir dir;
  const std::vector<std::string> frontier = {ID(5), ID(2), ID(9), ID(4)};
  ObjectTraversal t = MustOpen(dir.path(), "commit-history-query", {ID(5)}, false);
  ASSERT_TRUE(t.seedQuery(kCtx, frontier, 2));
  auto p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{2, 4, false}));
  EXPECT_EQ(Processed(kCtx, t), (std::vector<std::string>{ID(5), ID(2)}));
  std::vector<std::string> visited;
  ASSERT_TRUE(RunToEnd(kCtx, t, 1, Graph().Visitor(&visited)));
  EXPECT_EQ(visited, (std::vector<std::string>{ID(9), ID(4)}));
  ASSERT_TRUE(t.Finish(kCtx));
}

TEST(TraversalQuery, SeedQueryRefusals) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::vector<std::string> frontier;
    int64_t processed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {ID(1)}, {}, 0, "invalid query traversal seed"},
      {"other root", {ID(1)}, {ID(2), ID(1)}, 0, "query traversal seed requires a fresh journal at its root"},
      {"no root", {}, {ID(1)}, 0, "query traversal seed requires a fresh journal at its root"},
      {"repeated node", {ID(1)}, {ID(1), ID(2), ID(2)}, 1, "query traversal seed lost frontier nodes"},
      {"repeated root", {ID(1)}, {ID(1), ID(2), ID(1)}, 1, "query traversal seed lost frontier nodes"},
      {"count past the frontier", {ID(1)}, {ID(1), ID(2)}, 3, "query traversal seed lost frontier nodes"},
      {"negative count", {ID(1)}, {ID(1), ID(2)}, -1, "query traversal seed lost frontier nodes"},
      {"bad node", {ID(1)}, {ID(1), "x"}, 0, "invalid object traversal reference"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ObjectTraversal t = MustOpen(dir.Path(std::to_string(n++)), "left", c.roots, false);
    auto st = t.seedQuery(kCtx, c.frontier, c.processed);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // Nothing of a refused seed remains.
    auto p = Progress(t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Discovered, static_cast<int64_t>(c.roots.size())) << c.name;
    EXPECT_EQ(p->Completed, 0) << c.name;
  }
  // A journal that already moved is not fresh.
  ObjectTraversal t = MustOpen(dir.Path("moved"), "left", {ID(1)}, false);
  ASSERT_TRUE(t.Step(kCtx, 1, Graph().Visitor()));
  auto st = t.seedQuery(kCtx, std::vector<std::string>{ID(1), ID(2)}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "query traversal seed requires a fresh journal at its root");
}

TEST(TraversalQuery, EnqueueAllTakesIdsAsTheyAre) {
  testing::TempDir dir;
  ObjectTraversal t = MustOpen(dir.path(), "strict-common-ancestors", {}, false);
  ASSERT_TRUE(t.enqueueAll(kCtx, std::vector<std::string>{ID(3), ID(1), ID(3), "anything"}));
  ASSERT_TRUE(t.enqueueAll(kCtx, std::vector<std::string>{ID(1), ID(4)}));
  auto p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{0, 4, false}));
  std::string joined;
  ASSERT_TRUE(t.db().QueryRowContext(kCtx, "SELECT group_concat(hash, ',') FROM "
                                           "(SELECT hash FROM traversal_nodes WHERE done=0 ORDER BY sequence)")
                  .Scan(joined));
  EXPECT_EQ(joined, ID(3) + "," + ID(1) + ",anything," + ID(4));
}

// Ids go in several to a statement: counts on either side of each statement size must keep every id, in order, and
// each repeat (within the list or of an earlier row) must still count once.
TEST(TraversalQuery, EnqueueAllKeepsEveryIdInOrderWhateverTheCount) {
  testing::TempDir dir;
  for (size_t count : {1, 3, 4, 5, 15, 17, 63, 64, 65, 255, 256, 257, 300, 700}) {
    ObjectTraversal t = MustOpen(dir.Path(std::to_string(count)), "strict-common-ancestors", {}, false);
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(ID(1000 + i));
    // Every fifth id again, and the first one at the end.
    std::vector<std::string> given;
    for (size_t i = 0; i < count; ++i) {
      given.push_back(ids[i]);
      if (i % 5 == 0) given.push_back(ids[i]);
    }
    given.push_back(ids.front());
    ASSERT_TRUE(t.enqueueAll(kCtx, given)) << count;
    auto p = Progress(t);
    ASSERT_TRUE(p) << count;
    EXPECT_EQ(p->Discovered, static_cast<int64_t>(count)) << count;
    std::vector<std::string> stored;
    auto rows = t.db().QueryContext(kCtx, "SELECT hash FROM traversal_nodes ORDER BY sequence");
    ASSERT_TRUE(rows) << count;
    while (rows->Next()) {
      std::string hash;
      ASSERT_TRUE(rows->Scan(hash));
      stored.push_back(std::move(hash));
    }
    ASSERT_TRUE(rows->Close());
    EXPECT_EQ(stored, ids) << count;
  }
}

TEST(TraversalRoots, ReplaceRootsKeepsOrRestarts) {
  testing::TempDir dir;
  Graph g;
  g.Add(1, {3});
  g.Add(2, {3});
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {}, true);
  auto roots = [](std::vector<uint64_t> ids) {
    return [ids](const RootAdder& add) -> Status {
      for (uint64_t id : ids) QUILLOMAR_TRY(add(OID(id)));
      return Ok();
    };
  };
  ASSERT_TRUE(t.replaceRoots(kCtx, roots({2, 1, 2})));
  auto p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{0, 2, false}));
  std::vector<std::string> visited;
  ASSERT_TRUE(t.Step(kCtx, 1, g.Visitor(&visited)));
  EXPECT_EQ(visited, std::vector<std::string>{ID(1)});  // new roots are pending in id order

  // The same set, in another order: progress stays.
  ASSERT_TRUE(t.replaceRoots(kCtx, roots({1, 2})));
  p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 3, false}));

  // Failures roll everything back.
  auto failing = t.replaceRoots(kCtx, [](const RootAdder& add) -> Status {
    QUILLOMAR_TRY(add(OID(5)));
    return Failf("listing refs failed");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "listing refs failed");
  p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 3, false}));
  ASSERT_TRUE(t.replaceRoots(kCtx, roots({2, 1})));
  p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 3, false}));

  // Another set restarts the walk with only the new roots.
  ASSERT_TRUE(t.replaceRoots(kCtx, roots({2})));
  p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{0, 1, false}));
  EXPECT_TRUE(Processed(kCtx, t).empty());
  visited.clear();
  ASSERT_TRUE(RunToEnd(kCtx, t, 256, g.Visitor(&visited)));
  EXPECT_EQ(visited, (std::vector<std::string>{ID(2), ID(3)}));

  // The empty set restarts too, and leaves nothing to walk.
  ASSERT_TRUE(t.replaceRoots(kCtx, roots({})));
  p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{0, 0, true}));
  ASSERT_TRUE(t.Finish(kCtx));
}

TEST(TraversalRoots, ReplacedRootsSurviveAReopen) {
  testing::TempDir dir;
  Graph g;
  g.Add(1, {2});
  auto one = [](const RootAdder& add) { return add(OID(1)); };
  {
    ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {}, true);
    ASSERT_TRUE(t.replaceRoots(kCtx, one));
    ASSERT_TRUE(t.Step(kCtx, 1, g.Visitor()));
    ASSERT_TRUE(t.Close());
  }
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {}, true);
  ASSERT_TRUE(t.replaceRoots(kCtx, one));
  auto p = Progress(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 2, false}));
}

// Runs a walk over `g` from `roots` to its end.
ObjectTraversal Completed(std::string_view dir, const Graph& g, std::vector<std::string> roots) {
  ObjectTraversal t = MustOpen(dir, "file-projection", std::move(roots), false);
  auto p = RunToEnd(kCtx, t, 1024, g.Visitor());
  EXPECT_TRUE(p && p->Done);
  return t;
}

struct ParentsFirstRun {
  std::vector<std::vector<std::string>> batches;
  Status status;
};

ParentsFirstRun VisitParentsFirst(ObjectTraversal& t, int batch, const Graph& parents) {
  ParentsFirstRun run;
  run.status = t.visitParentsFirst(kCtx, batch, parents.Visitor(), [&](const std::vector<objects::ObjectId>& ids) {
    run.batches.push_back(objects::ObjectIdsHex(ids));
    return Ok();
  });
  return run;
}

TEST(TraversalParentsFirst, ReadyIdsInAscendingOrderABatchAtATime) {
  testing::TempDir dir;
  // Commit 9's parents are 4 and 7; 4's is 2; 7's are 2 and 3; 2 and 3 are roots.
  Graph g;
  g.Add(9, {4, 7});
  g.Add(4, {2});
  g.Add(7, {2, 3});
  ObjectTraversal t = Completed(dir.path(), g, {ID(9)});
  ParentsFirstRun run = VisitParentsFirst(t, 1024, g);
  ASSERT_TRUE(run.status) << run.status.error().Message();
  EXPECT_EQ(run.batches, (std::vector<std::vector<std::string>>{{ID(2), ID(3)}, {ID(4), ID(7)}, {ID(9)}}));
  run = VisitParentsFirst(t, 1, g);  // the topology tables are rebuilt by every visit
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.batches,
            (std::vector<std::vector<std::string>>{{ID(2)}, {ID(3)}, {ID(4)}, {ID(7)}, {ID(9)}}));
}

TEST(TraversalParentsFirst, RandomDagsVisitParentsBeforeChildren) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Graph g;
    const uint64_t n = 1 + rng() % 60;
    for (uint64_t i = 2; i <= n; ++i) {
      std::vector<uint64_t> ps;
      for (int k = rng() % 3; k > 0; --k) ps.push_back(1 + rng() % (i - 1));
      g.Add(i, ps);
    }
    std::vector<std::string> roots;
    for (uint64_t i = 1; i <= n; ++i) roots.push_back(ID(i));
    ObjectTraversal t = Completed(dir.Path(std::to_string(round)), g, roots);
    const int batch = 1 + static_cast<int>(rng() % 5);
    ParentsFirstRun run = VisitParentsFirst(t, batch, g);
    ASSERT_TRUE(run.status) << run.status.error().Message();
    std::set<std::string> seen;
    for (const auto& b : run.batches) {
      EXPECT_LE(b.size(), static_cast<size_t>(batch));
      EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
      for (const auto& id : b) {
        for (const auto& p : g.Of(id)) EXPECT_TRUE(seen.count(p)) << "parent " << p << " after " << id;
      }
      seen.insert(b.begin(), b.end());
    }
    EXPECT_EQ(seen.size(), n);
  }
}

TEST(TraversalParentsFirst, CycleVisitsWhatDoesNotDependOnIt) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    Graph g;
    std::vector<std::vector<std::string>> want;
  };
  Graph loop;  // 5 -> 4 -> 3 -> 4 (a cycle of 3 and 4); 5 -> 1; 6 -> 1
  loop.Add(5, {4, 1});
  loop.Add(4, {3});
  loop.Add(3, {4});
  loop.Add(6, {1});
  Graph self;  // 2 names itself
  self.Add(2, {2, 1});
  const std::vector<Case> cases = {
      {"cycle", loop, {{ID(1)}, {ID(6)}}},
      {"self", self, {{ID(1)}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> roots;
    for (const auto& [id, _] : c.g.refs) roots.push_back(id);
    ObjectTraversal t = Completed(dir.Path(c.name), c.g, roots);
    ParentsFirstRun run = VisitParentsFirst(t, 1, c.g);
    ASSERT_FALSE(run.status) << c.name;
    EXPECT_EQ(run.status.error().Message(), "commit dependencies contain a cycle") << c.name;
    EXPECT_EQ(run.batches, c.want) << c.name;
  }
}

TEST(TraversalParentsFirst, Refusals) {
  testing::TempDir dir;
  Graph g;
  g.Add(2, {1});
  ObjectTraversal open = MustOpen(dir.Path("open"), "file-projection", {ID(2)}, false);
  ParentsFirstRun run = VisitParentsFirst(open, 1, g);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Message(), "dependency ordering requires a completed traversal");

  ObjectTraversal t = Completed(dir.Path("done"), g, {ID(2)});
  Graph outside;
  outside.Add(2, {1, 8});
  run = VisitParentsFirst(t, 1, outside);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Message(), "dependency is outside the completed traversal");
  EXPECT_TRUE(run.batches.empty());

  for (int batch : {0, 1025}) {
    run = VisitParentsFirst(t, batch, g);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().Message(), "invalid dependency-order query");
  }
  auto st = t.visitParentsFirst(kCtx, 1, nullptr, [](const std::vector<objects::ObjectId>&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid dependency-order query");

  // A failing parents function or visit ends it with that failure.
  st = t.visitParentsFirst(kCtx, 1, Typed([](const std::string&) -> Result<std::vector<std::string>> {
                             return Failf("read commit failed");
                           }),
                           [](const std::vector<objects::ObjectId>&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read commit failed");
  st = t.visitParentsFirst(kCtx, 1, g.Visitor(),
                           [](const std::vector<objects::ObjectId>&) -> Status { return Failf("projection failed"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "projection failed");
}

TEST(QueryDirectory, CreatedOnDemandPrivateAndRemoved) {
  testing::TempDir tmp;
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string made;
  {
    queryDirectory never(HistoryQueryDirPrefix);
    EXPECT_TRUE(never.path().empty());
    EXPECT_TRUE(never.Remove());
  }
  {
    queryDirectory q(MergeBasesDirPrefix);
    auto p = q.get();
    ASSERT_TRUE(p) << p.error().Message();
    made = *p;
    EXPECT_EQ(std::filesystem::path(made).parent_path(), tmp.path());
    EXPECT_TRUE(std::filesystem::path(made).filename().string().starts_with("quillomar-merge-bases-"));
    EXPECT_EQ(*q.get(), made);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A journal and more inside go with it.
    ObjectTraversal t = MustOpen(made + "/trusted", "trusted-history", {ID(1)}, false);
    ASSERT_TRUE(t.Close());
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  {
    queryDirectory q(HistoryQueryDirPrefix);
    auto p = q.get();
    ASSERT_TRUE(p);
    made = *p;
    ASSERT_TRUE(q.Remove());
    EXPECT_TRUE(q.path().empty());
    EXPECT_TRUE(q.Remove());
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  ::setenv("TMPDIR", tmp.Path("missing").c_str(), 1);
  queryDirectory q(HistoryQueryDirPrefix);
  auto p = q.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsNotFound(p.error())) << p.error().Message();
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace visit_test
}  // namespace quillomar::traversal
