#include "core/VersionControlLib/checkout/application.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/checkout_testing.h"
#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/refs/refs.h"
#include "platform/fs.h"

namespace quillomar::checkout {
namespace {

using checkout_testing::dirV;
using checkout_testing::fileV;
using checkout_testing::setOf;

TEST(FileApplicationFormat, ValidationTable) {
  const std::string h(64, 'a'), t(64, 'b');
  const std::string heads = "\"version\":1,\"beforeHead\":\"" + h + "\",\"target\":\"" + t + "\"";
  const std::string x = "{\"Path\":\"x.txt\",\"NormalizedPath\":\"x.txt\",\"ContentHash\":\"" + h + "\"}";
  struct row {
    std::string json, want;
  };
  const std::vector<row> rows = {
      {"{" + heads + ",\"before\":{},\"after\":{},\"backups\":{},\"modes\":{}}", ""},
      {"{\"workingTreeOnly\":true,\"completed\":true," + heads + ",\"before\":{},\"after\":{},\"backups\":{},"
       "\"modes\":{}}", ""},
      {"{\"completed\":true," + heads + ",\"before\":{},\"after\":{},\"backups\":{},\"modes\":{}}",
       "invalid file application journal"},
      {"{\"version\":1,\"beforeHead\":\"\",\"target\":\"" + t + "\",\"before\":{},\"after\":{},\"backups\":{},"
       "\"modes\":{}}", "invalid file application journal"},
      {"{" + heads + ",\"before\":{},\"after\":{},\"backups\":{}}", "invalid file application journal"},
      {"{" + heads + ",\"before\":{\"X.txt\":" + x + "},\"after\":{},\"backups\":{},\"modes\":{}}",
       "invalid file application path"},
      {"{" + heads + ",\"before\":{\"x.txt\":" + x + "},\"after\":{},\"backups\":{},\"modes\":{\"x.txt\":420}}",
       "missing file application backup"},
      {"{" + heads + ",\"before\":{\"x.txt\":" + x + "},\"after\":{},\"backups\":{\"x.txt\":\"../b\"},"
       "\"modes\":{\"x.txt\":420}}", "invalid file application backup"},
      {"{" + heads + ",\"before\":{},\"after\":{},\"backups\":{\"x.txt\":\"before-0\"},\"modes\":{}}",
       "invalid file application backup"},
      {"{" + heads + ",\"before\":{\"x.txt\":" + x + "},\"after\":{},\"backups\":{\"x.txt\":\"before-0\"},"
       "\"modes\":{\"x.txt\":512}}", "invalid file application backup mode"},
      {"{" + heads + ",\"before\":{\"x.txt\":" + x + "},\"after\":{},\"backups\":{\"x.txt\":\"before-0\"},"
       "\"modes\":{\"x.txt\":511}}", ""},
  };
  for (const auto& r : rows) {
    fileApplicationJournal j;
    auto st = decodeFileApplication(r.json, j);
    if (r.want.empty()) {
      EXPECT_TRUE(st) << r.json << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << r.json;
      EXPECT_EQ(st.error().Message(), r.want) << r.json;
    }
  }
  fileApplicationJournal j;
  j.BeforeHead = h;
  j.Target = t;
  auto text = encodeFileApplication(j);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{" + heads + ",\"before\":{},\"after\":{},\"backups\":{},\"modes\":{}}");
}

class FileApplication : public checkout_testing::doveza {
 protected:
  void SetUp() override {
    doveza::SetUp();
    put("a/x.txt", "old x");
    put("keep.txt", "old keep");
    put("gone.txt", "old gone");
    ::chmod((root() + "/a/x.txt").c_str(), 0600);
    ::chmod((root() + "/gone.txt").c_str(), 0640);
    base_ = putCommit({}, {dirV("a"), saved("a/x.txt", "old x"), saved("keep.txt", "old keep"),
                           saved("gone.txt", "old gone")});
    setHead(base_);
    before_ = setOf({dirV("a"), fileV("a/x.txt", "old x"), fileV("gone.txt", "old gone")});
    after_ = setOf({dirV("a"), saved("a/x.txt", "new x"), saved("n/new.txt", "brand new"), dirV("n")});
    target_ = std::string(64, 'c');
  }
  std::string readMode(std::string_view rel) {
    struct stat st {};
    ::lstat((root() + "/" + std::string(rel)).c_str(), &st);
    return std::to_string(st.st_mode & 0777);
  }
  void expectBefore() {
    EXPECT_EQ(get("a/x.txt"), "old x");
    EXPECT_EQ(get("gone.txt"), "old gone");
    EXPECT_EQ(readMode("a/x.txt"), std::to_string(0600));
    EXPECT_EQ(readMode("gone.txt"), std::to_string(0640));
    EXPECT_FALSE(exists("n/new.txt"));
  }
  void expectAfter() {
    EXPECT_EQ(get("a/x.txt"), "new x");
    EXPECT_EQ(get("n/new.txt"), "brand new");
    EXPECT_FALSE(exists("gone.txt"));
  }
  bool pending() { return exists_abs(fileApplicationDirectory(*ws_)); }
  static bool exists_abs(const std::string& p) { return static_cast<bool>(platform::Lstat(p)); }

  std::string base_, target_;
  VersionSet before_, after_;
};

TEST_F(FileApplication, BackupsAreNumberedAmongAllBeforeKeys) {
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false));
  fileApplicationJournal j;
  ASSERT_TRUE(readFileApplication(*ws_, j));
  // Keys in byte order: "a" (a directory, no backup), "a/x.txt", "gone.txt".
  EXPECT_EQ(j.Backups, (std::map<std::string, std::string>{{"a/x.txt", "before-1"}, {"gone.txt", "before-2"}}));
  EXPECT_EQ(j.Modes.at("a/x.txt"), 0600);
  EXPECT_EQ(readAbs(fileApplicationDirectory(*ws_) + "/before-1"), "old x");
  auto again = prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "a file application transaction needs recovery");
  auto isPending = PendingFileApplication(*ws_);
  ASSERT_TRUE(isPending);
  EXPECT_TRUE(*isPending);
}

TEST_F(FileApplication, ApplyThenRecoveryFollowsTheHead) {
  // HEAD still at the baseline: the applied files are rolled back, bytes and modes.
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false));
  ASSERT_TRUE(applyPreparedFiles(bg, *ws_)) << applyPreparedFiles(bg, *ws_).error().Message();
  expectAfter();
  EXPECT_EQ(readMode("n/new.txt"), std::to_string(0644));
  auto st = recoverFileApplicationLocked(bg, *ws_);
  ASSERT_TRUE(st) << st.error().Message();
  expectBefore();
  EXPECT_FALSE(pending());

  // HEAD at the target: published, the files stay.
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false));
  ASSERT_TRUE(applyPreparedFiles(bg, *ws_));
  setHead(target_);
  ASSERT_TRUE(recoverFileApplicationLocked(bg, *ws_));
  expectAfter();
  EXPECT_FALSE(pending());
}

TEST_F(FileApplication, RecoveryTable) {
  // No journal: leftover backups are removed.
  ASSERT_TRUE(platform::MkdirAll(fileApplicationDirectory(*ws_), 0700));
  put("../home-leftover", "");
  ASSERT_TRUE(recoverFileApplicationLocked(bg, *ws_));
  EXPECT_FALSE(pending());

  // A working-tree-only application is never published, even with HEAD at its target.
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, true));
  ASSERT_TRUE(applyPreparedFiles(bg, *ws_));
  setHead(target_);
  auto moved = recoverFileApplicationLocked(bg, *ws_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "a file application transaction needs recovery");
  EXPECT_TRUE(pending());
  // Once completed it is final.
  ASSERT_TRUE(completeFileApplication(*ws_));
  ASSERT_TRUE(recoverFileApplicationLocked(bg, *ws_));
  expectAfter();
  EXPECT_FALSE(pending());

  // An invalid journal is returned and left alone.
  ASSERT_TRUE(platform::MkdirAll(fileApplicationDirectory(*ws_), 0700));
  ASSERT_TRUE(storagefile::writeAtomic(fileApplicationDirectory(*ws_) + "/journal.json", "{\"completed\":true}", 0600));
  auto invalid = recoverFileApplicationLocked(bg, *ws_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid file application journal");
  EXPECT_TRUE(pending());
}

TEST_F(FileApplication, AnEditBeforeItsWriteStopsTheApply) {
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false));
  put("a/x.txt", "edited meanwhile");
  auto st = applyPreparedFiles(bg, *ws_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file application baseline changed: a/x.txt");
  // Roll back refuses to overwrite the edit; the journal stays for another attempt.
  auto rec = recoverFileApplicationLocked(bg, *ws_);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(Is(rec.error(), errFileApplicationNeedsRecovery()));
  EXPECT_EQ(get("a/x.txt"), "edited meanwhile");
  EXPECT_TRUE(pending());
}

TEST_F(FileApplication, ConflictsAtPreparationAreUnpublished) {
  put("n/new.txt", "the person's own file");
  auto st = prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file application baseline changed: n");
  EXPECT_FALSE(pending());
  // The guard's own finding carries the unpublished text.
  auto guard = validateApplicationVersions(repo_, setOf({fileV("keep.txt", "k")}), {});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().Message(),
            "paused: keep.txt changed while its files were applied and nothing was saved; keep a copy outside this "
            "destination before retrying");
}

TEST_F(FileApplication, WorkingTreeRecoveryLeavesABusyLockAlone) {
  ASSERT_TRUE(prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, true));
  ASSERT_TRUE(applyPreparedFiles(bg, *ws_));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto release = refs::tryWorkspaceMutationLock(repo_.layout.LocalRoot);
    char c = release ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(RecoverPendingWorkingTreeOperation(bg, *ws_));
  EXPECT_TRUE(pending());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(RecoverPendingWorkingTreeOperation(bg, *ws_));
  expectBefore();
  EXPECT_FALSE(pending());
}

// A process killed at each step of the application leaves a state that recovery rolls back to the person's files.
TEST_F(FileApplication, SigkillAtEveryStepIsRolledBack) {
  const std::vector<std::pair<std::string, int>> points = {{"backup", 1}, {"backup", 2}, {"journal", 1},
                                                           {"remove", 1}, {"write", 1},  {"write", 2},
                                                           {"write", 3},  {"write", 4}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.first + " " + std::to_string(point.second));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      setFileApplicationHookForTesting([&](std::string_view step, std::string_view) -> Status {
        if (step == point.first && ++seen == point.second) ::kill(::getpid(), SIGKILL);
        return {};
      });
      if (!prepareApplicationVersions(bg, *ws_, repo_, base_, target_, before_, after_, false)) ::_exit(2);
      if (!applyPreparedFiles(bg, *ws_)) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto st = recoverFileApplicationLocked(bg, *ws_);
    ASSERT_TRUE(st) << st.error().Message();
    expectBefore();
    EXPECT_FALSE(pending());
  }
}

}  // namespace
}  // namespace quillomar::checkout

namespace quillomar::checkout {
namespace {

class FileApplicationFromCommits : public checkout_testing::doveza {};

TEST_F(FileApplicationFromCommits, PreparesFromTwoCommitsAndPreconditions) {
  put("a/x.txt", "x");
  put("keep.txt", "edited keep");
  const std::string c0 = putCommit({}, {dirV("a"), saved("a/x.txt", "x"), saved("keep.txt", "keep")});
  const std::string c1 = putCommit({c0}, {saved("keep.txt", "edited keep"), saved("b.txt", "b")});
  setHead(c0);
  std::map<std::string, std::string> pre = {{"keep.txt", Sha256Hex("edited keep")}, {"absent.txt", ""}};
  auto st = prepareFileApplication(bg, *ws_, c0, c1, pre);
  ASSERT_TRUE(st) << st.error().Message();
  fileApplicationJournal j;
  ASSERT_TRUE(readFileApplication(*ws_, j));
  std::vector<std::string> before, after;
  for (const auto& [k, v] : j.Before) before.push_back(k);
  for (const auto& [k, v] : j.After) after.push_back(k);
  EXPECT_EQ(before, (std::vector<std::string>{"a", "a/x.txt", "keep.txt"}));
  EXPECT_EQ(after, (std::vector<std::string>{"b.txt", "keep.txt"}));
  EXPECT_EQ(j.Backups, (std::map<std::string, std::string>{{"a/x.txt", "before-1"}, {"keep.txt", "before-2"}}));

  // The folder "a" goes after its file: the directory recorded for flushing is gone by the commit point.
  ASSERT_TRUE(applyPreparedFiles(bg, *ws_)) << applyPreparedFiles(bg, *ws_).error().Message();
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(get("b.txt"), "b");
  setHead(c1);
  ASSERT_TRUE(removePublishedFileApplication(*ws_));
  EXPECT_FALSE(platform::Lstat(fileApplicationDirectory(*ws_)));
}

TEST_F(FileApplicationFromCommits, PreconditionFailures) {
  put("file", "f");
  put("here.txt", "h");
  const std::string c0 = putCommit({}, {saved("file", "f")});
  const std::string c1 = putCommit({c0}, {saved("file", "g")});
  setHead(c0);
  struct row {
    std::map<std::string, std::string> pre;
    std::string want;
  };
  const std::vector<row> rows = {
      {{{"x.txt", "nothex"}}, "invalid file application precondition"},
      {{{"file/under.txt", ""}}, "file path crosses a symlink or non-directory"},
      {{{"A.txt", ""}, {"a.txt", ""}}, "duplicate file application precondition: a.txt"},
      {{{"here.txt", ""}}, "file application baseline changed: here.txt"},
  };
  for (const auto& r : rows) {
    auto st = prepareFileApplication(bg, *ws_, c0, c1, r.pre);
    ASSERT_FALSE(st) << r.want;
    EXPECT_NE(st.error().Message().find(r.want), std::string::npos) << st.error().Message();
    EXPECT_FALSE(platform::Lstat(fileApplicationDirectory(*ws_)));
  }
}

}  // namespace
}  // namespace quillomar::checkout
