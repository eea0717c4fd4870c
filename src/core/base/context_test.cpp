#include "core/base/context.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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

// A timeout that ends early, or whose context is dropped, leaves the timer's queue at once: a burst of cancelled
// timeouts must not hold memory until their deadlines, long after.
TEST(ContextTest, EndedTimeoutsLeaveTheTimerQueue) {
  auto [keep, cancelKeep] = WithTimeout(Context::Background(), 1h);  // starts the timer
  const size_t before = DeadlineTimerQueueSizeForTesting();
  for (int i = 0; i < 200000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    if (i % 2 == 0) cancel();  // the other half is only dropped
  }
  EXPECT_EQ(DeadlineTimerQueueSizeForTesting(), before);

  // Ended through a parent; and a child whose own deadline is later than its parent's adds no entry.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> children;
  for (int i = 0; i < 1000; ++i) children.push_back(WithTimeout(parent, 120s));
  EXPECT_EQ(DeadlineTimerQueueSizeForTesting(), before + 1000);
  auto [later, cancelLater] = WithTimeout(children.front().first, 1h);
  EXPECT_EQ(DeadlineTimerQueueSizeForTesting(), before + 1000);
  cancelParent();
  EXPECT_EQ(DeadlineTimerQueueSizeForTesting(), before);
  EXPECT_TRUE(IsCancelled(*later.Err()));

  // A deadline that fires leaves the queue too, and the kept one is still there.
  {
    auto [soon, stop] = WithTimeout(Context::Background(), 1ms);
    EXPECT_TRUE(soon.WaitFor(10s));
  }
  EXPECT_EQ(DeadlineTimerQueueSizeForTesting(), before);
  EXPECT_FALSE(keep.Done());
}

TEST(ContextTest, WaitOnAContextThatCannotEndFails) {
  const ContextKey<int> key;
  for (const Context& never : {Context::Background(), key.With(Context::Background(), 1)}) {
    auto st = never.Wait();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNeverDone()));
    EXPECT_EQ(st.error().Message(), "wait on a context that can never be done");
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.Wait());
  EXPECT_TRUE(IsCancelled(*ctx.Err()));
  canceller.join();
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
