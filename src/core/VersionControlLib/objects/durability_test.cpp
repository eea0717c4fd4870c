#include "core/VersionControlLib/objects/durability.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "platform/fs.h"

namespace quillomar::objects {
namespace durability_test {

using store_testing::Content;
using store_testing::StoreEnv;

// Counts what the batch does with each file; optionally fails or holds up flushes.
struct Tally {
  explicit Tally(size_t n) : syncs(n), closes(n) {}
  std::vector<std::atomic<int>> syncs;
  std::vector<std::atomic<int>> closes;
  std::function<Status(size_t)> onSync;  // runs inside Sync; its failure is the flush's
  int totalSyncs() const {
    int n = 0;
    for (const auto& s : syncs) n += s.load();
    return n;
  }
};

class fakeFile final : public objectWriteFile {
 public:
  fakeFile(Tally& tally, size_t index) : tally_(tally), index_(index) {}
  Status Write(std::string_view) override { return Ok(); }
  Result<size_t> ReadAt(std::span<char>, int64_t) override { return size_t{0}; }
  Status Sync() override {
    tally_.syncs[index_].fetch_add(1);
    return tally_.onSync ? tally_.onSync(index_) : Ok();
  }
  Status Close() override {
    tally_.closes[index_].fetch_add(1);
    return Ok();
  }

 private:
  Tally& tally_;
  size_t index_;
};

std::unique_ptr<objectWriteFile> Fake(Tally& t, size_t i) { return std::make_unique<fakeFile>(t, i); }

// Directory flushes through the batch's barrier hook.
struct BarrierLog {
  std::mutex mu;
  std::vector<std::string> dirs;
  std::set<std::string> missing;  // reported as removed
  std::set<std::string> failing;  // fail with another error
  storagefile::DirectoryFlush Hook() {
    return [this](std::string_view dir) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      dirs.emplace_back(dir);
      if (missing.count(std::string(dir))) return Fail(PathErrno("open", dir, ENOENT));
      if (failing.count(std::string(dir))) return Fail(PathErrno("sync", dir, EIO));
      return Ok();
    };
  }
  std::multiset<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return {dirs.begin(), dirs.end()};
  }
};

// File flushes seen by the flush layer, by file identity.
std::mutex flushedMu;
std::multiset<std::pair<uint64_t, uint64_t>> flushedFiles;
void RecordFlush(const platform::File& file, bool) {
  auto info = file.Stat();
  if (!info || info->IsDir()) return;
  std::lock_guard<std::mutex> lock(flushedMu);
  flushedFiles.insert({info->id.device, info->id.inode});
}
size_t FlushesOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::lock_guard<std::mutex> lock(flushedMu);
  return flushedFiles.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(flushedMu);
    flushedFiles.clear();
  }
  void TearDown() override { storagefile::SetFileFlushObserver(nullptr); }
};

TEST_F(DurabilityTest, TheLastPendingObjectWithinTheBudgetFlushesThemAll) {
  Tally t(deferredObjectCap);
  auto b = newDurabilityBatch();
  for (size_t i = 0; i + 1 < deferredObjectCap; ++i) ASSERT_TRUE(b->deferObject(Fake(t, i)).second);
  EXPECT_EQ(t.totalSyncs(), 0);
  EXPECT_EQ(b->pendingForTesting(), deferredObjectCap - 1);

  auto [last, st] = b->deferObject(Fake(t, deferredObjectCap - 1));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b->pendingForTesting(), 0u);
  for (size_t i = 0; i < deferredObjectCap; ++i) {
    ASSERT_EQ(t.syncs[i].load(), 1) << i;
    ASSERT_EQ(t.closes[i].load(), 1) << i;
  }
  // Already flushed: withdrawing it changes nothing.
  b->abandon(last);
  EXPECT_EQ(t.closes[deferredObjectCap - 1].load(), 1);
  b->release();
}

TEST_F(DurabilityTest, ThirtyThreeObjectsAreFlushedByThirtyTwoWorkersEachOnce) {
  constexpr size_t kObjects = 33;
  Tally t(kObjects);
  // Each flush waits until 32 flushes are under way at once, so the test shows 32 parallel workers. The wait is
  // bounded so that fewer workers fail the test instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  bool reached = false;
  t.onSync = [&](size_t) -> Status {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++inFlight);
    if (inFlight >= static_cast<int>(deferredObjectWorkers)) reached = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return reached; });
    --inFlight;
    return Ok();
  };
  auto b = newDurabilityBatch();
  for (size_t i = 0; i < kObjects; ++i) ASSERT_TRUE(b->deferObject(Fake(t, i)).second);
  ASSERT_TRUE(b->flush());
  EXPECT_EQ(b->lastObjectWorkersForTesting(), deferredObjectWorkers);
  EXPECT_EQ(most, static_cast<int>(deferredObjectWorkers));
  for (size_t i = 0; i < kObjects; ++i) {
    EXPECT_EQ(t.syncs[i].load(), 1) << i;
    EXPECT_EQ(t.closes[i].load(), 1) << i;
  }
  // An empty batch flushes at once without workers.
  auto empty = newDurabilityBatch();
  EXPECT_TRUE(empty->flush());
  EXPECT_EQ(empty->lastObjectWorkersForTesting(), 0u);
  b->release();
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Groups flushed one after another reuse the batch's workers instead of adding 31 threads each, and release ends
// them all.
TEST_F(DurabilityTest, GroupsReuseTheBatchWorkersAndReleaseEndsThem) {
  const size_t before = ThreadsOfThisProcess();
  constexpr size_t kGroups = 6;
  Tally t(kGroups * deferredObjectCap);
  auto b = newDurabilityBatch();
  size_t most = 0;
  for (size_t i = 0; i < kGroups * deferredObjectCap; ++i) {
    ASSERT_TRUE(b->deferObject(Fake(t, i)).second);
    most = std::max(most, ThreadsOfThisProcess());
  }
  EXPECT_EQ(t.totalSyncs(), static_cast<int>(kGroups * deferredObjectCap));
  EXPECT_LE(most, before + deferredObjectWorkers - 1);
  b->release();
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

TEST_F(DurabilityTest, AFailedObjectFlushIsSticky) {
  StoreEnv env;
  const ObjectStore& plain = env.store();
  auto goodID = plain.Put(Context::Background(), "blob", "flushed fine");
  auto badID = plain.Put(Context::Background(), "blob", "flush fails");
  ASSERT_TRUE(goodID && badID);

  Tally t(5);
  t.onSync = [](size_t i) -> Status {
    if (i == 1) return Fail(Error("injected flush failure"));
    return Ok();
  };
  BarrierLog barrier;
  auto b = newDurabilityBatch(barrier.Hook());
  auto [good, s0] = b->deferObject(Fake(t, 0));
  auto [bad, s1] = b->deferObject(Fake(t, 1));
  ASSERT_TRUE(s0 && s1);
  ASSERT_TRUE(b->publishing(good, plain.packs, *goodID));
  ASSERT_TRUE(b->publishing(bad, plain.packs, *badID));
  EXPECT_EQ(unflushedCount(plain.packs, *goodID), 1);
  EXPECT_EQ(unflushedCount(plain.packs, *badID), 1);
  ASSERT_TRUE(b->syncDirectory(env.root()));

  auto first = b->flush();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "injected flush failure");
  EXPECT_TRUE(barrier.Seen().empty());
  EXPECT_EQ(unflushedCount(plain.packs, *goodID), 0);
  EXPECT_EQ(unflushedCount(plain.packs, *badID), 1);

  // From now on every step returns the same failure; the caller withdraws what it holds.
  auto [later, s2] = b->deferObject(Fake(t, 2));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "injected flush failure");
  EXPECT_FALSE(b->publishing(later, plain.packs, *goodID));
  b->abandon(later);
  EXPECT_EQ(t.syncs[2].load(), 0);
  EXPECT_EQ(t.closes[2].load(), 1);
  EXPECT_FALSE(b->flush());
  EXPECT_TRUE(barrier.Seen().empty());
  EXPECT_EQ(b->directoriesForTesting().size(), 1u);

  // release closes what is still pending without flushing it.
  auto [pending, s3] = b->deferObject(Fake(t, 3));
  EXPECT_FALSE(s3);
  b->release();
  EXPECT_EQ(t.syncs[3].load(), 0);
  EXPECT_EQ(t.closes[3].load(), 1);

  // The failed object stays counted, and the next writer that reuses it flushes it from any store of the root.
  storagefile::SetFileFlushObserver(RecordFlush);
  auto reused = plain.PutTracked(Context::Background(), "blob", "flush fails");
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_FALSE(reused->second);
  EXPECT_EQ(FlushesOf(plain.path(*badID)), 1u);
  EXPECT_EQ(unflushedCount(plain.packs, *badID), 0);
}

// A writer that renames its files only after they are durable flushes the pending group on its own, leaving the
// directories for the commit point; a failed group flush stops it before any rename.
TEST_F(DurabilityTest, FlushObjectsFlushesThePendingFilesAndKeepsTheDirectories) {
  pack_testing::TempDir dir;
  const std::string d = dir.Sub("d");
  Tally t(3);
  t.onSync = [](size_t i) -> Status {
    if (i == 2) return Fail(Error("injected flush failure"));
    return Ok();
  };
  BarrierLog barrier;
  auto b = newDurabilityBatch(barrier.Hook());
  ASSERT_TRUE(b->deferObject(Fake(t, 0)).second);
  ASSERT_TRUE(b->deferObject(Fake(t, 1)).second);
  ASSERT_TRUE(b->syncDirectory(d));
  ASSERT_TRUE(b->flushObjects());
  EXPECT_EQ(b->pendingForTesting(), 0u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.syncs[i].load(), 1) << i;
    EXPECT_EQ(t.closes[i].load(), 1) << i;
  }
  EXPECT_TRUE(barrier.Seen().empty());
  EXPECT_EQ(b->directoriesForTesting().size(), 1u);
  EXPECT_TRUE(b->flushObjects());  // nothing pending

  ASSERT_TRUE(b->deferObject(Fake(t, 2)).second);
  auto failed = b->flushObjects();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "injected flush failure");
  EXPECT_FALSE(b->flush());
  EXPECT_TRUE(barrier.Seen().empty());
  b->release();
}

TEST_F(DurabilityTest, EveryRecordedDirectoryIsFlushedOnce) {
  pack_testing::TempDir dir;
  const std::string a = dir.Sub("a"), bdir = dir.Sub("b"), r = dir.Sub("r"), gone = dir.Sub("gone");
  BarrierLog barrier;
  auto b = newDurabilityBatch(barrier.Hook());
  b->deferDirectory(a, a);
  b->deferDirectory(bdir, r);
  b->deferDirectory(r, r);
  b->deferDirectory(gone, r);
  barrier.missing.insert(gone);
  barrier.failing.insert(a);

  // A failure keeps every directory for the next flush.
  EXPECT_FALSE(b->flush());
  EXPECT_EQ(b->directoriesForTesting().size(), 4u);
  barrier.failing.clear();
  barrier.dirs.clear();

  ASSERT_TRUE(b->flush());
  // Linux: a directory's new entries are durable only through its own flush, so covered directories get one too.
  EXPECT_EQ(barrier.Seen(), (std::multiset<std::string>{a, bdir, gone, r}));
  EXPECT_TRUE(b->directoriesForTesting().empty());

  // The absent batch flushes at once.
  std::filesystem::create_directories(a);
  EXPECT_TRUE(syncDirectory(nullptr, a));
  release(nullptr);
}

TEST_F(DurabilityTest, RegistryCountsPublishersUntilEachHasFlushed) {
  StoreEnv env;
  auto packs = env.store().packs;
  const ObjectId id = objectIdOf("blob", "twice");
  Tally t(3);
  auto b1 = newDurabilityBatch();
  auto b2 = newDurabilityBatch();
  auto [o1, s1] = b1->deferObject(Fake(t, 0));
  auto [o2, s2] = b2->deferObject(Fake(t, 1));
  ASSERT_TRUE(b1->publishing(o1, packs, id));
  ASSERT_TRUE(b2->publishing(o2, packs, id));
  EXPECT_EQ(unflushedCount(packs, id), 2);
  EXPECT_TRUE(b1->holds(packs, id));
  ASSERT_TRUE(b1->flush());
  EXPECT_FALSE(b1->holds(packs, id));
  EXPECT_EQ(unflushedCount(packs, id), 1);
  ASSERT_TRUE(b2->flush());
  EXPECT_EQ(unflushedCount(packs, id), 0);

  // Withdrawn before publication: the file is closed and the registry untouched.
  auto b3 = newDurabilityBatch();
  auto [o3, s3] = b3->deferObject(Fake(t, 2));
  b3->abandon(o3);
  EXPECT_EQ(t.closes[2].load(), 1);
  EXPECT_EQ(t.syncs[2].load(), 0);
  EXPECT_EQ(unflushedCount(packs, id), 0);
  // A publication that lost its race is taken back.
  auto [o4, s4] = b3->deferObject(Fake(t, 2));
  ASSERT_TRUE(b3->publishing(o4, packs, id));
  EXPECT_EQ(unflushedCount(packs, id), 1);
  b3->abandon(o4);
  EXPECT_EQ(unflushedCount(packs, id), 0);
  for (auto& b : {b1, b2, b3}) b->release();
}

// Threads writing under one batch: while one thread's full group is being flushed, the others go on deferring and
// publishing; an object of that group can be neither abandoned nor flushed twice, and a publication that lands while
// its group is in flight is still taken back from the registry once the group is flushed.
TEST_F(DurabilityTest, OtherWritersGoOnWhileAGroupIsFlushed) {
  StoreEnv env;
  auto packs = env.store().packs;
  constexpr size_t kOthers = 10;
  Tally t(deferredObjectCap + kOthers);
  std::mutex mu;
  std::condition_variable cv;
  bool flushing = false, open = false, stuck = false;
  t.onSync = [&](size_t i) -> Status {
    if (i >= deferredObjectCap) return Ok();
    std::unique_lock<std::mutex> lock(mu);
    flushing = true;
    cv.notify_all();
    // Bounded, so that a batch that stops the other writers fails the test instead of hanging it.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; })) stuck = true;
    return Ok();
  };
  auto b = newDurabilityBatch();
  std::vector<std::shared_ptr<deferredObject>> group;
  for (size_t i = 0; i + 1 < deferredObjectCap; ++i) {
    auto [o, st] = b->deferObject(Fake(t, i));
    ASSERT_TRUE(st);
    group.push_back(o);
  }
  const ObjectId lateID = objectIdOf("blob", "published while its group is flushed");
  Status full = Ok();
  std::thread filler([&] {
    auto [o, st] = b->deferObject(Fake(t, deferredObjectCap - 1));
    full = st;
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return flushing; }));
  }
  // The group is in flight: others defer, publish and abandon their own objects meanwhile.
  size_t deferred = 0;
  for (size_t i = deferredObjectCap; i < deferredObjectCap + kOthers; ++i) {
    auto [o, st] = b->deferObject(Fake(t, i));
    EXPECT_TRUE(st);
    deferred += st ? 1 : 0;
  }
  ASSERT_TRUE(b->publishing(group[0], packs, lateID));
  EXPECT_EQ(unflushedCount(packs, lateID), 1);
  b->abandon(group[1]);
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  filler.join();
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_FALSE(stuck) << "the other writers waited for the group's flush";
  EXPECT_EQ(deferred, kOthers);
  EXPECT_EQ(b->pendingForTesting(), kOthers);
  EXPECT_EQ(unflushedCount(packs, lateID), 0);
  ASSERT_TRUE(b->flush());
  for (size_t i = 0; i < deferredObjectCap + kOthers; ++i) {
    EXPECT_EQ(t.syncs[i].load(), 1) << i;
    EXPECT_EQ(t.closes[i].load(), 1) << i;
  }
  b->release();
}

// Many threads storing real objects under one batch: every object is durable and readable after the flush, and the
// registry holds none of them.
TEST_F(DurabilityTest, ConcurrentWritersOfOneBatchAreDurableAtTheFlush) {
  StoreEnv env;
  storagefile::SetFileFlushObserver(RecordFlush);
  auto b = newDurabilityBatch();
  const ObjectStore s = env.store().inDurabilityBatch(b);
  constexpr size_t kThreads = 6, kEach = 90;
  std::vector<std::vector<std::pair<ObjectId, std::string>>> stored(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (size_t w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i = 0; i < kEach; ++i) {
        // Every tenth payload is shared by all threads: the same object put by several writers at once.
        std::string payload = i % 10 == 0 ? "shared " + std::to_string(i) : Content(w * 1000 + i, 200);
        auto id = s.Put(Context::Background(), "blob", payload);
        if (!id) {
          failures[w] = id.error().Message();
          return;
        }
        stored[w].emplace_back(*id, std::move(payload));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");
  ASSERT_TRUE(b->flush());
  b->release();
  for (const auto& list : stored) {
    for (const auto& [id, payload] : list) {
      EXPECT_GE(FlushesOf(s.path(id)), 1u) << id.Hex();
      EXPECT_EQ(unflushedCount(s.packs, id), 0) << id.Hex();
      auto got = env.store().Get(Context::Background(), id);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->payload, payload);
    }
  }
}

TEST_F(DurabilityTest, BatchedPutsAreDurableWhenFlushReturns) {
  StoreEnv env;
  storagefile::SetFileFlushObserver(RecordFlush);
  BarrierLog barrier;
  auto b = newDurabilityBatch(barrier.Hook());
  const ObjectStore s = env.store().inDurabilityBatch(b);

  std::vector<ObjectId> ids;
  for (uint64_t i = 0; i < 40; ++i) {
    auto r = s.PutTrackedWithCompression(Context::Background(), "blob", Content(i, 3000, i % 2 == 0), CompressionAuto);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->second);
    ids.push_back(r->first);
  }
  // Nothing flushed one by one: files wait open for the commit point, directories are only recorded.
  for (const auto& id : ids) EXPECT_EQ(FlushesOf(s.path(id)), 0u);
  EXPECT_TRUE(barrier.Seen().empty());
  EXPECT_EQ(b->pendingForTesting(), ids.size());
  EXPECT_EQ(unflushedCount(s.packs, ids[0]), 1);

  // A reuse inside the same batch does not flush early: the batch holds the object.
  auto inside = s.PutTrackedWithCompression(Context::Background(), "blob", Content(0, 3000, true), CompressionAuto);
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->second);
  EXPECT_EQ(FlushesOf(s.path(ids[0])), 0u);

  ASSERT_TRUE(b->flush());
  std::set<std::string> wantDirs{env.root()};
  for (const auto& id : ids) {
    EXPECT_EQ(FlushesOf(s.path(id)), 1u) << id.Hex();
    wantDirs.insert(s.fanoutDir(id));
    EXPECT_EQ(unflushedCount(s.packs, id), 0);
  }
  const auto seen = barrier.Seen();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), wantDirs);
  EXPECT_EQ(seen.size(), wantDirs.size()) << "each directory once";
  b->release();
}

TEST_F(DurabilityTest, ReuseFlushesAnObjectAnotherBatchLeftUnflushed) {
  StoreEnv env;
  storagefile::SetFileFlushObserver(RecordFlush);
  auto b = newDurabilityBatch();
  const ObjectStore batched = env.store().inDurabilityBatch(b);
  auto id = batched.Put(Context::Background(), "blob", "shared");
  ASSERT_TRUE(id);
  EXPECT_EQ(FlushesOf(batched.path(*id)), 0u);
  // The batch's own store leaves it to the batch.
  ASSERT_TRUE(batched.syncIfUnflushed(*id));
  EXPECT_EQ(FlushesOf(batched.path(*id)), 0u);
  // Another store flushes it before reporting it present.
  auto reused = env.store().PutTracked(Context::Background(), "blob", "shared");
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->second);
  EXPECT_EQ(FlushesOf(batched.path(*id)), 1u);
  EXPECT_EQ(unflushedCount(env.store().packs, *id), 0);
  b->release();
}

// The registry of unflushed files lives in one process. A second process that reuses an object which the first
// published from a batch and has not flushed must flush it itself before it reports the object stored: at once for a
// plain put, with its own batch's objects under a batch.
TEST_F(DurabilityTest, ReuseFlushesAnObjectAnotherProcessLeftUnflushed) {
  StoreEnv env;
  int down[2];
  ASSERT_EQ(::pipe(down), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Forked before the parent's puts: this process's registry knows nothing of them.
    char go = 0;
    if (::read(down[0], &go, 1) != 1) ::_exit(2);
    storagefile::SetFileFlushObserver(RecordFlush);
    const ObjectId plain = objectIdOf("blob", "plain reuse");
    auto reused = env.store().PutTracked(Context::Background(), "blob", "plain reuse");
    if (!reused || reused->second) ::_exit(3);
    if (FlushesOf(env.store().path(plain)) != 1) ::_exit(4);

    const ObjectId batched = objectIdOf("blob", "batched reuse");
    auto b = newDurabilityBatch();
    auto inBatch = env.store().inDurabilityBatch(b).PutTracked(Context::Background(), "blob", "batched reuse");
    if (!inBatch || inBatch->second) ::_exit(5);
    if (!b->flush()) ::_exit(6);
    b->release();
    if (FlushesOf(env.store().path(batched)) != 1) ::_exit(7);
    ::_exit(0);
  }
  auto b = newDurabilityBatch();
  const ObjectStore s = env.store().inDurabilityBatch(b);
  ASSERT_TRUE(s.Put(Context::Background(), "blob", "plain reuse"));
  ASSERT_TRUE(s.Put(Context::Background(), "blob", "batched reuse"));
  ASSERT_EQ(::write(down[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-2: setup; 3-4: plain reuse; 5-7: reuse under a batch";
  b->release();
  ::close(down[0]);
  ::close(down[1]);
}

TEST_F(DurabilityTest, RetainRecordsWhereAnObjectLies) {
  StoreEnv env;
  auto packed = pack_testing::BuildPack({pack_testing::ObjectFrame("blob", "packed")});
  pack_testing::WritePack(env.root(), packed);
  auto loose = env.store().Put(Context::Background(), "blob", "loose");
  ASSERT_TRUE(loose);

  auto other = newDurabilityBatch();
  auto unflushed = env.store().inDurabilityBatch(other).Put(Context::Background(), "blob", "unflushed");
  ASSERT_TRUE(unflushed);
  ASSERT_EQ(unflushedCount(env.store().packs, *unflushed), 1);

  auto b = newDurabilityBatch();
  ObjectEnvelopeBatch batch{env.store().inDurabilityBatch(b), b};
  EXPECT_EQ(ParseObjectIdToRead("abc").error().Message(), "invalid object hash");
  ASSERT_TRUE(batch.Retain(objectIdOf("blob", "absent")));
  EXPECT_TRUE(b->directoriesForTesting().empty());

  ASSERT_TRUE(batch.Retain(IdOf(packed.frames[0].id)));
  ASSERT_TRUE(batch.Retain(*loose));
  ASSERT_TRUE(batch.Retain(*unflushed));
  const auto dirs = b->directoriesForTesting();
  EXPECT_EQ(dirs.at(env.root() + "/pack"), env.root());
  EXPECT_EQ(dirs.at(env.store().fanoutDir(*loose)), env.root());
  EXPECT_EQ(dirs.at(env.store().fanoutDir(*unflushed)), env.root());
  EXPECT_EQ(unflushedCount(env.store().packs, *unflushed), 0);
  b->release();
  other->release();
}

// Stores `n` new objects under one batch, flushes it, and reads every one back; the first failure's message, or "".
std::string StoreAndVerifyBatch(const ObjectStore& store, uint64_t seed, size_t n) {
  auto b = newDurabilityBatch();
  const ObjectStore s = store.inDurabilityBatch(b);
  std::vector<std::pair<ObjectId, std::string>> stored;
  std::string failure;
  for (size_t i = 0; i < n && failure.empty(); ++i) {
    std::string payload = "object " + std::to_string(seed) + "/" + std::to_string(i) + " " + Content(seed + i, 64);
    auto id = s.Put(Context::Background(), "blob", payload);
    if (!id) {
      failure = "put " + std::to_string(i) + ": " + id.error().Message();
    } else {
      stored.emplace_back(std::move(*id), std::move(payload));
    }
    if (b->pendingForTesting() > deferredObjectCap) failure = "more files open than the budget";
  }
  if (failure.empty()) {
    if (auto st = b->flush(); !st) failure = "flush: " + st.error().Message();
  }
  b->release();
  for (const auto& [id, payload] : stored) {
    if (!failure.empty()) break;
    auto got = store.Get(Context::Background(), id);
    if (!got || got->type != "blob" || got->payload != payload) failure = "verify " + id.Hex();
  }
  return failure;
}

// With a soft limit of 256 descriptors, one batch of 5,000 new objects and two concurrent batches of 2,000 each fit:
// a batch holds at most its budget of object files open, whatever its size.
TEST_F(DurabilityTest, LargeBatchesFitALowDescriptorLimit) {
  StoreEnv env;
  std::fflush(nullptr);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto fail = [&](const std::string& why) {
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(1);
    };
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit");
    lim.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit");
    if (auto err = StoreAndVerifyBatch(env.store(), 1, 5000); !err.empty()) fail("single batch: " + err);
    std::string errs[2];
    std::thread other([&] { errs[1] = StoreAndVerifyBatch(env.store(), 100000, 2000); });
    errs[0] = StoreAndVerifyBatch(env.store(), 200000, 2000);
    other.join();
    for (const auto& err : errs) {
      if (!err.empty()) fail("concurrent batches: " + err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string why;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
}

// ---- Large batches: one flush of the file system at the commit point ----

// The whole-file-system flush, replaced: counts its calls and fails while `fsFlushFails` is set.
std::atomic<int> fsFlushes{0};
std::atomic<bool> fsFlushFails{false};
Status CountFileSystemFlush(std::string_view) {
  fsFlushes.fetch_add(1);
  if (fsFlushFails.load()) return Fail(Error("injected file system flush failure"));
  return Ok();
}

class FileSystemFlushTest : public DurabilityTest {
 protected:
  static constexpr size_t kThreshold = 3;
  void SetUp() override {
    DurabilityTest::SetUp();
    fsFlushes = 0;
    fsFlushFails = false;
    storagefile::SetFileSystemFlushHook(CountFileSystemFlush);
    setFileSystemFlushThresholdForTesting(kThreshold);
  }
  void TearDown() override {
    setFileSystemFlushThresholdForTesting(defaultFileSystemFlushThreshold);
    storagefile::SetFileSystemFlushHook(nullptr);
    DurabilityTest::TearDown();
  }
};

// The first objects of a batch wait open for their own flush; the ones past the threshold are closed at once and
// count as unflushed until the one flush of the file system at the commit point, which also stands for the
// directory flushes. A failing file system flush leaves them counted as unflushed and fails the batch for good.
TEST_F(FileSystemFlushTest, ObjectsPastTheThresholdWaitForOneFlushOfTheirFileSystem) {
  struct testCase {
    const char* name;
    size_t objects;
    bool fail;
  };
  const testCase cases[] = {
      {"below the threshold", kThreshold, false},
      {"past the threshold", kThreshold + 5, false},
      {"file system flush fails", kThreshold + 5, true},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    StoreEnv env;
    {
      // Flushes are recorded by inode, and the previous case's inodes are free for reuse.
      std::lock_guard<std::mutex> lock(flushedMu);
      flushedFiles.clear();
    }
    fsFlushes = 0;
    fsFlushFails = tc.fail;
    storagefile::SetFileFlushObserver(RecordFlush);
    BarrierLog barrier;
    auto b = newDurabilityBatch(barrier.Hook());
    const ObjectStore s = env.store().inDurabilityBatch(b);
    std::vector<ObjectId> ids;
    for (uint64_t i = 0; i < tc.objects; ++i) {
      auto r = s.PutTracked(Context::Background(), "blob", Content(i, 2000, false));
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(r->second);
      ids.push_back(r->first);
    }
    const size_t past = tc.objects - std::min(tc.objects, kThreshold);
    EXPECT_EQ(b->pendingForTesting(), tc.objects - past);
    EXPECT_EQ(b->awaitingFileSystemFlushForTesting(), past);
    for (const auto& id : ids) {
      EXPECT_EQ(unflushedCount(s.packs, id), 1) << id.Hex();
      EXPECT_TRUE(b->holds(s.packs, id)) << id.Hex();
    }
    // A reuse inside the batch leaves the object to the batch's flush.
    auto inside = s.PutTracked(Context::Background(), "blob", Content(tc.objects - 1, 2000, false));
    ASSERT_TRUE(inside);
    EXPECT_FALSE(inside->second);
    EXPECT_EQ(FlushesOf(s.path(ids.back())), 0u);
    EXPECT_EQ(fsFlushes.load(), 0);

    Status st = b->flush();
    EXPECT_EQ(fsFlushes.load(), past > 0 ? 1 : 0);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Objects before the threshold are flushed on their own, the others only through the file system.
      EXPECT_EQ(FlushesOf(s.path(ids[i])), i < kThreshold ? 1u : 0u) << i;
      const bool durable = i < kThreshold || !tc.fail;
      EXPECT_EQ(unflushedCount(s.packs, ids[i]), durable ? 0 : 1) << i;
      EXPECT_FALSE(b->holds(s.packs, ids[i])) << i;
    }
    EXPECT_EQ(b->awaitingFileSystemFlushForTesting(), 0u);
    if (tc.fail) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "injected file system flush failure");
      EXPECT_TRUE(barrier.Seen().empty());
      // Sticky, as any flush failure: later objects and the next flush fail with it.
      auto again = b->flush();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "injected file system flush failure");
      auto later = s.PutTracked(Context::Background(), "blob", "after the failure");
      ASSERT_FALSE(later);
      b->release();
      // Another writer that reuses such an object flushes the file itself before reporting it stored.
      auto reused = env.store().PutTracked(Context::Background(), "blob", Content(ids.size() - 1, 2000, false));
      ASSERT_TRUE(reused) << reused.error().Message();
      EXPECT_FALSE(reused->second);
      EXPECT_EQ(FlushesOf(s.path(ids.back())), 1u);
      EXPECT_EQ(unflushedCount(s.packs, ids.back()), 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // The file system flush made every directory entry durable; without it each directory is flushed.
    if (past > 0) {
      EXPECT_TRUE(barrier.Seen().empty());
    } else {
      EXPECT_FALSE(barrier.Seen().empty());
    }
    EXPECT_TRUE(b->directoriesForTesting().empty());
    b->release();
    EXPECT_EQ(fsFlushes.load(), past > 0 ? 1 : 0) << "release has nothing left to flush";
    for (const auto& id : ids) {
      auto got = env.store().Get(Context::Background(), id);
      ASSERT_TRUE(got) << got.error().Message();
    }
  }
}

// An object file that only claims a device: the batch flushes its file system through the descriptor it took from
// the real file noted first.
class deviceFile final : public objectWriteFile {
 public:
  deviceFile(Tally& tally, size_t index, uint64_t device) : fake_(tally, index), device_(device) {}
  Status Write(std::string_view d) override { return fake_.Write(d); }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override { return fake_.ReadAt(out, offset); }
  Status Sync() override { return fake_.Sync(); }
  Status Close() override { return fake_.Close(); }
  std::optional<uint64_t> FileSystemDevice() const override { return device_; }

 private:
  fakeFile fake_;
  uint64_t device_;
};

// Objects waiting for the file system flush are closed when handed over, never flushed on their own, counted in the
// registry from their publication, and given back by abandon; release flushes what still waits.
TEST_F(FileSystemFlushTest, WaitingObjectsAreCountedUntilTheFlushAndAbandonGivesThemBack) {
  StoreEnv env;
  auto packs = env.store().packs;
  pack_testing::TempDir dir;
  auto real = platform::OpenFile(dir.Sub("probe"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(real) << real.error().Message();
  auto b = newDurabilityBatch();
  const std::optional<uint64_t> device = b->noteNewFile(*real);
  ASSERT_TRUE(device.has_value());

  const size_t n = kThreshold + 3;
  Tally t(n);
  std::vector<std::shared_ptr<deferredObject>> objects;
  for (size_t i = 0; i < n; ++i) {
    auto [o, st] = b->deferObject(std::make_unique<deviceFile>(t, i, *device));
    ASSERT_TRUE(st) << st.error().Message();
    objects.push_back(o);
  }
  for (size_t i = kThreshold; i < n; ++i) {
    EXPECT_EQ(t.closes[i].load(), 1) << i;
    EXPECT_TRUE(objects[i]->awaitsFileSystemFlush) << i;
  }
  const ObjectId kept = objectIdOf("blob", "kept"), lost = objectIdOf("blob", "lost race");
  ASSERT_TRUE(b->publishing(objects[kThreshold], packs, kept));
  ASSERT_TRUE(b->publishing(objects[kThreshold + 1], packs, lost));
  EXPECT_EQ(unflushedCount(packs, kept), 1);
  EXPECT_TRUE(b->holds(packs, lost));
  // The publication that lost its race is withdrawn: no longer counted, held or waiting.
  b->abandon(objects[kThreshold + 1]);
  EXPECT_EQ(unflushedCount(packs, lost), 0);
  EXPECT_FALSE(b->holds(packs, lost));
  EXPECT_EQ(b->awaitingFileSystemFlushForTesting(), 2u);
  EXPECT_EQ(t.closes[kThreshold + 1].load(), 1);

  b->release();
  EXPECT_EQ(fsFlushes.load(), 1);
  EXPECT_EQ(unflushedCount(packs, kept), 0);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(t.syncs[i].load(), i < kThreshold ? 1 : 0) << i;
    EXPECT_EQ(t.closes[i].load(), 1) << i;
  }
  (void)real->Close();
}

}  // namespace durability_test
}  // namespace quillomar::objects
