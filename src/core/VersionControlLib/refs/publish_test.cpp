#include "core/VersionControlLib/refs/publish.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/refs/refs.h"
#include "testing/tempdir.h"

namespace quillomar::refs {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

struct RefFixture {
  testing::TempDir dir{"refpub"};
  layout::StorageLayout l = layout::TestStorageLayout(dir);
  std::string ref(std::string_view name, std::string_view domain = FilesDomain) const {
    return refFilePath(l, domain, name);
  }
  std::string lock(std::string_view name, std::string_view domain = FilesDomain) const {
    return refLockPath(l.LocalRoot, domain, name);
  }
  std::string read(std::string_view name) const {
    auto v = readRefValue(ref(name));
    return v && v->present ? v->value : "";
  }
  std::string stamp() const { return dir.ReadText("folder/.quillomar/refs/.stamp"); }
};

bool lowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(CompareAndSwapRef, CreatesComparesAndStamps) {
  RefFixture f;
  // Empty expected on a missing ref creates it; upper-case input is written in lower case.
  ASSERT_TRUE(compareAndSwapRef(f.ref("HEAD"), f.lock("HEAD"), "", std::string(64, 'A')));
  EXPECT_EQ(f.dir.ReadText("folder/.quillomar/refs/files/HEAD"), kA + "\n");
  const std::string first = f.stamp();
  EXPECT_TRUE(lowerHex32(first)) << first;

  struct Case {
    std::string expected, newValue, message;
  } cases[] = {
      {"", kB, "version conflict for HEAD: expected , current " + kA},
      {kB, kC, "version conflict for HEAD: expected " + kB + ", current " + kA},
      // Bytes are compared: the same digits in upper case are another value.
      {std::string(64, 'A'), kB, "version conflict for HEAD: expected " + std::string(64, 'A') + ", current " + kA},
      {kA, "xyz", "invalid ref value \"xyz\" for HEAD"},
  };
  for (const auto& c : cases) {
    auto st = compareAndSwapRef(f.ref("HEAD"), f.lock("HEAD"), c.expected, c.newValue);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(f.read("HEAD"), kA);
  }
  ASSERT_TRUE(compareAndSwapRef(f.ref("HEAD"), f.lock("HEAD"), kA, kB));
  EXPECT_EQ(f.read("HEAD"), kB);
  EXPECT_TRUE(lowerHex32(f.stamp()));
  EXPECT_NE(f.stamp(), first);
}

TEST(CompareAndSwapRef, HeldPerRefLockFailsAtOnce) {
  RefFixture f;
  auto held = filelock::Try(f.lock("OBSERVED"));
  ASSERT_TRUE(held);
  auto st = compareAndSwapRef(f.ref("OBSERVED"), f.lock("OBSERVED"), "", kA);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "version conflict for OBSERVED: ref is being updated");
  EXPECT_FALSE(std::filesystem::exists(f.ref("OBSERVED")));
  ASSERT_TRUE((*held)());
}

TEST(CompareAndSwapRef, DotNameRefusedBeforeAnythingIsWritten) {
  RefFixture f;
  f.dir.WriteText("folder/.quillomar/refs/.stamp", "0123456789abcdef0123456789abcdef");
  auto st = compareAndSwapRef(f.ref(".env", "apps"), f.lock(".env", "apps"), "", kA);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid ref name \".env\"");
  EXPECT_FALSE(std::filesystem::exists(f.dir.Path("folder/.quillomar/refs/apps")));
  EXPECT_FALSE(std::filesystem::exists(f.dir.Path("local/locks/refs/apps")));
  EXPECT_EQ(f.stamp(), "0123456789abcdef0123456789abcdef");
}

// The directory flush after the rename fails: the write took effect but reports failure.
TEST(PublishRefValue, FailedFlushAfterRename) {
  const Error flushErr("injected flush failure");
  const RefWrite failingFlush = [&](std::string_view path, std::string_view data, uint32_t perm) {
    return storagefile::writeAtomicWith(path, data, perm, [&](std::string_view) -> Status { return Fail(flushErr); });
  };
  const RefWrite failingBeforeRename = [&](std::string_view, std::string_view, uint32_t) -> Status {
    return Fail(flushErr);
  };
  struct Case {
    std::string name;
    RefWrite write;
    bool published;
    std::string after;
  } cases[] = {
      {"HEAD", failingFlush, true, kB},  // a published Files HEAD is never moved back
      {"OBSERVED", failingFlush, false, kA},
      {"HEAD", failingBeforeRename, false, kA},
  };
  for (const auto& c : cases) {
    RefFixture f;
    ASSERT_TRUE(compareAndSwapRef(f.ref(c.name), f.lock(c.name), "", kA));
    auto st = changeRef(f.ref(c.name), [&] { return publishRefValue(f.ref(c.name), kA, kB, c.write); });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), flushErr)) << st.error().Message();
    EXPECT_EQ(Is(st.error(), ErrStatePublished()), c.published) << c.name << ": " << st.error().Message();
    if (!c.published) {
      EXPECT_EQ(st.error().Message(), "injected flush failure");
    }
    EXPECT_EQ(f.read(c.name), c.after) << c.name;
    EXPECT_TRUE(lowerHex32(f.stamp()));
  }
}

TEST(RestoreRefValue, Cases) {
  const Error flushErr("injected flush failure");
  const storagefile::DirectoryFlush okFlush = storagefile::syncDirectory;
  const storagefile::DirectoryFlush badFlush = [&](std::string_view) -> Status { return Fail(flushErr); };
  struct Case {
    std::string holds, current, restoreTo;
    bool flushFails;
    std::string message, after;
  } cases[] = {
      {kB, kB, kA, false, "", kA},
      {kB, kB, "", false, "", ""},
      {"", "", "", false, "", ""},
      {"", "", kA, false, "", kA},
      {kC, kB, kA, false, "cannot roll back changed ref", kC},
      {kC, "", kA, false, "cannot roll back changed ref", kC},
      // The removal cannot be made durable: the value is written back and the flush error returned.
      {kB, kB, "", true, "injected flush failure", kB},
  };
  for (const auto& c : cases) {
    RefFixture f;
    if (!c.holds.empty()) {
      ASSERT_TRUE(compareAndSwapRef(f.ref("OBSERVED"), f.lock("OBSERVED"), "", c.holds));
    }
    auto st = restoreRefValue(f.ref("OBSERVED"), c.current, c.restoreTo, c.flushFails ? badFlush : okFlush,
                              writeRefAtomic);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.message);
    }
    EXPECT_EQ(f.read("OBSERVED"), c.after);
  }
}

TEST(CompareAndSwapRef, RacingWritersHaveOneWinner) {
  RefFixture f;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string value(64, "0123456789abcdef"[i]);
      if (compareAndSwapRef(f.ref("HEAD"), f.lock("HEAD"), "", value)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);

  // Two processes racing from the same expected value.
  const std::string base = f.read("HEAD");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char go;
      (void)!read(ready[0], &go, 1);
      const std::string value(64, i == 0 ? 'd' : 'e');
      _exit(compareAndSwapRef(f.ref("HEAD"), f.lock("HEAD"), base, value) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ASSERT_EQ(write(ready[1], "gg", 2), 2);
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
  }
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(winners, 1);
  EXPECT_NE(f.read("HEAD"), base);
}

TEST(WorkspaceMutationLock, TryAndHeldHere) {
  RefFixture f;
  EXPECT_FALSE(workspaceMutationLockHeldHere(f.l.LocalRoot));
  auto held = tryWorkspaceMutationLock(f.l.LocalRoot);
  ASSERT_TRUE(held);
  EXPECT_TRUE(workspaceMutationLockHeldHere(f.l.LocalRoot + "/"));
  auto busy = tryWorkspaceMutationLock(f.l.LocalRoot);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrWorkspaceChangeInProgress()));
  ASSERT_TRUE((*held)());
  ASSERT_TRUE((*held)());  // a second call returns the stored result and counts nothing
  EXPECT_FALSE(workspaceMutationLockHeldHere(f.l.LocalRoot));
}

}  // namespace
}  // namespace quillomar::refs
