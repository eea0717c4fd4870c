#include "core/VersionControlLib/undo/discard.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/checkout_testing.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/undoaside.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "platform/ioseam.h"
#include "platform/trash.h"

namespace quillomar::undo {
namespace {

namespace fs = std::filesystem;
using checkout::checkout_testing::dirV;

// A Doveza whose HEAD is a Save, a Trash inside the test directory, and the status's selection keys.
class Undo : public checkout::checkout_testing::doveza {
 protected:
  void publish(const std::vector<filetree::FileVersion>& vs) {
    head_ = putCommit({}, vs);
    setHead(head_);
    auto synced = repository::syncFileProjectionFromShared(bg, repo_);
    ASSERT_TRUE(synced) << synced.error().Message();
  }
  // Saves the files (and their folders) as written on disk.
  void saveAll(const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& dirs = {}) {
    std::vector<filetree::FileVersion> vs;
    for (const auto& d : dirs) vs.push_back(dirV(d));
    for (const auto& [path, content] : files) {
      put(path, content);
      vs.push_back(saved(path, content));
    }
    for (const auto& d : dirs) fs::create_directories(root() + "/" + d);
    publish(vs);
  }
  std::vector<filetree::File> scanned() {
    auto files = scan::ScanTree(root());
    EXPECT_TRUE(files) << files.error().Message();
    return files ? *files : std::vector<filetree::File>{};
  }
  // The selection key of the one change at `path` (its current path, or the saved one of a deletion).
  std::string keyOf(std::string_view path) {
    auto st = workingstatus::GetWorkingTreeStatus(bg, repo_, scanned());
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      for (const auto& c : st->Changes) {
        if (c.Path == path) return c.SelectionKey;
      }
    }
    ADD_FAILURE() << "no change at " << path;
    return "";
  }
  Status discard(std::string_view path, const TrashFunc& trash) {
    const std::string key = keyOf(path);
    return DiscardWorkingTreeChange(bg, repo_, scanned(), head_, key, trash);
  }
  // A Trash that keeps what it receives under trash/ in the test directory.
  TrashFunc keepingTrash() {
    return [this](std::string_view path) -> Status {
      const fs::path p(path);
      fs::create_directories(dir_.Path("trash"));
      fs::rename(p, dir_.Path("trash/" + p.filename().string()));
      trashed_.push_back(p.filename().string());
      return Ok();
    };
  }
  size_t asideJournals() {
    const std::string dir = repo_.layout.LocalRoot + "/undo-aside";
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  }
  std::vector<std::string> undoDirectories() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".quillomar-undo-")) out.push_back(name);
    }
    return out;
  }

  std::string head_;
  std::vector<std::string> trashed_;
};

TEST_F(Undo, EachChangeTypeComesBackToTheLastSave) {
  saveAll({{"mod.txt", "saved mod"}, {"gone.txt", "saved gone"}, {"old.txt", "moved content"}}, {"dir"});
  put("mod.txt", "edited");
  fs::remove(root() + "/gone.txt");
  fs::rename(root() + "/old.txt", root() + "/new.txt");
  put("added.txt", "new");
  fs::remove(root() + "/dir");

  ASSERT_TRUE(discard("mod.txt", keepingTrash()));
  EXPECT_EQ(get("mod.txt"), "saved mod");
  EXPECT_EQ(readAbs(dir_.Path("trash/mod.txt")), "edited");

  ASSERT_TRUE(discard("gone.txt", nullptr));  // a deletion needs no Trash
  EXPECT_EQ(get("gone.txt"), "saved gone");

  ASSERT_TRUE(discard("new.txt", keepingTrash()));
  EXPECT_EQ(get("old.txt"), "moved content");
  EXPECT_FALSE(exists("new.txt"));
  EXPECT_EQ(readAbs(dir_.Path("trash/new.txt")), "moved content");

  ASSERT_TRUE(discard("added.txt", keepingTrash()));
  EXPECT_FALSE(exists("added.txt"));

  ASSERT_TRUE(discard("dir", nullptr));
  EXPECT_TRUE(fs::is_directory(root() + "/dir"));
  EXPECT_TRUE(fs::is_empty(root() + "/dir"));

  auto st = workingstatus::GetWorkingTreeStatus(bg, repo_, scanned());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->HasChanges);
  EXPECT_EQ(asideJournals(), 0u);
  EXPECT_TRUE(undoDirectories().empty());
}

TEST_F(Undo, AnAddedDirectoryGoesToTheTrashWhole) {
  saveAll({{"keep.txt", "k"}});
  put("box/inner/a.txt", "a");
  put("box/b.txt", "b");
  ASSERT_TRUE(discard("box", keepingTrash()));
  EXPECT_FALSE(exists("box"));
  EXPECT_EQ(readAbs(dir_.Path("trash/box/inner/a.txt")), "a");
}

TEST_F(Undo, RefusalsBeforeAnythingMoves) {
  saveAll({{"a.txt", "saved"}, {"d/x.txt", "x"}}, {"d"});
  put("a.txt", "edited");
  put("new.txt", "n");
  const auto entries = scanned();
  const std::string aKey = keyOf("a.txt");
  const std::string listChanged =
      "the Doveza changed while Save changes was open; review the refreshed changes and try again";

  struct Case {
    std::string name, head, key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty key", head_, "", "the selected change is invalid"},
      {"blank key", head_, " \t ", "the selected change is invalid"},
      {"another head", std::string(64, 'a'), aKey, listChanged},
      {"no head expected", "", aKey, listChanged},
      {"unknown key", head_, std::string(64, '0'), listChanged},
  };
  for (const auto& c : cases) {
    auto st = DiscardWorkingTreeChange(bg, repo_, entries, c.head, c.key, keepingTrash());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }

  // No Trash for an added or a modified file.
  for (const std::string path : {"new.txt", "a.txt"}) {
    auto st = discard(path, nullptr);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Message(), "system Trash is unavailable");
  }
  EXPECT_EQ(get("new.txt"), "n");
  EXPECT_EQ(get("a.txt"), "edited");

  // Edited again after the scan: the key of the scanned change no longer matches the disk.
  const auto before = scanned();
  const std::string key = keyOf("a.txt");
  put("a.txt", "edited twice");
  auto st = DiscardWorkingTreeChange(bg, repo_, before, head_, key, keepingTrash());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "a.txt changed while Undo change was running; review the refreshed changes and try again");
  EXPECT_EQ(get("a.txt"), "edited twice");
  EXPECT_TRUE(trashed_.empty());

  // A deleted file whose path became a folder after the scan.
  fs::remove(root() + "/d/x.txt");
  const std::string deletedKey = keyOf("d/x.txt");
  auto entriesWithout = scanned();
  fs::create_directories(root() + "/d/x.txt");
  auto occupied = DiscardWorkingTreeChange(bg, repo_, entriesWithout, head_, deletedKey, nullptr);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().Message(), "cannot restore d/x.txt because an item already exists there");
}

TEST_F(Undo, ATrashThatLeavesTheEntryPutsItBack) {
  saveAll({{"a.txt", "saved"}});
  put("a.txt", "edited");
  int calls = 0;
  auto st = discard("a.txt", [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "system Trash did not take a.txt");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get("a.txt"), "edited");
  EXPECT_EQ(asideJournals(), 0u);
  EXPECT_TRUE(undoDirectories().empty());

  // A failing Trash: the same put back, with the Trash's own error.
  auto failing = discard("a.txt", [](std::string_view) -> Status { return Failf("trash is full"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "trash is full");
  EXPECT_EQ(get("a.txt"), "edited");
}

TEST_F(Undo, ARenameWhoseTrashFailsKeepsBothEntries) {
  saveAll({{"old.txt", "content"}});
  fs::rename(root() + "/old.txt", root() + "/new.txt");
  auto st = discard("new.txt", [](std::string_view) -> Status { return Failf("trash is full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(get("new.txt"), "content");
  EXPECT_EQ(get("old.txt"), "content");
}

TEST_F(Undo, TheHookStopsTheUndoBeforeAnythingMoves) {
  saveAll({{"a.txt", "saved"}});
  put("a.txt", "edited");
  std::string seen;
  repo_.beforeDiscardWrite = [&](std::string_view path) -> Status {
    seen = std::string(path);
    return Failf("stop here");
  };
  auto st = discard("a.txt", keepingTrash());
  repo_.beforeDiscardWrite = nullptr;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_TRUE(seen.ends_with("/a.txt")) << seen;
  EXPECT_EQ(get("a.txt"), "edited");
  EXPECT_EQ(asideJournals(), 0u);
}

TEST_F(Undo, AFailedWriteBackOfAModificationSaysWhereTheVersionWent) {
  saveAll({{"a.txt", "saved"}});
  put("a.txt", "edited");
  // The Trash takes the entry, and another program fills the path before the saved version is written back.
  auto st = discard("a.txt", [&](std::string_view path) -> Status {
    const std::string p(path);
    fs::rename(p, dir_.Path("trashed-a"));
    fs::create_directories(root() + "/a.txt");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the discarded version of a.txt is in the Trash, but the last save could not be restored: cannot "
            "restore a.txt because an item already exists there");
  EXPECT_EQ(readAbs(dir_.Path("trashed-a")), "edited");
}

// Renames of the path fail as they do for a running program's file.
class BusyRename : public platform::IoSeam {
 public:
  explicit BusyRename(std::string suffix) : suffix_(std::move(suffix)) { platform::SetIoSeam(this); }
  ~BusyRename() override { platform::SetIoSeam(nullptr); }
  int Before(const platform::IoCall& call) override {
    return call.op == platform::IoOp::kRename && call.path.ends_with(suffix_) ? ETXTBSY : 0;
  }
  void After(const platform::IoCall&) override {}

 private:
  std::string suffix_;
};

TEST_F(Undo, AnEntryHeldOpenElsewhereStaysInPlace) {
  saveAll({{"a.txt", "saved"}});
  put("a.txt", "edited");
  const std::string key = keyOf("a.txt");
  const auto entries = scanned();
  Status st;
  {
    BusyRename busy("/a.txt");
    st = DiscardWorkingTreeChange(bg, repo_, entries, head_, key, keepingTrash());
  }
  ASSERT_FALSE(st);
  const auto* inUse = As<repository::FileInUseError>(st.error());
  ASSERT_NE(inUse, nullptr) << st.error().Message();
  EXPECT_EQ(inUse->Path, "a.txt");
  EXPECT_EQ(get("a.txt"), "edited");
  EXPECT_EQ(asideJournals(), 0u);
  EXPECT_TRUE(undoDirectories().empty());
}

TEST_F(Undo, AFolderRenamedOnlyByCaseMustGetItsSavedNameBack) {
  saveAll({{"Docs/a.txt", "saved"}}, {"Docs"});
  fs::rename(root() + "/Docs", root() + "/docs");
  put("docs/a.txt", "edited");
  const std::string key = keyOf("docs/a.txt");
  auto st = DiscardWorkingTreeChange(bg, repo_, scanned(), head_, key, keepingTrash());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "\"docs\" is saved as \"Docs\", and Quillomar keeps the saved name of a folder renamed only by case or "
            "accents; rename \"docs\" back to \"Docs\", then try again");
  EXPECT_EQ(get("docs/a.txt"), "edited");
}

TEST_F(Undo, AnUndoKilledAfterTheMoveAsideIsPutBackOnTheNextOpen) {
  saveAll({{"sub/a.txt", "saved"}}, {"sub"});
  put("sub/a.txt", "edited");
  const std::string key = keyOf("sub/a.txt");
  const auto entries = scanned();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process is killed inside the Trash call, with the entry in its aside directory.
    (void)DiscardWorkingTreeChange(bg, repo_, entries, head_, key, [](std::string_view) -> Status {
      ::kill(::getpid(), SIGKILL);
      return Ok();
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(exists("sub/a.txt"));
  EXPECT_EQ(asideJournals(), 1u);
  ASSERT_EQ(undoDirectories().size(), 1u);

  auto reopened = repository::OpenRepository(bg, root(), dir_.Path("home"));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  ASSERT_TRUE(reopened->Close());
  EXPECT_EQ(get("sub/a.txt"), "edited");
  EXPECT_EQ(asideJournals(), 0u);
  EXPECT_TRUE(undoDirectories().empty());
}

TEST_F(Undo, TheSystemTrashRecordsTheOriginalPath) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string kept = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir_.Path("data").c_str(), 1);
  saveAll({{"a.txt", "saved"}});
  put("a.txt", "edited");
  auto st = discard("a.txt", SystemTrash());
  if (old) {
    ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(get("a.txt"), "saved");
  EXPECT_EQ(readAbs(dir_.Path("data/Trash/files/a.txt")), "edited");
  const std::string info = readAbs(dir_.Path("data/Trash/info/a.txt.trashinfo"));
  // The entry was in its aside directory when it went to the Trash; the record names where the person had it.
  EXPECT_NE(info.find("\nPath=" + platform::EncodeTrashPath(root() + "/a.txt") + "\n"), std::string::npos) << info;
}

}  // namespace
}  // namespace quillomar::undo
