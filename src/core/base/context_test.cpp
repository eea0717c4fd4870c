#include "core/base/context.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillomar {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  const ContextKey<std::string> key;
  const Context valued = key.With(child, "owner-1");
  EXPECT_FALSE(valued.Err().has_value());
  cancel(Error("shutting down"));
  ASSERT_TRUE(valued.Err().has_value());
  EXPECT_TRUE(IsCancelled(*valued.Err()));
  EXPECT_EQ(valued.Cause()->Message(), "shutting down");
  EXPECT_EQ(*key.Get(valued), "owner-1");
  EXPECT_EQ(key.Get(parent), nullptr);
  cancelChild();  // later cancels change nothing
  EXPECT_EQ(child.Cause()->Message(), "shutting down");
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineFiresCallbacksAndWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, DeadlinesFireInAForkedChild) {
  // Start the parent's timer thread first: the child must not depend on a thread it did not inherit.
  auto [warm, cancelWarm] = WithTimeout(Context::Background(), 1ms);
  warm.WaitFor(5s);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    std::atomic<bool> fired{false};
    auto reg = ctx.OnCancel([&] { fired = true; });
    for (int i = 0; i < 2000 && !fired; ++i) usleep(1000);
    _exit(fired ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ContextTest, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  auto reg = ctx.OnCancel([&] { ++runs; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_EQ(runs, 0);
  auto late = ctx.OnCancel([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, CancelWakesWaiterOnOtherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(30s));
  t.join();
}

}  // namespace
}  // namespace quillomar
