// A writer killed at any point of a put or a batch leaves only complete, verifiable loose files and temporary
// ".tmp-" files behind, and the next run over the same objects succeeds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/store_testing.h"

namespace quillomar::objects {
namespace store_crash_test {

using store_testing::Content;
using store_testing::StoreEnv;

constexpr uint64_t kObjects = 48;

std::string Payload(uint64_t k) { return Content(k, 1000 + (k * 7919) % 150000, k % 3 == 0); }

// Puts every object once, in an order given by the seed: some one by one, some in batches that flush at the end.
// Returns false at the first failure.
bool Workload(const ObjectStore& store, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> order(kObjects);
  for (uint64_t k = 0; k < kObjects; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size();) {
    if (rng() % 2 == 0) {
      const uint64_t k = order[i++];
      if (!store.PutWithCompression(Context::Background(), "blob", Payload(k),
                                    k % 2 ? CompressionAuto : CompressionNone)) {
        return false;
      }
      continue;
    }
    auto batch = newDurabilityBatch();
    const ObjectStore batched = store.inDurabilityBatch(batch);
    for (size_t n = 0; n < 6 && i < order.size(); ++n) {
      const uint64_t k = order[i++];
      if (!batched.PutWithCompression(Context::Background(), "blob", Payload(k), CompressionAuto)) {
        batch->release();
        return false;
      }
    }
    const bool flushed = static_cast<bool>(batch->flush());
    batch->release();
    if (!flushed) return false;
  }
  return true;
}

// Every entry under the objects root: fan-out directories holding verifiable objects named by their ids, or
// temporary files.
void ExpectOnlyVerifiableObjects(const StoreEnv& env, size_t& temps) {
  for (const auto& fan : std::filesystem::directory_iterator(env.root())) {
    const std::string fanName = fan.path().filename().string();
    ASSERT_TRUE(fan.is_directory()) << fanName;
    ASSERT_EQ(fanName.size(), 2u) << fanName;
    for (const auto& e : std::filesystem::directory_iterator(fan.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".tmp-", 0) == 0) {
        ++temps;
        continue;
      }
      ASSERT_TRUE(ValidObjectID(name)) << name;
      ASSERT_EQ(name.substr(0, 2), fanName);
      auto got = env.store().Get(Context::Background(), IdOf(name));
      ASSERT_TRUE(got) << name << ": " << got.error().Message();
    }
  }
}

TEST(ObjectStoreCrashTest, KilledWritersLeaveOnlyVerifiableObjects) {
  StoreEnv env;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kKills = 36;
  size_t temps = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint64_t round = 0;; ++round) Workload(env.store(), static_cast<uint64_t>(kill) * 1000 + round);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ExpectOnlyVerifiableObjects(env, temps);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // A full run after all the kills succeeds, in a child process as the killed writers were, and again here.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(Workload(env.store(), 424242) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Workload(env.store(), 4242));
  for (uint64_t k = 0; k < kObjects; ++k) {
    auto got = env.store().Get(Context::Background(), objectIdOf("blob", Payload(k)));
    ASSERT_TRUE(got) << k << ": " << got.error().Message();
    EXPECT_EQ(got->payload, Payload(k));
  }
  temps = 0;
  ExpectOnlyVerifiableObjects(env, temps);
  std::cout << "temporary files left by " << kKills << " kills: " << temps << "\n";
}

}  // namespace store_crash_test
}  // namespace quillomar::objects
