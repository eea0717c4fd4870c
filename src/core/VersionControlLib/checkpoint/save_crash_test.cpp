// A Save run by a process that is killed at each of its steps: the next open finds the refs all old or all new, the
// closure of HEAD readable and no ref transaction left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/save.h"
#include "core/VersionControlLib/closure/closure_testing.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/sha256.h"
#include "testing/prefixcut.h"
#include "testing/tempdir.h"

namespace quillomar::checkpoint {
namespace save_crash_test {

// Where the child dies: at the n-th call of one step of the Save.
struct killPoint {
  std::string step;  // "flush" (an object directory flushed), "prepare", "ref-barrier", "after-publish", "none"
  int nth = 1;
};

void PrintTo(const killPoint& p, std::ostream* os) { *os << p.step << "#" << p.nth; }

class KilledSave : public checkpoint_testing::checkpointFixture, public ::testing::WithParamInterface<killPoint> {
 protected:
  static std::string ref(const layout::StorageLayout& l, std::string_view name) {
    return checkpoint_testing::sharedFilesRef(l, name);
  }
  static size_t filesIn(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_P(KilledSave, LeavesRefsAllOldOrAllNewAndHeadReadable) {
  CommitResult first;
  ASSERT_TRUE(CreateInitialControlledCommit(bg, repo_, {write("a.txt", "alpha"), write("b.txt", "bravo")}, "me", first));
  const std::string old = first.CommitID.Hex();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo"),
                                             write("d/c.txt", std::string(3 << 20, 'c'))};
  auto status = workingstatus::GetWorkingTreeStatus(bg, repo_, files);
  ASSERT_TRUE(status) << status.error().Message();
  std::vector<std::string> keys;
  for (const auto& c : status->Changes) keys.push_back(c.SelectionKey);
  ASSERT_GE(keys.size(), 2u);

  const killPoint point = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int seen = 0;
    const auto at = [&](std::string_view step) {
      if (step == point.step && ++seen == point.nth) ::kill(::getpid(), SIGKILL);
    };
    repo_.durabilityBarrier = [&](std::string_view) -> Status {
      at("flush");
      return Ok();
    };
    refs::SetRefBatchBarrierForTesting([&](std::string_view) { at("ref-barrier"); });
    ControlledCommitHooks h;
    h.ResolveFileMetadata = PreserveFileMetadata;
    h.Prepare = [&](const PreparedControlledCommit&, UndoFunc&) -> Status {
      at("prepare");
      return Ok();
    };
    h.AfterPublish = [&](const PreparedControlledCommit&) -> Status {
      at("after-publish");
      return Ok();
    };
    CommitResult r;
    Status st = PublishFolderCheckpointSelection(bg, repo_, files, old, keys, "note", "me", h, r);
    ::_exit(st ? 0 : 1);
  }
  int wait = 0;
  ASSERT_EQ(::waitpid(child, &wait, 0), child);
  if (point.step == "none") {
    ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << wait;
  } else {
    // A kill point past the last call of its step lets the Save finish; the list below names only reached ones.
    ASSERT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGKILL) << wait;
  }

  // Opening the Doveza again settles an interrupted ref transaction.
  auto reopened = references::OpenMutationWorkspace(repo_.folderPath, dir_.Path("home"));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  const std::string head = ref(reopened->Layout(), "HEAD");
  const std::string observed = ref(reopened->Layout(), "OBSERVED");
  const bool allOld = head == old && observed == old;
  const bool allNew = head != old && head == observed && !head.empty();
  ASSERT_TRUE(allOld || allNew) << "HEAD " << head << " OBSERVED " << observed;
  if (point.step == "after-publish" || point.step == "none") {
    EXPECT_TRUE(allNew);
  }
  if (point.step == "prepare" || point.step == "flush") {
    EXPECT_TRUE(allOld);
  }
  EXPECT_EQ(filesIn(reopened->Layout().RefTransactionsRoot), 0u);

  // Every object HEAD reaches reads back; the new commit holds the saved file.
  const auto reached = closure::closure_testing::closureOf(*reopened, {head});
  EXPECT_GE(reached.size(), 4u);
  if (allNew) {
    auto tree = reopened->fileTree(bg, objects::ObjectIdOfCheckedText(head));
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_TRUE(tree->contains("d/c.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledSave,
                         ::testing::Values(killPoint{"flush", 1}, killPoint{"flush", 3}, killPoint{"prepare", 1},
                                           killPoint{"ref-barrier", 1}, killPoint{"ref-barrier", 2},
                                           killPoint{"ref-barrier", 3}, killPoint{"ref-barrier", 4}, killPoint{"ref-barrier", 5},
                                           killPoint{"after-publish", 1}, killPoint{"none", 1}));

// Every prefix of a Save's file operations, as a process that died after it: each result opens with the refs all old
// or all new, HEAD's closure readable and no ref transaction left. SQLite's own I/O is not cut.
class SavePrefix : public ::testing::Test {
 protected:
  const Context bg = Context::Background();
  quillomar::testing::TempDir dir_{"saveprefix"};

  std::string doc() const { return dir_.Path("doc"); }
  std::string home() const { return dir_.Path("home"); }
  static std::string ref(const layout::StorageLayout& l, std::string_view name) {
    return checkpoint_testing::sharedFilesRef(l, name);
  }
  filetree::File write(const std::string& path, const std::string& content) {
    return checkpoint_testing::writeWorkingFile(doc(), path, content);
  }
  // Restores doc and home from the copies taken before the Save.
  void restore() {
    for (const char* d : {"doc", "home"}) {
      std::filesystem::remove_all(dir_.Path(d));
      std::filesystem::copy(dir_.Path(std::string("pristine-") + d), dir_.Path(d),
                            std::filesystem::copy_options::recursive);
    }
  }
  // Runs the Save in a child whose counted file operations stop after `cut`; gives the number the child counted.
  size_t saveInChild(size_t cut, const std::vector<filetree::File>& files, const std::string& head,
                     const std::vector<std::string>& keys) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto opened = repository::OpenRepositoryWithMode(bg, doc(), home(), "controlled");
      if (!opened) ::_exit(2);
      const std::string root = std::filesystem::canonical(dir_.Path("")).string();
      size_t seen = 0;
      {
        quillomar::testing::PrefixCut stop([&](std::string_view p) { return p.starts_with(root); }, cut);
        ControlledCommitHooks h;
        h.ResolveFileMetadata = PreserveFileMetadata;
        CommitResult r;
        (void)PublishFolderCheckpointSelection(bg, *opened, files, head, keys, "note", "me", h, r);
        seen = stop.seen();
      }
      // The process dies here: nothing is closed or cleaned up.
      (void)!::write(fds[1], &seen, sizeof seen);
      ::_exit(0);
    }
    ::close(fds[1]);
    size_t seen = 0;
    EXPECT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    ::close(fds[0]);
    int wait = 0;
    EXPECT_EQ(::waitpid(child, &wait, 0), child);
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << wait;
    return seen;
  }
};

TEST_F(SavePrefix, EveryPrefixOfTheFileOperationsOpensConsistent) {
  std::filesystem::create_directories(doc());
  std::string old;
  std::vector<filetree::File> files;
  std::vector<std::string> keys;
  {
    auto opened = repository::OpenRepositoryWithMode(bg, doc(), home(), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    CommitResult first;
    ASSERT_TRUE(CreateInitialControlledCommit(bg, *opened, {write("a.txt", "alpha"), write("b.txt", "bravo")}, "me",
                                              first));
    old = first.CommitID.Hex();
    files = {write("a.txt", "alpha 2"), write("b.txt", "bravo"), write("d/c.txt", "charlie")};
    auto status = workingstatus::GetWorkingTreeStatus(bg, *opened, files);
    ASSERT_TRUE(status) << status.error().Message();
    for (const auto& c : status->Changes) keys.push_back(c.SelectionKey);
    ASSERT_TRUE(opened->Close());
  }
  for (const char* d : {"doc", "home"}) {
    std::filesystem::copy(dir_.Path(d), dir_.Path(std::string("pristine-") + d),
                          std::filesystem::copy_options::recursive);
  }
  const size_t total = saveInChild(SIZE_MAX, files, old, keys);
  ASSERT_GT(total, 10u);
  std::string saved;
  for (size_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " operations");
    restore();
    (void)saveInChild(cut, files, old, keys);
    {
      auto reopened = references::OpenMutationWorkspace(doc(), home());
      ASSERT_TRUE(reopened) << reopened.error().Message();
      const std::string head = ref(reopened->Layout(), "HEAD");
      const std::string observed = ref(reopened->Layout(), "OBSERVED");
      const bool allOld = head == old && observed == old;
      const bool allNew = head != old && head == observed && !head.empty();
      ASSERT_TRUE(allOld || allNew) << "HEAD " << head << " OBSERVED " << observed;
      if (cut == total) {
        EXPECT_TRUE(allNew);
      }
      std::error_code ec;
      // A cut inside the journal's atomic write can leave its ".tmp-" file, which is no transaction: the settler
      // skips dot files.
      for (const auto& e : std::filesystem::directory_iterator(reopened->Layout().RefTransactionsRoot, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(".tmp-")) ADD_FAILURE() << "left in ref-transactions: " << name;
      }
      (void)closure::closure_testing::closureOf(*reopened, {head});
    }
    auto opened = repository::OpenRepositoryWithMode(bg, doc(), home(), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_TRUE(opened->Close());
  }
}

}  // namespace save_crash_test
}  // namespace quillomar::checkpoint
