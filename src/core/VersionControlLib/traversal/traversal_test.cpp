// Opening, stepping, resuming and finishing journals.
#include "core/VersionControlLib/traversal/traversal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/traversal/traversal_testing.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::traversal {
namespace traversal_test {

using traversal_testing::Graph;
using traversal_testing::ID;
using traversal_testing::OID;
using traversal_testing::Processed;
using traversal_testing::RunToEnd;
using traversal_testing::StoredProcessed;
using traversal_testing::Typed;

const Context kCtx = Context::Background();

std::string Msg(const Error& e) { return e.Message(); }

ObjectTraversal MustOpen(std::string_view dir, std::string_view ns, std::vector<std::string> roots,
                         bool persistent = true) {
  auto t = openTraversalAt(kCtx, dir, ns, roots, persistent);
  if (!t) ADD_FAILURE() << t.error().Message();
  return t ? std::move(*t) : ObjectTraversal();
}

TEST(TraversalOpen, SameRootSetOpensTheSameJournalNamedByItsIdentity) {
  testing::TempDir dir;
  const std::string a = ID(0xa), b = ID(0xb);
  std::string first;
  {
    ObjectTraversal t = MustOpen(dir.path(), "upload/x", {b, a, b});
    first = t.path();
    ASSERT_TRUE(t.Close());
  }
  const std::string identity = R"({"namespace":"upload/x","roots":[")" + a + R"(",")" + b + R"("]})";
  EXPECT_EQ(first, dir.Path(Sha256Hex(identity) + ".sqlite"));
  EXPECT_EQ(journalIdentity("upload/x", std::vector<std::string>{a, b}), identity);

  ObjectTraversal again = MustOpen(dir.path(), "upload/x", {a, b, a});
  EXPECT_EQ(again.path(), first);
  // A different namespace or root set is another journal.
  ObjectTraversal other = MustOpen(dir.path(), "upload/y", {a, b});
  ObjectTraversal fewer = MustOpen(dir.path(), "upload/x", {a});
  EXPECT_NE(other.path(), first);
  EXPECT_NE(fewer.path(), first);
  EXPECT_NE(other.path(), fewer.path());
}

TEST(TraversalOpen, IdentityEscapesLikeTheCanonicalJSON) {
  EXPECT_EQ(journalIdentity("a<b>&\"\xE2\x80\xA8", {}), R"({"namespace":"a\u003cb\u003e\u0026\"\u2028","roots":[]})");
}

TEST(TraversalOpen, RefusesBadNamespacesAndRoots) {
  testing::TempDir dir;
  struct Case {
    std::string ns;
    std::vector<std::string> roots;
    std::string want;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"", {}, "invalid object traversal namespace"},
      {std::string(1025, 'n'), {}, "invalid object traversal namespace"},
      {std::string(1024, 'n'), {}, ""},
      {"ns", {ID(1).substr(1)}, "invalid object traversal root"},
      {"ns", {ID(1) + "0"}, "invalid object traversal root"},
      {"ns", {std::string(63, 'a') + "g"}, "invalid object traversal root"},
      {"ns", {ID(1), ""}, "invalid object traversal root"},
      {"ns", {std::string(64, 'A')}, ""},  // either letter case is an id
  };
  for (const Case& c : cases) {
    auto t = openTraversalAt(kCtx, dir.path(), c.ns, c.roots, true);
    if (c.want.empty()) {
      EXPECT_TRUE(t) << c.ns.size() << ": " << (t ? "" : t.error().Message());
    } else {
      ASSERT_FALSE(t) << c.want;
      EXPECT_EQ(Msg(t.error()), c.want);
    }
  }
}

TEST(TraversalOpen, SecondOpenFailsAtOnceWhileTheLockIsHeld) {
  testing::TempDir dir;
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  for (bool persistent : {true, false}) {
    auto second = openTraversalAt(kCtx, dir.path(), "gc-stream", std::vector<std::string>{ID(1)}, persistent);
    ASSERT_FALSE(second);
    EXPECT_EQ(Msg(second.error()), "acquire object traversal lock: file lock is held");
    EXPECT_TRUE(Is(second.error(), filelock::ErrBusy()));
  }
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(openTraversalAt(kCtx, dir.path(), "gc-stream", std::vector<std::string>{ID(1)}, true));
}

TEST(TraversalOpen, JournalSettingsFollowTheKind) {
  testing::TempDir dir;
  struct Case {
    bool persistent;
    std::string mode;
    int64_t synchronous;
  };
  for (const Case& c : {Case{true, "wal", 2}, Case{false, "memory", 0}}) {
    ObjectTraversal t = MustOpen(dir.Path(c.mode), "ns", {ID(1)}, c.persistent);
    std::string mode;
    int64_t sync = -1;
    ASSERT_TRUE(t.db().QueryRowContext(kCtx, "PRAGMA journal_mode").Scan(mode));
    ASSERT_TRUE(t.db().QueryRowContext(kCtx, "PRAGMA synchronous").Scan(sync));
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(sync, c.synchronous);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path(c.mode).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(TraversalOpen, RefusesWhatIsNotAFreshOrRegularJournal) {
  testing::TempDir dir;
  {
    ObjectTraversal t = MustOpen(dir.path(), "left", {ID(1)}, false);
    ASSERT_TRUE(t.Close());
  }
  auto stale = openTraversalAt(kCtx, dir.path(), "left", std::vector<std::string>{ID(1)}, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(Msg(stale.error()), "query traversal requires a fresh journal");

  const std::string name = journalFileName(journalIdentity("odd", std::vector<std::string>{ID(2)}));
  std::filesystem::create_directory(dir.Path(name));
  for (bool persistent : {true, false}) {
    auto odd = openTraversalAt(kCtx, dir.path(), "odd", std::vector<std::string>{ID(2)}, persistent);
    ASSERT_FALSE(odd);
    EXPECT_EQ(Msg(odd.error()), "object traversal journal is not a regular file");
  }
  // Each refusal gave the lock back.
  auto lock = filelock::Try(dir.Path(name + ".lock"));
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)());
}

TEST(TraversalOpen, IdentityMismatchClosesAndReleases) {
  testing::TempDir dir;
  {
    ObjectTraversal t = MustOpen(dir.path(), "cleanup-live", {ID(1)});
    ASSERT_TRUE(t.Close());
  }
  const std::string from = journalFileName(journalIdentity("cleanup-live", std::vector<std::string>{ID(1)}));
  const std::string to = journalFileName(journalIdentity("cleanup-live", std::vector<std::string>{ID(2)}));
  std::filesystem::copy_file(dir.Path(from), dir.Path(to));
  auto t = openTraversalAt(kCtx, dir.path(), "cleanup-live", std::vector<std::string>{ID(2)}, true);
  ASSERT_FALSE(t);
  EXPECT_EQ(Msg(t.error()), "object traversal journal identity mismatch");
  auto lock = filelock::Try(dir.Path(to + ".lock"));
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)());
}

TEST(TraversalOpen, PersistentJournalsLieUnderTheLocalRoot) {
  testing::TempDir dir;
  layout::StorageLayout l;
  l.LocalRoot = dir.Path("local");
  auto t = OpenObjectTraversal(kCtx, l, "download/r", std::vector<std::string>{ID(7)});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(std::filesystem::path(t->path()).parent_path(), dir.Path("local/object-traversals"));
  std::string mode;
  ASSERT_TRUE(t->db().QueryRowContext(kCtx, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
}

TEST(TraversalStep, EmptyRootsAreDoneAtOnce) {
  testing::TempDir dir;
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {});
  std::vector<std::vector<std::string>> batches;
  Graph g;
  auto p = t.StepBatch(kCtx, 256, g.Batch(&batches));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (ObjectTraversalProgress{0, 0, true}));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].empty());

  bool called = false;
  p = t.Step(kCtx, 1, [&](const objects::ObjectId&) -> Result<std::vector<objects::ObjectId>> {
    called = true;
    return std::vector<objects::ObjectId>{};
  });
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Done);
  EXPECT_FALSE(called);
  EXPECT_TRUE(t.Finish(kCtx));
}

// 1 -> 2, 3; 2 -> 4, 2 (itself); 3 -> 4, 5; 4 -> 6; 5 -> 6, 1 (back to the root).
Graph Diamonds() {
  Graph g;
  g.Add(1, {2, 3});
  g.Add(2, {4, 2});
  g.Add(3, {4, 5});
  g.Add(4, {6});
  g.Add(5, {6, 1});
  return g;
}

TEST(TraversalStep, WalksBreadthFirstVisitingEachObjectOnce) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  for (int batch : {1, 2, 1024}) {
    ObjectTraversal t = MustOpen(dir.Path(std::to_string(batch)), "cleanup-live", {ID(1)});
    std::vector<std::string> visited;
    std::vector<ObjectTraversalProgress> steps;
    for (;;) {
      auto p = t.Step(kCtx, batch, g.Visitor(&visited));
      ASSERT_TRUE(p) << p.error().Message();
      steps.push_back(*p);
      if (p->Done) break;
    }
    const std::vector<std::string> want = {ID(1), ID(2), ID(3), ID(4), ID(5), ID(6)};
    EXPECT_EQ(visited, want) << batch;
    EXPECT_EQ(Processed(kCtx, t), want);
    EXPECT_EQ(steps.back(), (ObjectTraversalProgress{6, 6, true}));
    if (batch == 1) {
      // Each step adds what it discovered: 1 finds 2 and 3; 2 finds 4 (itself again is no news); 3 finds 5; ...
      const std::vector<ObjectTraversalProgress> want1 = {
          {1, 3, false}, {2, 4, false}, {3, 5, false}, {4, 6, false}, {5, 6, false}, {6, 6, true}};
      EXPECT_EQ(steps, want1);
    }
    ASSERT_TRUE(t.Finish(kCtx));
  }
}

TEST(TraversalStep, ShortLastBatchCompletesTheWalk) {
  // A batch larger than what is pending counts only the ids it processed, so the walk reaches Done and Finish
  // succeeds.
  testing::TempDir dir;
  Graph g;
  g.Add(1, {2, 3});
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  auto p = t.StepBatch(kCtx, 256, g.Batch());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 3, false}));
  p = t.StepBatch(kCtx, 256, g.Batch());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{3, 3, true}));
  p = t.StepBatch(kCtx, 256, g.Batch());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{3, 3, true}));
  EXPECT_TRUE(t.Finish(kCtx));
}

TEST(TraversalStep, FilledStepsFollowANarrowFrontierUntilTheBatchIsFull) {
  // A chain 1 -> 2 -> ... -> 10: a plain step takes only what was pending (one id); a filled step goes on with what
  // it discovers until it has processed the batch, in discovery order; a failure in a later round rolls back the
  // whole step.
  testing::TempDir dir;
  Graph g;
  for (uint64_t i = 1; i < 10; ++i) g.Add(i, {i + 1});
  ObjectTraversal plain = MustOpen(dir.Path("plain"), "gc-stream", {ID(1)});
  auto p = plain.Step(kCtx, 4, g.Visitor());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 2, false}));

  ObjectTraversal filled = MustOpen(dir.Path("filled"), "gc-stream", {ID(1)});
  int calls = 0;
  const ObjectVisitor failAtSix = Typed([&](const std::string& id) -> Result<std::vector<std::string>> {
    ++calls;
    if (id == ID(6)) return Failf("read failed");
    return g.Of(id);
  });
  std::vector<std::string> visited;
  p = filled.stepFilled(kCtx, 4, g.Visitor(&visited));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{4, 5, false}));
  EXPECT_EQ(visited, (std::vector<std::string>{ID(1), ID(2), ID(3), ID(4)}));
  auto failed = filled.stepFilled(kCtx, 4, failAtSix);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls, 2);  // ids 5 and 6, in two rounds of one step
  p = filled.stepFilled(kCtx, 4, g.Visitor());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{8, 9, false}));
  p = filled.stepFilled(kCtx, 4, g.Visitor());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ObjectTraversalProgress{10, 10, true}));
  EXPECT_FALSE(filled.stepFilled(kCtx, 4, nullptr));
  EXPECT_TRUE(filled.Finish(kCtx));
}

TEST(TraversalStep, FailedStepForgetsTheIdsItEnqueued) {
  // 1 -> 2, 3; 2 -> 4; 3 -> 4, 5. The first filled step enqueues 2 and 3 in its first round and fails in its second.
  // The retry must insert 2 and 3 again: were they remembered as committed, the walk would end after 1.
  testing::TempDir dir;
  Graph g;
  g.Add(1, {2, 3});
  g.Add(2, {4});
  g.Add(3, {4, 5});
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  const ObjectVisitor failAtTwo = Typed([&](const std::string& id) -> Result<std::vector<std::string>> {
    if (id == ID(2)) return Failf("read failed");
    return g.Of(id);
  });
  ASSERT_FALSE(t.stepFilled(kCtx, 8, failAtTwo));
  auto p = t.stepFilled(kCtx, 8, g.Visitor());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (ObjectTraversalProgress{5, 5, true}));
  EXPECT_EQ(Processed(kCtx, t), (std::vector<std::string>{ID(1), ID(2), ID(3), ID(4), ID(5)}));

  // Ids committed by earlier steps are not enqueued again, and an upper-case spelling that comes in as text (the
  // batch visitor's) is a node of its own.
  std::string upper = ID(0xa1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ObjectTraversal again = MustOpen(dir.Path("again"), "gc-stream", {ID(1)});
  Graph h;
  h.Add(1, {2, 3});
  h.Add(2, {3, 0xa1});
  h.refs[ID(3)] = {ID(2), ID(0xa1), upper};
  for (;;) {
    p = again.StepBatch(kCtx, 1, h.Batch());
    if (!p || p->Done) break;
  }
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (ObjectTraversalProgress{5, 5, true}));
  EXPECT_EQ(StoredProcessed(kCtx, again), (std::vector<std::string>{ID(1), ID(2), ID(3), ID(0xa1), upper}));
}

TEST(TraversalStep, LookaheadAnnouncesTheNextStepsIds) {
  // 1 -> 2..7; 2 -> 8, 9. Each step of 3 that leaves ids pending announces, before it commits, exactly the ids the
  // next step's first round takes; the step that completes the walk announces nothing, and a step that fails
  // announces nothing either (its batch is offered again).
  testing::TempDir dir;
  Graph g;
  g.Add(1, {2, 3, 4, 5, 6, 7});
  g.Add(2, {8, 9});
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  std::vector<std::vector<std::string>> announced;
  const LookaheadFunc ahead = [&](const std::vector<std::string>& next) { announced.push_back(next); };
  const BatchVisitor failing = [](const std::vector<std::string>&) -> Result<ReferenceMap> {
    return Failf("read failed");
  };
  std::vector<std::vector<std::string>> batches;
  auto p = t.stepFilledBatch(kCtx, 3, g.Batch(&batches), ahead);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced.back(), (std::vector<std::string>{ID(4), ID(5), ID(6)}));
  ASSERT_FALSE(t.stepFilledBatch(kCtx, 3, failing, ahead));
  EXPECT_EQ(announced.size(), 1u);
  for (;;) {
    const size_t before = batches.size();
    p = t.stepFilledBatch(kCtx, 3, g.Batch(&batches), ahead);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(batches[before], announced[announced.size() - (p->Done ? 1 : 2)]);
    if (p->Done) break;
  }
  EXPECT_EQ(*p, (ObjectTraversalProgress{9, 9, true}));
  EXPECT_EQ(announced.size(), 2u);
  EXPECT_EQ(Processed(kCtx, t), (std::vector<std::string>{ID(1), ID(2), ID(3), ID(4), ID(5), ID(6), ID(7), ID(8),
                                                          ID(9)}));
}

TEST(TraversalStep, FeedHandsOutThePendingIdsInTheOrderStepsTakeThem) {
  // 1 -> 2..7; after one step of 2 (1 and 2 processed), 3..7 are pending. The feed hands them out from its last one
  // on, as many as its room, and nothing once none is left or while it has no room.
  testing::TempDir dir;
  Graph g;
  g.Add(1, {2, 3, 4, 5, 6, 7});
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  ASSERT_TRUE(t.StepBatch(kCtx, 1, g.Batch()));
  ASSERT_TRUE(t.StepBatch(kCtx, 1, g.Batch()));
  size_t room = 2;
  std::vector<std::vector<std::string>> handed;
  pendingFeed feed;
  feed.room = [&] { return room; };
  feed.take = [&](std::vector<std::string>&& ids) { handed.push_back(std::move(ids)); };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.feedPending(kCtx, feed));
  room = 0;
  ASSERT_TRUE(t.feedPending(kCtx, feed));
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{ID(3), ID(4)}, {ID(5), ID(6)}, {ID(7)}}));
  // From the start again: the same pending ids.
  pendingFeed again;
  again.room = [] { return size_t{10}; };
  again.take = [&](std::vector<std::string>&& ids) { handed.assign(1, std::move(ids)); };
  ASSERT_TRUE(t.feedPending(kCtx, again));
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{ID(3), ID(4), ID(5), ID(6), ID(7)}}));
}

TEST(TraversalOpen, PersistentJournalsCheckpointLessOften) {
  testing::TempDir dir;
  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  int64_t pages = 0;
  ASSERT_TRUE(t.db().QueryRowContext(kCtx, "PRAGMA wal_autocheckpoint").Scan(pages));
  EXPECT_EQ(pages, journalCheckpointPages);
}

// New persistent journals get small pages; one created with other pages (by an older version) keeps them and
// checkpoints after the same number of log bytes. Query journals keep SQLite's default.
TEST(TraversalOpen, PersistentJournalsUseSmallPagesAndACheckpointIntervalInBytes) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    int64_t createdWith;  // 0: created by the journal itself
    bool persistent;
    int64_t pageBytes;
  };
  const Case cases[] = {
      {"new", 0, true, journalPageBytes},
      {"older", 4096, true, 4096},
      {"query", 0, false, 4096},
  };
  for (const Case& c : cases) {
    const std::string at = dir.Path(c.name);
    if (c.createdWith != 0) {
      ObjectTraversal first = MustOpen(at, "gc-stream", {ID(1)});
      const std::string path = first.path();
      ASSERT_TRUE(first.Close());
      ASSERT_TRUE(std::filesystem::remove(path));
      // A database file of that page size in its place; opening creates the journal's tables in it.
      auto db = sqlitepool::OpenDirect(kCtx, "file:" + sqlitepool::URIPath(path));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->ExecContext(kCtx, "PRAGMA page_size=" + std::to_string(c.createdWith)));
      ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE older(x)"));
      ASSERT_TRUE(db->Close());
    }
    ObjectTraversal t = MustOpen(at, "gc-stream", {ID(1)}, c.persistent);
    int64_t bytes = 0, pages = 0;
    ASSERT_TRUE(t.db().QueryRowContext(kCtx, "PRAGMA page_size").Scan(bytes));
    EXPECT_EQ(bytes, c.pageBytes) << c.name;
    if (!c.persistent) continue;
    ASSERT_TRUE(t.db().QueryRowContext(kCtx, "PRAGMA wal_autocheckpoint").Scan(pages));
    EXPECT_EQ(pages * bytes, journalCheckpointBytes) << c.name;
    // The walk works whatever the pages.
    auto p = RunToEnd(kCtx, t, 2, Diamonds().Visitor());
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, (ObjectTraversalProgress{6, 6, true})) << c.name;
  }
}

TEST(TraversalStep, FailedStepLeavesTheJournalUnchanged) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  struct Case {
    std::string name;
    BatchVisitor visitor;
    std::string want;
  };
  const std::vector<std::string> wantBatch = {ID(2), ID(3)};
  const std::vector<Case> cases = {
      {"visitor error",
       [](const std::vector<std::string>&) -> Result<ReferenceMap> { return Failf("remote read failed"); },
       "remote read failed"},
      {"extra id",
       [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
         ReferenceMap m;
         for (const auto& id : ids) m[id] = g.Of(id);
         m[ID(99)] = {};
         return m;
       },
       "object traversal visitor did not return the complete batch"},
      {"missing id",
       [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
         ReferenceMap m;
         m[ids[0]] = g.Of(ids[0]);
         return m;
       },
       "object traversal visitor did not return the complete batch"},
      {"substituted id",
       [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
         ReferenceMap m;
         m[ids[0]] = g.Of(ids[0]);
         m[ID(99)] = {};
         return m;
       },
       "object traversal visitor omitted an object"},
      {"too many references",
       [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
         ReferenceMap m;
         for (const auto& id : ids) m[id] = g.Of(id);
         m[ids[1]] = std::vector<std::string>(100001, ID(50));
         return m;
       },
       "object references exceed per-object limit"},
      {"invalid reference after valid ones",
       [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
         ReferenceMap m;
         for (const auto& id : ids) m[id] = g.Of(id);
         m[ids[1]] = {ID(7), "not an id"};
         return m;
       },
       "invalid object traversal reference"},
  };
  ObjectTraversal t = MustOpen(dir.path(), "cleanup-live", {ID(1)});
  ASSERT_TRUE(t.Step(kCtx, 1, g.Visitor()));  // 1 is processed; 2 and 3 pending
  for (const Case& c : cases) {
    auto p = t.StepBatch(kCtx, 2, c.visitor);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(Msg(p.error()), c.want) << c.name;
    EXPECT_EQ(Processed(kCtx, t), std::vector<std::string>{ID(1)}) << c.name;
    // The same batch is offered again, and nothing was enqueued.
    std::vector<std::vector<std::string>> seen;
    auto probe = t.StepBatch(kCtx, 2, [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
      seen.push_back(ids);
      return Failf("probe");
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], wantBatch) << c.name;
  }
  // 100000 references are allowed.
  auto p = t.StepBatch(kCtx, 2, [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
    ReferenceMap m;
    for (const auto& id : ids) m[id] = g.Of(id);
    m[ids[1]] = std::vector<std::string>(100000, ID(5));
    return m;
  });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (ObjectTraversalProgress{3, 5, false}));
}

TEST(TraversalStep, RefusesBadBatchesAndMissingVisitors) {
  testing::TempDir dir;
  ObjectTraversal t = MustOpen(dir.path(), "ns", {ID(1)});
  const Graph g;
  for (int batch : {0, -1, 1025}) {
    auto p = t.StepBatch(kCtx, batch, g.Batch());
    ASSERT_FALSE(p);
    EXPECT_EQ(Msg(p.error()), "invalid object traversal batch");
  }
  auto p = t.StepBatch(kCtx, 1, nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(Msg(p.error()), "invalid object traversal batch");
  p = t.Step(kCtx, 1, nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(Msg(p.error()), "object traversal visitor is required");
  EXPECT_TRUE(t.StepBatch(kCtx, 1024, g.Batch()));
}

TEST(TraversalStep, CancelledVisitorRollsBack) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  ObjectTraversal t = MustOpen(dir.path(), "ns", {ID(1)});
  auto [ctx, cancel] = WithCancel(kCtx);
  auto p = t.Step(ctx, 4, Typed([&, &cancel = cancel](const std::string& id) -> Result<std::vector<std::string>> {
                    cancel();
                    return g.Of(id);
                  }));
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsCancelled(p.error()));
  EXPECT_TRUE(Processed(kCtx, t).empty());
  EXPECT_TRUE(RunToEnd(kCtx, t, 4, g.Visitor()));
}

TEST(TraversalLifecycle, CloseKeepsFinishRemoves) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  std::string path;
  {
    ObjectTraversal t = MustOpen(dir.path(), "download/r", {ID(1)});
    path = t.path();
    ASSERT_TRUE(t.Step(kCtx, 2, g.Visitor()));  // 1
    ASSERT_TRUE(t.Step(kCtx, 2, g.Visitor()));  // 2 and 3
    auto fin = t.Finish(kCtx);
    ASSERT_FALSE(fin);
    EXPECT_EQ(Msg(fin.error()), "object traversal is not complete");
    EXPECT_FALSE(t.closed());
    ASSERT_TRUE(t.Close());
    EXPECT_TRUE(t.closed());
    EXPECT_TRUE(t.Close());  // a second Close does nothing
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // Resuming continues with what was pending.
  ObjectTraversal t = MustOpen(dir.path(), "download/r", {ID(1)});
  std::vector<std::string> visited;
  auto p = RunToEnd(kCtx, t, 1, g.Visitor(&visited));
  ASSERT_TRUE(p);
  EXPECT_EQ(visited, (std::vector<std::string>{ID(4), ID(5), ID(6)}));
  EXPECT_EQ(*p, (ObjectTraversalProgress{6, 6, true}));
  ASSERT_TRUE(t.Finish(kCtx));
  EXPECT_TRUE(t.closed());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  EXPECT_TRUE(t.Close());
  // The lock was given back.
  EXPECT_TRUE(openTraversalAt(kCtx, dir.path(), "download/r", std::vector<std::string>{ID(1)}, true));
}

// Finish closes the journal without copying its log into the database, so the log of the finished walk lies on disk
// until the removals reach it. A removal cut short after the database (a crash between the two) must not let the
// next open of the same journal replay that log and find the old walk complete (SQLite drops a log found beside a
// missing or empty database).
TEST(TraversalLifecycle, LogLeftByAnInterruptedFinishIsNotReplayed) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  const std::string saved = dir.Path("saved-wal");
  std::string path;
  {
    ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
    path = t.path();
    auto p = RunToEnd(kCtx, t, 2, g.Visitor());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Done);
    ASSERT_TRUE(t.Finish(kCtx));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;

  // The same walk again, stopped where an interrupted Finish would stop: log and index kept, database removed.
  {
    ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
    ASSERT_TRUE(RunToEnd(kCtx, t, 2, g.Visitor()));
    ASSERT_TRUE(t.db().SkipCheckpointOnClose());
    ASSERT_TRUE(t.Close());
  }
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  ASSERT_TRUE(std::filesystem::remove(path));

  ObjectTraversal t = MustOpen(dir.path(), "gc-stream", {ID(1)});
  auto p = t.StepBatch(kCtx, 8, g.Batch());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (ObjectTraversalProgress{1, 3, false}));  // a fresh walk: the root, then its two references
}

TEST(TraversalLifecycle, DestroyingAnOpenTraversalClosesIt) {
  testing::TempDir dir;
  { ObjectTraversal t = MustOpen(dir.path(), "ns", {ID(1)}); }
  ObjectTraversal moved;
  {
    ObjectTraversal t = MustOpen(dir.path(), "ns", {ID(1)});
    moved = std::move(t);
    EXPECT_TRUE(t.closed());
  }
  EXPECT_FALSE(moved.closed());
  EXPECT_TRUE(moved.Step(kCtx, 1, Graph().Visitor()));
}

// A child process opens the journal and is killed inside its visitor, after the visitor's work and before the
// commit. Reopening offers the same batch again.
TEST(TraversalLifecycle, KillBeforeCommitOffersTheBatchAgain) {
  testing::TempDir dir;
  const Graph g = Diamonds();
  {
    ObjectTraversal t = MustOpen(dir.path(), "upload/r/b", {ID(1)});
    ASSERT_TRUE(t.Step(kCtx, 1, g.Visitor()));
    ASSERT_TRUE(t.Close());
  }
  const std::string marker = dir.Path("visited");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto t = openTraversalAt(Context::Background(), dir.path(), "upload/r/b", std::vector<std::string>{ID(1)}, true);
    if (!t) ::_exit(3);
    (void)t->StepBatch(Context::Background(), 8, [&](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
      std::ofstream(marker) << ids.size();
      ::kill(::getpid(), SIGKILL);
      ::pause();
      return ReferenceMap{};
    });
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(marker));

  ObjectTraversal t = MustOpen(dir.path(), "upload/r/b", {ID(1)});
  std::vector<std::vector<std::string>> batches;
  auto p = t.StepBatch(kCtx, 8, g.Batch(&batches));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{ID(2), ID(3)}));
  EXPECT_EQ(*p, (ObjectTraversalProgress{3, 5, false}));
}

}  // namespace traversal_test
}  // namespace quillomar::traversal
