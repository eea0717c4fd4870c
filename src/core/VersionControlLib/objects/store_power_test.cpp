// Power loss at every flush and rename of the object store's puts and batches, replayed by the crash file system,
// and failures (EMFILE, ENOSPC, EIO) injected at every call: nothing that a durable ref or a put's success claims
// may be lost.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "testing/crashfs.h"

namespace quillomar::objects {
namespace store_power_test {

using store_testing::Content;
using store_testing::StoreEnv;

// What the workload has been told is durable, and the ref file it writes: the ids the ref names must survive too.
class Claims {
 public:
  explicit Claims(const StoreEnv& env) : env_(env), ref_(env.dir() + "/doc/ref") {}

  void Payload(const std::string& id, std::string payload) {
    std::lock_guard lock(mu_);
    payloads_[id] = std::move(payload);
  }
  void Durable(const std::string& id) {
    std::lock_guard lock(mu_);
    durable_.push_back(id);
  }
  // Writes the ref (atomically, flushed) naming the ids, one a line.
  Status WriteRef(const std::vector<std::string>& ids) const {
    std::string text;
    for (const auto& id : ids) text += id + "\n";
    return storagefile::writeAtomic(ref_, text, 0644);
  }

  // Loses power now: replays the durable state and checks it. Failures are collected for the test to report.
  void Check(quillomar::testing::CrashRecorder& fs, size_t boundary) {
    const std::string replay = env_.dir() + "-replay-" + std::to_string(boundary) + "-" + std::to_string(::gettid());
    fs.Replay(replay);
    std::vector<std::string> want;
    std::map<std::string, std::string> payloads;
    {
      std::lock_guard lock(mu_);
      want = durable_;
      payloads = payloads_;
    }
    std::ifstream ref(replay + "/doc/ref");
    for (std::string line; std::getline(ref, line);) {
      if (!line.empty()) want.push_back(line);
    }
    ObjectStore store;
    store.root = replay + env_.root().substr(env_.dir().size());
    store.packs = objectPacksFor(store.root);
    for (const auto& id : want) {
      auto got = store.Get(Context::Background(), IdOf(id));
      if (!got || got->payload != payloads[id]) {
        std::lock_guard lock(mu_);
        lost_.push_back("boundary " + std::to_string(boundary) + ": " + id + ": " +
                        (got ? std::string("other content") : got.error().Message()));
      }
    }
    releaseObjectPacks(store.packs);
    std::error_code ec;
    std::filesystem::remove_all(replay, ec);
  }

  std::vector<std::string> Lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  const StoreEnv& env_;
  const std::string ref_;
  std::mutex mu_;
  std::map<std::string, std::string> payloads_;
  std::vector<std::string> durable_;
  std::vector<std::string> lost_;
};

// The scripted workload: plain puts (new, compressed, reused), a batch larger than its descriptor budget with a
// reuse inside it, the ref written after the batch's flush, and an object that a batch has published but not flushed
// reused by a store that does not know it (as another process would be), then named by a ref before that batch
// flushes. Every step's failure is returned; `claims` learns what each success promised.
Status Workload(const StoreEnv& env, Claims& claims, size_t batchSize) {
  const ObjectStore& plain = env.store();
  const Context ctx = Context::Background();
  auto put = [&](const ObjectStore& s, std::string payload, ObjectCompression c, bool durable) -> Result<std::string> {
    const std::string id = objectDigest("blob", payload);
    claims.Payload(id, payload);
    auto r = s.PutWithCompression(ctx, "blob", payload, c);
    if (!r) return Fail(r.error());
    if (durable) claims.Durable(id);
    return r->Hex();
  };

  std::vector<std::string> named;
  for (int i = 0; i < 3; ++i) {
    auto id = put(plain, Content(i, 300, i == 1), i == 1 ? CompressionAuto : CompressionNone, true);
    if (!id) return Fail(id.error());
    named.push_back(*id);
  }
  QUILLOMAR_TRY(put(plain, Content(0, 300), CompressionNone, true));  // reuse

  auto batch = newDurabilityBatch();
  const ObjectStore batched = plain.inDurabilityBatch(batch);
  std::vector<std::string> ids;
  Status st = Ok();
  for (size_t i = 0; i < batchSize && st; ++i) {
    auto id = put(batched, Content(100 + i, 200), CompressionNone, false);
    if (!id) st = Fail(id.error());
    if (id) ids.push_back(*id);
  }
  if (st) {
    auto reused = put(batched, Content(2, 300), CompressionNone, false);
    if (!reused) st = Fail(reused.error());
  }
  if (st) st = batch->flush();
  batch->release();
  QUILLOMAR_TRY(st);
  for (const auto& id : ids) claims.Durable(id);
  named.insert(named.end(), ids.begin(), ids.end());
  QUILLOMAR_TRY(claims.WriteRef(named));

  auto other = newDurabilityBatch();
  auto unflushed = put(plain.inDurabilityBatch(other), "published, not flushed", CompressionNone, false);
  if (unflushed) {
    // Another process's registry knows nothing of it.
    markUnflushed(plain.packs, IdOf(*unflushed), -1);
    auto reused = put(plain, "published, not flushed", CompressionNone, true);
    if (!reused) unflushed = Fail(reused.error());
  }
  if (unflushed) {
    named.push_back(*unflushed);
    st = claims.WriteRef(named);
  }
  other->release();
  if (!unflushed) return Fail(unflushed.error());
  return st;
}

TEST(StorePowerLossTest, EveryFlushAndRenameBoundaryKeepsWhatWasClaimed) {
  StoreEnv env;
  Claims claims(env);
  size_t boundaries = 0;
  {
    quillomar::testing::CrashRecorder fs(env.dir());
    fs.onBoundary = [&](size_t b) { claims.Check(fs, b); };
    Status st = Workload(env, claims, deferredObjectCap + 10);
    ASSERT_TRUE(st) << st.error().Message();
    boundaries = fs.Boundaries();
  }
  EXPECT_GT(boundaries, 2 * deferredObjectCap) << "the workload's flushes and renames were not all seen";
  const auto lost = claims.Lost();
  EXPECT_TRUE(lost.empty()) << lost.size() << " losses, first: " << lost.front();
}

// A failure at any call of the workload ends it with an error that carries the system's cause, and loses nothing
// that was durable before: every claim made so far still reads back after a power loss. (A smaller batch than
// above, since the workload runs once per call.)
TEST(StorePowerLossTest, InjectedFailuresAtEveryCallLoseNothingDurable) {
  constexpr size_t kBatch = 6;
  size_t calls = 0;
  {
    StoreEnv env;
    Claims claims(env);
    quillomar::testing::CrashRecorder fs(env.dir());
    ASSERT_TRUE(Workload(env, claims, kBatch));
    calls = fs.Calls();
  }
  ASSERT_GT(calls, 50u);
  for (int err : {EIO, EMFILE, ENOSPC}) {
    for (size_t at = 0; at < calls; ++at) {
      StoreEnv env;
      Claims claims(env);
      quillomar::testing::CrashRecorder fs(env.dir());
      fs.FailCall(at, err);
      Status st = Workload(env, claims, kBatch);
      if (!fs.Failed()) continue;  // the run took another path and never reached that call
      if (!st) {
        EXPECT_NE(FindErrno(st.error()), 0) << "call " << at << ": " << st.error().Message();
        EXPECT_FALSE(st.error().Message().empty());
      }
      // What was claimed stays readable here and after a power loss.
      claims.Check(fs, at);
      const auto lost = claims.Lost();
      ASSERT_TRUE(lost.empty()) << "errno " << err << " at call " << at << ": " << lost.front();
    }
  }
}

}  // namespace store_power_test
}  // namespace quillomar::objects
