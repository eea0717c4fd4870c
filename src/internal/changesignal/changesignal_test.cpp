#include "internal/changesignal/changesignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillomar::changesignal {
namespace {

using namespace std::chrono_literals;

TEST(SetTest, OneNotifyWakesEveryWaiterOfThatRoundOnly) {
  Set set;
  Signal a = set.Changed("k");
  Signal b = set.Changed("k");
  Signal other = set.Changed("other");
  std::thread waiter([&] { EXPECT_TRUE(a.Wait(Context::Background())); });
  set.Notify("k");
  waiter.join();
  EXPECT_TRUE(b.Fired());
  EXPECT_FALSE(other.Fired());

  Signal next = set.Changed("k");
  EXPECT_FALSE(next.Fired());
  set.Notify("k");
  EXPECT_TRUE(next.Fired());
}

TEST(SetTest, NotifyWithoutWaiterIsNotRemembered) {
  Set set;
  set.Notify("k");
  EXPECT_FALSE(set.Changed("k").Fired());
  EXPECT_FALSE(set.Changed("k").WaitFor(10ms));
}

TEST(SetTest, WaitEndsWhenContextIsCancelled) {
  Set set;
  Signal s = set.Changed("k");
  auto pair = WithCancel(Context::Background());
  std::thread canceller([&] { pair.second(); });
  EXPECT_FALSE(s.Wait(pair.first));
  canceller.join();
}

}  // namespace
}  // namespace quillomar::changesignal
