#include "core/VersionControlLib/repository/undoaside.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/sha256.h"
#include "platform/fs.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace {

namespace fs = std::filesystem;

class UndoAsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    auto repo = OpenRepositoryWithMode(bg, folder, home, "controlled");
    ASSERT_TRUE(repo) << repo.error().Message();
    ASSERT_TRUE(repo->Close());
    reopen();
  }
  void TearDown() override {
    SetUndoAsideDirectoryFlushForTesting(nullptr);
    if (repo) (void)repo->Close();
  }
  // A writable open, which recovers interrupted asides.
  void reopen() {
    if (repo) (void)repo->Close();
    auto opened = OpenRepository(bg, folder, home);
    ASSERT_TRUE(opened) << opened.error().Message();
    repo = std::move(*opened);
  }
  filetree::File expected(const std::string& rel, const std::string& content) const {
    filetree::File f;
    f.Path = rel;
    f.SizeBytes = static_cast<int64_t>(content.size());
    Sha256 sum;
    sum.Update(content);
    f.ContentHash = sum.HexSum();
    return f;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    const std::string journals = repo->layout.LocalRoot + "/undo-aside";
    if (fs::exists(journals)) {
      for (const auto& e : fs::directory_iterator(journals)) out.push_back(e.path().filename().string());
    }
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(undoAsidePrefix)) out.push_back(e.path().string());
    }
    return out;
  }

  const Context bg = Context::Background();
  testing::TempDir dir{"undoaside"};
  std::string folder = dir.Path("doc");
  std::string home = dir.Path("home");
  std::optional<Repository> repo;
};

TEST_F(UndoAsideTest, MoveVerifyPutBackAndTrash) {
  dir.WriteText("doc/a.txt", "hello");
  auto aside = moveWorkingEntryAside(*repo, folder + "/a.txt");
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_FALSE(fs::exists(folder + "/a.txt"));
  // A top-level entry's aside lies in the Doveza itself and the journal names just that directory.
  EXPECT_EQ(fs::path(aside->directory).parent_path(), fs::path(folder));
  const std::string journal = dir.ReadText("home/" + fs::relative(aside->journal, home).string());
  EXPECT_EQ(journal, "{\n  \"directory\": \"" + fs::path(aside->directory).filename().string() + "\"\n}\n");
  EXPECT_EQ(fs::status(aside->directory).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_TRUE(aside->verify(expected("a.txt", "hello")));
  struct Case {
    filetree::File f;
  } refused[] = {{expected("a.txt", "hellO")}, {expected("a.txt", "hello!")}};
  for (const auto& c : refused) {
    auto st = aside->verify(c.f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "a.txt changed while Undo change was running; review the refreshed changes and try again");
  }
  const Error cause("verify failed");
  EXPECT_TRUE(Is(aside->putBack(cause), cause));
  EXPECT_EQ(dir.ReadText("doc/a.txt"), "hello");
  EXPECT_TRUE(leftovers().empty());

  auto again = moveWorkingEntryAside(*repo, folder + "/a.txt");
  ASSERT_TRUE(again);
  auto stuck = again->trash([](std::string_view) { return Ok(); });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "system Trash did not take a.txt");
  ASSERT_TRUE(again->trash([](std::string_view p) { return platform::Remove(p); }));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(folder + "/a.txt"));

  auto vanished = moveWorkingEntryAside(*repo, folder + "/gone.txt");
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().Message(),
            "gone.txt changed while Undo change was running; review the refreshed changes and try again");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UndoAsideTest, ParentThroughALinkOutsideIsRefused) {
  dir.WriteText("outside/b.txt", "x");
  fs::create_directory_symlink(dir.Path("outside"), folder + "/link");
  auto aside = moveWorkingEntryAside(*repo, folder + "/link/b.txt");
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().Message(), "cannot record Undo change for b.txt");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::exists(dir.Path("outside/b.txt")));
}

// The process dies with the journal written (no aside yet) or with the entry moved aside: the next writable open
// puts the person's version back and leaves nothing behind.
TEST_F(UndoAsideTest, KilledUndoIsPutBackAtTheNextOpen) {
  for (const bool afterRename : {false, true}) {
    dir.WriteText("doc/sub/c.txt", "mine");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (afterRename) {
        (void)moveWorkingEntryAside(*repo, folder + "/sub/c.txt");
      } else {
        dir.WriteText("home/" + fs::relative(repo->layout.LocalRoot, home).string() +
                          "/undo-aside/3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e.json",
                      "{\"directory\": \"sub/.quillomar-undo-3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e\", \"x\": 1}");
      }
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(leftovers().empty(), false);
    reopen();
    EXPECT_TRUE(leftovers().empty()) << afterRename;
    EXPECT_EQ(dir.ReadText("doc/sub/c.txt"), "mine");
  }
}

TEST_F(UndoAsideTest, RecoveryWaitsForAFreeNameAndAFreeLock) {
  dir.WriteText("doc/d.txt", "mine");
  auto aside = moveWorkingEntryAside(*repo, folder + "/d.txt");
  ASSERT_TRUE(aside);
  dir.WriteText("doc/d.txt", "new");
  auto st = recoverUndoAsides(*repo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("an interrupted Undo change kept your version of d.txt at " + aside->path +
                                           " because " + folder + "/d.txt: ",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ(dir.ReadText("doc/d.txt"), "new");
  fs::remove(folder + "/d.txt");

  // Another change holds the workspace mutation lock: recovery changes nothing and reports success.
  auto held = filelock::Acquire(bg, refs::workspaceMutationLockPath(repo->layout.LocalRoot));
  ASSERT_TRUE(held);
  EXPECT_TRUE(recoverUndoAsides(*repo));
  EXPECT_FALSE(fs::exists(folder + "/d.txt"));
  ASSERT_TRUE((*held)());

  // Stray entries of the journal directory are ignored.
  fs::create_directories(repo->layout.LocalRoot + "/undo-aside/dir.json");
  dir.WriteText("home/" + fs::relative(repo->layout.LocalRoot, home).string() + "/undo-aside/note.txt", "x");
  EXPECT_TRUE(recoverUndoAsides(*repo));
  EXPECT_EQ(dir.ReadText("doc/d.txt"), "mine");
  EXPECT_FALSE(fs::exists(aside->journal));
  EXPECT_FALSE(fs::exists(aside->directory));
}

// When the flush after putting an entry back fails, the journal stays, so a power loss cannot strand the version in
// an aside that nothing names; the next open finds the aside empty and clears it.
TEST_F(UndoAsideTest, PutBackKeepsTheJournalWhenTheFlushFails) {
  dir.WriteText("doc/e.txt", "mine");
  auto aside = moveWorkingEntryAside(*repo, folder + "/e.txt");
  ASSERT_TRUE(aside);
  const Error flushErr("injected flush failure");
  SetUndoAsideDirectoryFlushForTesting([&](std::string_view) -> Status { return Fail(flushErr); });
  const Error cause("trash failed");
  const Error reported = aside->putBack(cause);
  EXPECT_EQ(reported.Message(), "trash failed");
  EXPECT_EQ(dir.ReadText("doc/e.txt"), "mine");
  EXPECT_TRUE(fs::exists(aside->journal));
  SetUndoAsideDirectoryFlushForTesting(nullptr);
  reopen();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(dir.ReadText("doc/e.txt"), "mine");
}

}  // namespace
}  // namespace quillomar::repository
