#include "core/VersionControlLib/checkout/checkout.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "platform/ioseam.h"
#include "testing/prefixcut.h"

#include "core/VersionControlLib/checkout/checkout_testing.h"
#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "platform/fs.h"

namespace quillomar::checkout {
namespace {

using checkout_testing::dirV;
using checkout_testing::fileV;
using checkout_testing::setOf;

// A Doveza whose working folder holds commit c0; c1 changes a file, turns the folder "d" into a file, removes a file,
// adds a folder with a file and a file whose name holds "~".
class PublishedCheckout : public checkout_testing::doveza {
 protected:
  void SetUp() override {
    doveza::SetUp();
    put("a.txt", "a0");
    put("d/x.txt", "x0");
    put("old.txt", "old");
    c0_ = putCommit({}, {saved("a.txt", "a0"), dirV("d"), saved("d/x.txt", "x0"), saved("old.txt", "old")});
    c1_ = putCommit({c0_}, {saved("a.txt", "a1"), saved("d", "d is a file"), dirV("n"), saved("n/new.txt", "new"),
                            saved("t~1.txt", "tilde")});
    setHead(c0_);
  }
  // The Save's part: the journal, then the HEAD moves.
  void publish() {
    ASSERT_TRUE(prepareCheckoutJournal(bg, *ws_, c0_, c1_, {})) << prepareCheckoutJournal(bg, *ws_, c0_, c1_, {}).error().Message();
    setHead(c1_);
  }
  void expectTarget() {
    EXPECT_EQ(get("a.txt"), "a1");
    EXPECT_EQ(get("d"), "d is a file");
    EXPECT_EQ(get("n/new.txt"), "new");
    EXPECT_EQ(get("t~1.txt"), "tilde");
    EXPECT_FALSE(exists("old.txt"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (e.path().string().find("/.quillomar/") != std::string::npos || name == ".quillomar") continue;
      EXPECT_EQ(name.find(".quillomar-restore-"), std::string::npos) << e.path();
      EXPECT_EQ(name.find(".quillomar-backup-"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(IsNotFound(readCheckoutJournal(*ws_, c1_).error()));
  }
  std::string c0_, c1_;
};

TEST_F(PublishedCheckout, BringsTheFolderToTheHeadAndRemovesTheJournal) {
  publish();
  auto st = CheckoutPublishedFiles(bg, *ws_, c1_);
  ASSERT_TRUE(st) << st.error().Message();
  expectTarget();
  // Without a journal a second checkout only restores what is missing.
  ASSERT_TRUE(platform::Remove(root() + "/n/new.txt"));
  put("a.txt", "edited after");  // holds neither version: the guard stops
  auto paused = CheckoutPublishedFiles(bg, *ws_, c1_);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(),
            "checkout paused: a.txt changed after publication; keep a copy outside this destination before retrying");
  put("a.txt", "a1");
  ASSERT_TRUE(CheckoutPublishedFiles(bg, *ws_, c1_));
  EXPECT_EQ(get("n/new.txt"), "new");
}

TEST_F(PublishedCheckout, RefusesAJournalWhoseTargetIsNotTheHead) {
  ASSERT_TRUE(prepareCheckoutJournal(bg, *ws_, c0_, c1_, {}));
  auto st = CheckoutPublishedFiles(bg, *ws_, c1_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot checkout a non-current file HEAD");
  auto check = CheckPublishedFiles(bg, *ws_, c1_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "published checkout target changed");
  EXPECT_EQ(get("a.txt"), "a0");
}

TEST_F(PublishedCheckout, AnUntrackedFileInARemovedFolderPauses) {
  put("d/mine.txt", "unsaved");
  publish();
  auto check = CheckPublishedFiles(bg, *ws_, c1_);
  ASSERT_FALSE(check);
  auto st = CheckoutPublishedFiles(bg, *ws_, c1_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkout paused: d/mine.txt changed after publication; keep a copy outside this destination before "
            "retrying");
  EXPECT_EQ(get("d/mine.txt"), "unsaved");
  EXPECT_TRUE(readCheckoutJournal(*ws_, c1_));
}

TEST_F(PublishedCheckout, FolderRemovalStopsAtAnythingThePlanDidNotHold) {
  const VersionSet before = setOf({dirV("d"), fileV("d/x.txt", "x0")});
  put("d/late.txt", "created after the guard");
  auto st = removeCheckedWorkingEntry(repo_, before, root() + "/d", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(As<CheckoutWorkingTreeConflict>(st.error()), nullptr);
  EXPECT_EQ(get("d/late.txt"), "created after the guard");
  ASSERT_TRUE(platform::Remove(root() + "/d/late.txt"));
  put("d/x.txt", "edited after the guard");
  EXPECT_FALSE(removeCheckedWorkingEntry(repo_, before, root() + "/d", nullptr));
  EXPECT_EQ(get("d/x.txt"), "edited after the guard");
  put("d/x.txt", "x0");
  ASSERT_TRUE(removeCheckedWorkingEntry(repo_, before, root() + "/d", nullptr));
  EXPECT_FALSE(exists("d"));

  // The reserved name blocks only the shared directory at the root.
  put("docs/.quillomar-notes/n.txt", "n");
  const VersionSet notes = setOf({dirV("docs/.quillomar-notes"), fileV("docs/.quillomar-notes/n.txt", "n")});
  ASSERT_TRUE(removeCheckedWorkingEntry(repo_, notes, root() + "/docs/.quillomar-notes", nullptr));
  EXPECT_FALSE(exists("docs/.quillomar-notes"));
  auto reserved = removeCheckedWorkingEntry(repo_, {}, root() + "/.quillomar", nullptr);
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(exists(".quillomar"));
}

TEST_F(PublishedCheckout, IncomingFilesOverUnsavedWork) {
  std::vector<filetree::FileVersion> cur, inc;
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", 24 - i);
    cur.push_back(saved(name, "saved"));
    inc.push_back(saved(name, "incoming"));
    put(name, "unsaved edit");
  }
  const std::string current = putCommit({}, cur);
  const std::string incoming = putCommit({current}, inc);
  auto st = ValidateIncomingFiles(bg, *ws_, " " + current + "\n", incoming);
  ASSERT_FALSE(st);
  std::string want = "unsaved_files_block_incoming: {\"paths\":[";
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "\"f%02d.txt\"", i);
    want += (i ? "," : "") + std::string(name);
  }
  want += "],\"total\":25}";
  EXPECT_EQ(st.error().Message(), want);
  const auto* d = As<UnsavedFilesBlockIncomingError>(st.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Total, 25);
  // The ids as values, as a fast-forward hands them over, meet the same refusal.
  const auto currentID = objects::ParseObjectId(current), incomingID = objects::ParseObjectId(incoming);
  ASSERT_TRUE(currentID && incomingID);
  auto typed = ValidateIncomingFiles(bg, *ws_, currentID, *incomingID);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(), want);
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    put(name, "saved");
  }
  EXPECT_TRUE(ValidateIncomingFiles(bg, *ws_, current, incoming));
  EXPECT_TRUE(ValidateIncomingFiles(bg, *ws_, currentID, *incomingID));
}

TEST_F(PublishedCheckout, SafetySnapshots) {
  auto id = CreateFileSafetySnapshot(*ws_, c0_, c1_, std::nullopt, "sync-fast-forward");
  ASSERT_TRUE(id) << id.error().Message();
  const std::string path = repo_.layout.LocalRoot + "/sync-snapshots/" + *id + ".json";
  const std::string text = readAbs(path);
  EXPECT_EQ(text.rfind("{\"commitMap\":null,\"createdAt\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"domain\":\"files\",\"head\":\"" + c0_ + "\",\"id\":\"" + *id + "\",\"origin\":\"" + c1_ +
                      "\",\"sourceDevice\":\"sync-fast-forward\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(DiscardFileSafetySnapshot(*ws_, "snapshot-../../folder").error().Message(),
            "invalid file safety snapshot id");
  ASSERT_TRUE(DiscardFileSafetySnapshot(*ws_, " " + *id + " "));
  EXPECT_FALSE(platform::Lstat(path));
  EXPECT_TRUE(DiscardFileSafetySnapshot(*ws_, *id));
  EXPECT_FALSE(sameFileTree(bg, *ws_, "", c0_));
  EXPECT_TRUE(sameFileTree(bg, *ws_, c0_, c0_));
  EXPECT_FALSE(sameFileTree(bg, *ws_, c0_, c1_));
}

// Stops the working folder's file operations from the n-th one on, as a process that dies there. Operations outside
// the working folder (the shared directory, the local root) run.
class PrefixCut {
 public:
  PrefixCut(std::string root, size_t cut) : root_(std::move(root) + "/"), cut_([this](std::string_view p) {
    return p.starts_with(root_) && !p.substr(root_.size()).starts_with(".quillomar");
  }, cut) {}
  size_t seen() { return cut_.seen(); }

 private:
  std::string root_;
  quillomar::testing::PrefixCut cut_;
};

TEST_F(PublishedCheckout, EveryPrefixOfTheFileOperationsKeepsThePersonsContent) {
  const std::string unknownBackup = "a.txt.quillomar-backup-" + checkoutScratchIdentity(c1_);
  const std::string real = std::filesystem::canonical(root()).string();
  auto reset = [&] {
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      if (e.path().filename() != ".quillomar") std::filesystem::remove_all(e.path());
    }
    put("a.txt", "a0");
    put("d/x.txt", "x0");
    put("old.txt", "old");
    put("mine.txt", "mine");
    put(unknownBackup, "unknown content");
    (void)removeCheckoutJournal(*ws_, c1_);
    setHead(c0_);
    publish();
  };
  reset();
  size_t total = 0;
  {
    PrefixCut count(real, SIZE_MAX);
    ASSERT_TRUE(CheckoutPublishedFiles(bg, *ws_, c1_));
    total = count.seen();
  }
  ASSERT_GT(total, 10u);
  for (size_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " operations");
    reset();
    {
      PrefixCut stop(real, cut);
      (void)CheckoutPublishedFiles(bg, *ws_, c1_);
    }
    // Whatever the cut, each path holds its old or its new content, and nothing of the person's is gone.
    const std::string a = get("a.txt");
    EXPECT_TRUE(a == "a0" || a == "a1") << a;
    EXPECT_EQ(get("mine.txt"), "mine");
    EXPECT_EQ(get(unknownBackup), "unknown content");
    if (exists("d/x.txt")) {
      EXPECT_EQ(get("d/x.txt"), "x0");
    }
    if (exists("old.txt")) {
      EXPECT_EQ(get("old.txt"), "old");
    }
    if (exists("n/new.txt")) {
      EXPECT_EQ(get("n/new.txt"), "new");
    }
    auto st = RecoverPendingCheckout(bg, *ws_, c1_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(get("mine.txt"), "mine");
    EXPECT_EQ(get(unknownBackup), "unknown content");
    ASSERT_TRUE(platform::Remove(root() + "/" + unknownBackup));
    // A cut between the backup link and its removal can leave a second name of the old file under a random suffix
    // (the scratch name was taken by the unknown backup); it is a copy of saved content, never the only one.
    std::vector<std::string> litter;
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("a.txt.quillomar-backup-")) litter.push_back(name);
    }
    for (const auto& name : litter) {
      EXPECT_EQ(get(name), "a0") << name;
      ASSERT_TRUE(platform::Remove(root() + "/" + name));
    }
    expectTarget();
  }
}

class CleanWorkingTree : public checkout_testing::doveza {};

TEST_F(CleanWorkingTree, AgainstTheHeadOrWithoutOne) {
  put(".DS_Store", "clutter");
  EXPECT_TRUE(ValidateFileWorkingTreeClean(bg, *ws_));
  EXPECT_TRUE(ValidateIncomingFiles(bg, *ws_, "  ", std::string(64, 'a')));
  put("a.txt", "a");
  auto dirty = ValidateIncomingFiles(bg, *ws_, "", std::string(64, 'a'));
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().Message(), "working_tree_dirty: commit local changes before pull");
  auto dirtyWithoutHead = ValidateIncomingFiles(bg, *ws_, std::nullopt, objects::ObjectId());
  ASSERT_FALSE(dirtyWithoutHead);
  EXPECT_EQ(dirtyWithoutHead.error().Message(), "working_tree_dirty: commit local changes before pull");

  const std::string c0 = putCommit({}, {saved("a.txt", "a")});
  setHead(c0);
  ASSERT_TRUE(projectPublishedCommitLocked(bg, *ws_, c0));
  EXPECT_TRUE(ValidateFileWorkingTreeClean(bg, *ws_)) << ValidateFileWorkingTreeClean(bg, *ws_).error().Message();
  put("a.txt", "edited");
  EXPECT_FALSE(ValidateFileWorkingTreeClean(bg, *ws_));
}

// A checkout process killed at each point of the crash table is finished by the recovery.
struct crashPoint {
  std::string step;
  int nth;
};
class CheckoutCrash : public PublishedCheckout, public ::testing::WithParamInterface<crashPoint> {};

TEST_P(CheckoutCrash, RecoveryFinishesTheCheckout) {
  const crashPoint point = GetParam();
  put("a.txt.quillomar-backup-" + checkoutScratchIdentity(c1_), "unknown content");  // never removed
  if (point.step != "before-apply") publish();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (point.step == "before-apply") {
      // The Save's publication step: the journal is written, then the process dies before the HEAD moves.
      ::kill(::getpid(), SIGKILL);
    }
    int seen = 0;
    setCheckoutHookForTesting([&](std::string_view step, std::string_view) -> Status {
      if (step == point.step && ++seen == point.nth) ::kill(::getpid(), SIGKILL);
      return {};
    });
    auto ws = references::OpenMutationWorkspace(root(), dir_.Path("home"));
    if (!ws) ::_exit(2);
    (void)CheckoutPublishedFiles(Context::Background(), *ws, c1_);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  if (point.step == "before-apply") {
    // Nothing of the checkout happened; the Save publishes afterwards.
    EXPECT_EQ(get("a.txt"), "a0");
    publish();
  }
  auto st = RecoverPendingCheckout(bg, *ws_, c1_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(get("a.txt.quillomar-backup-" + checkoutScratchIdentity(c1_)), "unknown content");
  ASSERT_TRUE(platform::Remove(root() + "/a.txt.quillomar-backup-" + checkoutScratchIdentity(c1_)));
  expectTarget();
}

INSTANTIATE_TEST_SUITE_P(Points, CheckoutCrash,
                         ::testing::Values(crashPoint{"before-apply", 0}, crashPoint{"remove", 1},
                                           crashPoint{"remove", 2}, crashPoint{"write", 1}, crashPoint{"write", 3},
                                           crashPoint{"write", 5}, crashPoint{"flushed", 1},
                                           crashPoint{"projected", 1}),
                         [](const ::testing::TestParamInfo<crashPoint>& info) {
                           std::string name = info.param.step + std::to_string(info.param.nth);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillomar::checkout
