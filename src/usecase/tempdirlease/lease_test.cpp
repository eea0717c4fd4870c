#include "usecase/tempdirlease/lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/fs.h"
#include "platform/process/process.h"
#include "testing/tempdir.h"
#include "usecase/processjob/processjob.h"

namespace quillomar::tempdirlease {
namespace {

using namespace std::chrono_literals;
const Context bg = Context::Background();

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { TestHooks().root = tmp_.path(); }
  void TearDown() override { TestHooks() = {}; }
  std::string MakeDir(const std::string& name) {
    const std::string p = tmp_.Path(name);
    std::filesystem::create_directories(p);
    return p;
  }
  void WriteLease(const std::string& name, const Lease& lease) {
    tmp_.WriteText(name + "/" + std::string(kLeaseFileName), EncodeLease(lease));
  }
  void Age(const std::string& name, std::chrono::seconds age) {
    const auto t = std::chrono::system_clock::now() - age;
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return ::lstat(tmp_.Path(name).c_str(), &st) == 0;
  }
  testing::TempDir tmp_;
};

TEST_F(LeaseTest, EncodeAndDecode) {
  Lease lease{1234, 0, Time::FromUnix(1767225600, 120000000)};
  EXPECT_EQ(EncodeLease(lease), R"({"pid":1234,"createdAt":"2026-01-01T00:00:00.12Z"})");
  lease.identity = 99;
  EXPECT_EQ(EncodeLease(lease), R"({"pid":1234,"identity":99,"createdAt":"2026-01-01T00:00:00.12Z"})");
  auto back = DecodeLease(EncodeLease(lease));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 1234);
  EXPECT_EQ(back->identity, 99u);
  EXPECT_EQ(back->createdAt, lease.createdAt);
  EXPECT_FALSE(DecodeLease("{"));
  EXPECT_FALSE(DecodeLease("[]"));
  EXPECT_FALSE(DecodeLease(R"({"pid":"x"})"));
  EXPECT_FALSE(DecodeLease(R"({"pid":1,"createdAt":"yesterday"})"));
}

TEST_F(LeaseTest, MkdirTempLeasesANewDirectoryOfThisProcess) {
  auto dir = MkdirTemp("quillomar-preview-");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(platform::JoinPath(tmp_.path(), std::filesystem::path(*dir).filename().string()), *dir);
  auto lease = DecodeLease(tmp_.ReadText(std::filesystem::path(*dir).filename().string() + "/" +
                                         std::string(kLeaseFileName)));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->pid, ::getpid());
  EXPECT_EQ(lease->identity, processjob::HandleStart(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat((*dir + "/" + std::string(kLeaseFileName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(MkdirTemp("a/b"));
  auto orphaned = Orphaned(*dir, 0ns);
  ASSERT_TRUE(orphaned);
  EXPECT_FALSE(*orphaned);
}

TEST_F(LeaseTest, SweepTable) {
  const int64_t self = ::getpid();
  const uint64_t selfStart = processjob::HandleStart(::getpid());
  const Time now = Time::Now().UTC();
  testing::TempDir elsewhere;
  elsewhere.WriteText("keep/file", "x");
  elsewhere.WriteText("lease.json", EncodeLease({self, selfStart, now}));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    std::chrono::nanoseconds ageLimit;
    bool removed;
  };
  const Case cases[] = {
      {"running owner", [&](const std::string& n) { WriteLease(n, {self, selfStart, now}); }, 0ns, false},
      {"pid reused by another process", [&](const std::string& n) { WriteLease(n, {self, selfStart + 1, now}); },
       0ns, true},
      {"running pid without identity", [&](const std::string& n) { WriteLease(n, {self, 0, now}); }, 0ns, false},
      {"25-hour lease under a 24-hour limit",
       [&](const std::string& n) { WriteLease(n, {self, selfStart, now.Add(-25h)}); }, 24h, true},
      {"25-hour lease without a limit",
       [&](const std::string& n) { WriteLease(n, {self, selfStart, now.Add(-25h)}); }, 0ns, false},
      {"no lease yet", [](const std::string&) {}, 0ns, false},
      {"no lease after 61 s", [&](const std::string& n) { Age(n, 61s); }, 0ns, true},
      {"invalid JSON", [&](const std::string& n) { tmp_.WriteText(n + "/" + std::string(kLeaseFileName), "{"); },
       0ns, true},
      {"pid zero", [&](const std::string& n) { WriteLease(n, {0, selfStart, now}); }, 0ns, true},
      {"no createdAt",
       [&](const std::string& n) {
         tmp_.WriteText(n + "/" + std::string(kLeaseFileName), "{\"pid\":" + std::to_string(self) + "}");
       },
       0ns, true},
      {"FIFO lease",
       [&](const std::string& n) {
         ASSERT_EQ(::mkfifo(tmp_.Path(n + "/" + std::string(kLeaseFileName)).c_str(), 0600), 0);
       },
       0ns, true},
      {"linked lease",
       [&](const std::string& n) {
         ASSERT_EQ(::symlink(elsewhere.Path("lease.json").c_str(),
                             tmp_.Path(n + "/" + std::string(kLeaseFileName)).c_str()),
                   0);
       },
       0ns, true},
      {"link inside an orphan",
       [&](const std::string& n) {
         ASSERT_EQ(::symlink(elsewhere.Path("keep").c_str(), tmp_.Path(n + "/inner").c_str()), 0);
         WriteLease(n, {self, selfStart + 1, now});
       },
       0ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "quillomar-run-case";
    MakeDir(name);
    c.setup(name);
    auto st = Sweep(c.ageLimit, {"quillomar-run-"});
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(!Exists(name), c.removed);
    std::filesystem::remove_all(tmp_.Path(name));
  }
  EXPECT_EQ(elsewhere.ReadText("keep/file"), "x");
}

TEST_F(LeaseTest, OwnerExitFreesItsDirectoryAndOtherEntriesAreNeverTouched) {
  processjob::Command cmd;
  cmd.argv = {"sleep", "1000"};
  ASSERT_TRUE(processjob::Start(cmd));
  const uint64_t start = processjob::HandleStart(cmd.pid);
  MakeDir("quillomar-run-owned");
  WriteLease("quillomar-run-owned", {cmd.pid, start, Time::Now().UTC()});
  // Orphans under names the sweep does not own, a file and a link with the prefix.
  MakeDir("other-run-x");
  WriteLease("other-run-x", {0, 0, Time()});
  tmp_.WriteText("quillomar-run-file", "x");
  testing::TempDir target;
  target.WriteText("inside", "x");
  ASSERT_EQ(::symlink(target.path().c_str(), tmp_.Path("quillomar-run-link").c_str()), 0);

  ASSERT_TRUE(Sweep(0ns, {"quillomar-run-"}));
  EXPECT_TRUE(Exists("quillomar-run-owned"));
  ::kill(cmd.pid, SIGKILL);
  (void)processjob::Wait(bg, cmd);
  ASSERT_TRUE(Sweep(0ns, {"quillomar-run-"}));
  EXPECT_FALSE(Exists("quillomar-run-owned"));
  EXPECT_TRUE(Exists("other-run-x"));
  EXPECT_TRUE(Exists("quillomar-run-file"));
  EXPECT_TRUE(Exists("quillomar-run-link"));
  EXPECT_EQ(target.ReadText("inside"), "x");
}

TEST_F(LeaseTest, SweepOfAMissingRootFails) {
  TestHooks().root = tmp_.Path("missing");
  auto st = Sweep(0ns, {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("inspect temporary directory: ", 0), 0u) << st.error().Message();
}

}  // namespace
}  // namespace quillomar::tempdirlease
