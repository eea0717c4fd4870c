#include "core/VersionControlLib/filelock/filelock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/proccounts.h"
#include "testing/tempdir.h"

namespace quillomar::filelock {
namespace filelock_test {

using namespace std::chrono_literals;

enum class Hold { kTry, kAcquire, kShared };

const char* HoldName(Hold h) {
  switch (h) {
    case Hold::kTry:
      return "Try";
    case Hold::kAcquire:
      return "Acquire";
    case Hold::kShared:
      return "AcquireShared";
  }
  return "?";
}

Result<ReleaseFunc> Take(Hold h, const std::string& path) {
  switch (h) {
    case Hold::kTry:
      return Try(path);
    case Hold::kAcquire:
      return Acquire(Context::Background(), path);
    case Hold::kShared:
      return AcquireShared(Context::Background(), path);
  }
  return Fail(Error("unknown hold"));
}

constexpr Hold kHolds[] = {Hold::kTry, Hold::kAcquire, Hold::kShared};

bool IsBusy(const Result<ReleaseFunc>& r) {
  return !r && Is(r.error(), ErrBusy()) && r.error().Message() == "file lock is held";
}

// A forked child that runs `body` and exits with its result; the two pipes let parent and child take turns.
class Child {
 public:
  template <class Body>
  static Child Start(Body body) {
    Child c;
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    std::fflush(nullptr);
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      c.in_ = down[0];
      c.out_ = up[1];
      ::_exit(body(c));
    }
    ::close(down[0]);
    ::close(up[1]);
    c.out_ = down[1];
    c.in_ = up[0];
    return c;
  }

  void Send() const {
    char b = 'x';
    if (::write(out_, &b, 1) != 1) std::abort();
  }
  // Waits for the other side's Send; false when the other side ended without sending.
  bool Receive() const {
    char b = 0;
    return ::read(in_, &b, 1) == 1;
  }
  // The child's exit status (or -1).
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    ::close(in_);
    ::close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

class FileLockTest : public ::testing::Test {
 protected:
  // Tries until the lock is free; gives up after ~10 s.
  Result<ReleaseFunc> TryUntilFree() const {
    for (int i = 0;; ++i) {
      auto r = Try(path_);
      if (r || !IsBusy(r) || i == 1000) return r;
      std::this_thread::sleep_for(10ms);
    }
  }

  testing::TempDir dir_{"quillomar-filelock"};
  std::string path_ = dir_.Path("locks/sub/test.lock");
};

TEST_F(FileLockTest, TryCreatesTheFileAndItsDirectories) {
  ASSERT_FALSE(std::filesystem::exists(dir_.Path("locks")));
  auto release = Try(path_);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  EXPECT_TRUE((*release)());
  auto again = Try(path_);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)());
}

TEST_F(FileLockTest, TryFailsAgainstAnyHolderInThisProcess) {
  for (Hold h : kHolds) {
    SCOPED_TRACE(HoldName(h));
    auto held = Take(h, path_);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_TRUE(IsBusy(Try(path_)));
    ASSERT_TRUE((*held)());
    auto free = Try(path_);
    ASSERT_TRUE(free);
    ASSERT_TRUE((*free)());
  }
}

TEST_F(FileLockTest, TryFailsAgainstAnyHolderInAnotherProcess) {
  for (Hold h : kHolds) {
    SCOPED_TRACE(HoldName(h));
    // The child holds; this process tries.
    Child child = Child::Start([&](const Child& self) {
      auto held = Take(h, path_);
      if (!held) return 2;
      self.Send();
      self.Receive();
      return (*held)() ? 0 : 3;
    });
    ASSERT_TRUE(child.Receive());
    EXPECT_TRUE(IsBusy(Try(path_)));
    child.Send();
    ASSERT_EQ(child.Wait(), 0);
    auto free = Try(path_);
    ASSERT_TRUE(free) << free.error().Message();
    ASSERT_TRUE((*free)());

    // This process holds; the child tries.
    auto held = Take(h, path_);
    ASSERT_TRUE(held);
    Child trier = Child::Start([&](const Child&) { return IsBusy(Try(path_)) ? 0 : 1; });
    EXPECT_EQ(trier.Wait(), 0);
    ASSERT_TRUE((*held)());
  }
}

TEST_F(FileLockTest, SharedHoldersCoexistAndAnExclusiveAcquireWaitsForAll) {
  auto mine = AcquireShared(Context::Background(), path_);
  ASSERT_TRUE(mine);
  auto second = AcquireShared(Context::Background(), path_);
  ASSERT_TRUE(second) << "two shared holders in one process";
  Child child = Child::Start([&](const Child& self) {
    auto held = AcquireShared(Context::Background(), path_);
    if (!held) return 2;
    self.Send();
    self.Receive();
    return (*held)() ? 0 : 3;
  });
  ASSERT_TRUE(child.Receive()) << "a shared holder in another process too";

  std::atomic<bool> done{false};
  std::optional<Result<ReleaseFunc>> exclusive;
  std::thread waiter([&] {
    exclusive = Acquire(Context::Background(), path_);
    done = true;
  });
  ASSERT_TRUE((*mine)());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "granted while shared holders remain";
  ASSERT_TRUE((*second)());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "granted while the other process holds a shared lock";
  child.Send();
  EXPECT_EQ(child.Wait(), 0);
  waiter.join();
  ASSERT_TRUE(*exclusive) << exclusive->error().Message();
  EXPECT_TRUE(IsBusy(Try(path_)));
  ASSERT_TRUE((**exclusive)());
}

TEST_F(FileLockTest, CancelledWaitReturnsAndTheAbandonedWaiterLetsGo) {
  auto held = Try(path_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<ReleaseFunc>> result;
  std::thread waiter([&, ctx = ctx] { result = Acquire(ctx, path_); });
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();  // returns while the lock is still held elsewhere
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(IsCancelled(result->error()));

  ASSERT_TRUE((*held)());
  // The abandoned waiter is granted the lock now and gives it straight back.
  auto later = TryUntilFree();
  ASSERT_TRUE(later) << later.error().Message();
  ASSERT_TRUE((*later)());
}

TEST_F(FileLockTest, DeadlineEndsTheWait) {
  auto held = Try(path_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto r = AcquireShared(ctx, path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  ASSERT_TRUE((*held)());
  auto later = TryUntilFree();
  ASSERT_TRUE(later);
  ASSERT_TRUE((*later)());
}

// A wait runs on the caller's thread and ends with the call: a thousand waits that end by cancellation or deadline
// leave the process's threads and descriptors as they were, and the lock is free again the moment its holder lets
// go, with no abandoned waiter left to take it.
TEST_F(FileLockTest, EndedWaitsLeaveNoThreadOrDescriptorBehind) {
  auto held = Try(path_);
  ASSERT_TRUE(held);
  { auto [warm, stop] = WithTimeout(Context::Background(), 1h); }  // the deadline timer's thread lives for good
  const size_t threads = testing::ThreadCount();
  const size_t fds = testing::DescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    Result<ReleaseFunc> r = Fail(Error("not run"));
    if (i % 2 == 0) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
      r = i % 4 == 0 ? Acquire(ctx, path_) : AcquireShared(ctx, path_);
      ASSERT_FALSE(r);
      ASSERT_TRUE(IsDeadlineExceeded(r.error())) << r.error().Message();
    } else {
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread canceller([&cancel = cancel] { cancel(); });
      r = Acquire(ctx, path_);
      canceller.join();
      if (r) {
        ADD_FAILURE() << "granted while held";
        ASSERT_TRUE((*r)());
      } else {
        ASSERT_TRUE(IsCancelled(r.error())) << r.error().Message();
      }
    }
  }
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_EQ(testing::DescriptorCount(), fds);
  ASSERT_TRUE((*held)());
  auto free = Try(path_);
  ASSERT_TRUE(free) << "an ended wait still holds or waits for the lock";
  ASSERT_TRUE((*free)());
}

// A free lock is taken on the caller's thread, and so is a held one: while a wait is in progress the process has
// exactly the threads it had plus the waiting caller.
TEST_F(FileLockTest, WaitsStartNoThread) {
  { auto [warm, stop] = WithTimeout(Context::Background(), 1h); }
  const size_t before = testing::ThreadCount();
  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    do {
      const size_t n = testing::ThreadCount();
      if (n > most) most = n;
    } while (!stop);
  });
  for (int i = 0; i < 300; ++i) {
    auto r = i % 2 == 0 ? Acquire(Context::Background(), path_) : AcquireShared(Context::Background(), path_);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)());
  }
  stop = true;
  sampler.join();
  EXPECT_EQ(most.load(), before + 1) << "an uncontended acquisition started a thread";

  auto held = Try(path_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<ReleaseFunc>> result;
  std::thread waiter([&, ctx = ctx] { result = Acquire(ctx, path_); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::ThreadCount(), before + 1) << "a waiting acquisition started a thread";
  cancel();
  waiter.join();
  ASSERT_TRUE(result && !*result && IsCancelled((*result).error()));
  ASSERT_TRUE((*held)());
}

TEST_F(FileLockTest, AlreadyCancelledContextOpensNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (Hold h : {Hold::kAcquire, Hold::kShared}) {
    auto r = h == Hold::kAcquire ? Acquire(ctx, path_) : AcquireShared(ctx, path_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCancelled(r.error()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("locks")));
}

TEST_F(FileLockTest, ReleaseRunsOnce) {
  auto first = Try(path_);
  ASSERT_TRUE(first);
  ReleaseFunc release = *first;
  ReleaseFunc copy = release;
  ASSERT_TRUE(release());
  auto second = Try(path_);
  ASSERT_TRUE(second);
  // Calling the first release again (or a copy of it) must not drop the second holder's lock.
  EXPECT_TRUE(release());
  EXPECT_TRUE(copy());
  EXPECT_TRUE(IsBusy(Try(path_)));
  ASSERT_TRUE((*second)());
}

TEST_F(FileLockTest, LockFileStaysEmpty) {
  for (int i = 0; i < 20; ++i) {
    auto r = Take(kHolds[i % 3], path_);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)());
  }
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);

  // Content someone else put there is left alone.
  std::ofstream(path_, std::ios::binary) << "keep";
  auto r = Acquire(Context::Background(), path_);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)());
  std::ifstream in(path_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(FileLockTest, ReplacedLockFileIsLockedAnew) {
  // A waiter that opened the old file must not end up holding a lock nobody else can see: when the path names a new
  // file by the time the lock is granted, the acquisition starts over on the new file.
  auto held = Try(path_);
  ASSERT_TRUE(held);
  std::optional<Result<ReleaseFunc>> result;
  std::thread waiter([&] { result = Acquire(Context::Background(), path_); });
  std::this_thread::sleep_for(50ms);
  const std::string fresh = dir_.Path("fresh.lock");
  std::ofstream(fresh, std::ios::binary).close();
  std::filesystem::rename(fresh, path_);
  ASSERT_TRUE((*held)());
  waiter.join();
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_TRUE(IsBusy(Try(path_))) << "the lock must be on the file the path names now";
  ASSERT_TRUE((**result)());
}

}  // namespace filelock_test
}  // namespace quillomar::filelock
