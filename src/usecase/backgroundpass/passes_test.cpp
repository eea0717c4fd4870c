#include "usecase/backgroundpass/passes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillomar::backgroundpass {
namespace {

using namespace std::chrono_literals;

// A pass that blocks until released, counting its runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++finished;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PassesTest, RequestsDuringASlowPassGiveOneRerunAndOtherKeysRunInParallel) {
  Passes passes;
  Gate gate;
  passes.Request("k", [&] { gate.Run(); });
  gate.WaitStarted(1);
  for (int i = 0; i < 5; ++i) passes.Request("k", [&] { gate.Run(); });
  EXPECT_TRUE(passes.Running("k"));

  std::atomic<bool> otherRan{false};
  std::mutex m;
  std::condition_variable cv;
  passes.Request("other", [&] {
    otherRan = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 10s, [&] { return otherRan.load(); });
  }
  EXPECT_TRUE(otherRan) << "another key waited for the slow pass";

  gate.Open();
  while (passes.Running("k")) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.finished, 2);
}

TEST(PassesTest, FoldedRequestsRunExactlyOnceMore) {
  Passes passes;
  Gate gate;
  std::atomic<int> runs{0};
  passes.Request("k", [&] {
    ++runs;
    gate.Run();
  });
  gate.WaitStarted(1);
  for (int i = 0; i < 5; ++i) passes.Request("k", [&] { ++runs; });
  gate.Open();
  while (passes.Running("k")) std::this_thread::sleep_for(1ms);
  // The rerun uses the pass of the first request: the task owns that pass.
  EXPECT_EQ(runs.load(), 2);
}

TEST(PassesTest, ShutdownWaitsForRunningPassAndRefusesNewRequests) {
  Passes passes;
  Gate gate;
  passes.Request("k", [&] { gate.Run(); });
  gate.WaitStarted(1);
  passes.Request("k", [&] { gate.Run(); });
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.Open();
  });
  passes.Shutdown();
  opener.join();
  EXPECT_EQ(gate.finished, 1) << "a requested rerun ran after shutdown";
  EXPECT_FALSE(passes.Running("k"));
  bool ran = false;
  passes.Request("k", [&] { ran = true; });
  EXPECT_FALSE(passes.Running("k"));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillomar::backgroundpass
