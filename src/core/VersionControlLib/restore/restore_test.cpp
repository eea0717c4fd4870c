#include "core/VersionControlLib/restore/restore.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/restore/restore_testing.h"

namespace quillomar::restore {
namespace {

namespace fs = std::filesystem;
using restore_testing::Files;

std::vector<std::string> itemsOf(const RestorePlan& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan.Items) out.push_back(i.Action + " " + i.Path);
  return out;
}

std::vector<std::string> changesOf(const workingstatus::WorkingTreeStatus& st) {
  std::vector<std::string> out;
  for (const auto& c : st.Changes) out.push_back(c.ChangeType + " " + c.Path);
  return out;
}

class Restore : public restore_testing::saves {
 protected:
  scan::ScanOptions options() const { return scan::DefaultScanOptions(); }
};

TEST_F(Restore, ThePlanListsCreatesThenDeletesThenOverwrites) {
  const std::string target = save({}, {{"b.txt", "old b"}, {"a.txt", "same"}, {"new2.txt", "n"}, {"new1.txt", "n"},
                                       {"Case.txt", "c"}});
  ASSERT_TRUE(repository::importFileCommitObject(bg, repo_, target));
  auto early = BuildRestorePlan(bg, repo_, target);
  ASSERT_TRUE(early) << early.error().Message();
  // Without a Save, everything is created.
  EXPECT_EQ(early->CurrentCommitID, "");
  EXPECT_EQ(early->CreateCount, 5);

  const std::string head = save({target}, {{"b.txt", "new b"}, {"a.txt", "same"}, {"z.txt", "z"}, {"y.txt", "y"},
                                           {"case.txt", "c"}});
  publish(head);
  auto plan = BuildRestorePlan(bg, repo_, target);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->TargetCommitID, target);
  EXPECT_EQ(plan->CurrentCommitID, head);
  // A spelling change alone makes no item.
  EXPECT_EQ(itemsOf(*plan), (std::vector<std::string>{"create new1.txt", "create new2.txt", "delete y.txt",
                                                      "delete z.txt", "overwrite b.txt"}));
  EXPECT_EQ(plan->CreateCount, 2);
  EXPECT_EQ(plan->DeleteCount, 2);
  EXPECT_EQ(plan->OverwriteCount, 1);
  EXPECT_EQ(plan->Items.back().SizeBytes, 5);
  EXPECT_TRUE(plan->Items.back().Restorable);
}

TEST_F(Restore, PlanRefusals) {
  const std::string c = save({}, {{"a.txt", "a"}});
  publish(c);
  // An id no Save has, and a Save's id in upper case: Saves are stored under the lower-case spelling only.
  std::string upper = c;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& unknownID : {std::string(64, 'e'), upper}) {
    auto unknown = BuildRestorePlan(bg, repo_, unknownID);
    ASSERT_FALSE(unknown) << unknownID;
    EXPECT_EQ(unknown.error().Message(), "commit " + unknownID + " not found");
    auto whole = PrepareRestoreWorkingTree(bg, repo_, unknownID, options());
    ASSERT_FALSE(whole) << unknownID;
    EXPECT_EQ(whole.error().Message(), "commit " + unknownID + " not found");
  }

  ASSERT_TRUE(repo_.db.ExecContext(bg, "UPDATE commits SET restorable = 0 WHERE id = ?", c));
  auto notRestorable = BuildRestorePlan(bg, repo_, c);
  ASSERT_FALSE(notRestorable);
  EXPECT_EQ(notRestorable.error().Message(), "commit " + c + " is not restorable");
  // The single-file restore refuses it before it waits for the lock.
  auto lock = refs::tryWorkspaceMutationLock(repo_.layout.LocalRoot);
  ASSERT_TRUE(lock);
  auto file = PrepareFileRestoreWorkingTree(bg, repo_, c, "a.txt", options());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "commit " + c + " is not restorable");
  ASSERT_TRUE((*lock)());
}

TEST_F(Restore, AManifestMissingFromTheStoreRefusesThePlan) {
  const std::string c = save({}, {{"a.txt", "a"}});
  publish(c);
  ASSERT_TRUE(repo_.db.ExecContext(bg, "DELETE FROM file_manifest_chunks"));
  ASSERT_TRUE(repo_.db.ExecContext(bg, "DELETE FROM file_manifests"));
  auto plan = BuildRestorePlan(bg, repo_, c);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().Message().starts_with("target file a.txt is not restorable: ")) << plan.error().Message();
}

TEST_F(Restore, AWholeRestoreNeedsACleanTreeAndLeavesUnsavedChanges) {
  const std::string target = save({}, {{"a.txt", "old a"}, {"docs/x.txt", "x"}, {"gone.txt", "g"}}, {"docs"});
  const std::string head = save({target}, {{"a.txt", "new a"}, {"later.txt", "l"}});
  publish(head);
  disk({{"a.txt", "new a"}, {"later.txt", "l"}, {".DS_Store", "clutter"}});

  // The current Save restored over a clean tree writes nothing.
  auto same = PrepareRestoreWorkingTree(bg, repo_, head, options());
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->HasChanges);

  put("a.txt", "unsaved");
  auto refused = PrepareRestoreWorkingTree(bg, repo_, target, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "save or discard current Doveza changes before restoring a save");
  EXPECT_EQ(get("a.txt"), "unsaved");
  put("a.txt", "new a");

  auto st = PrepareRestoreWorkingTree(bg, repo_, target, options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(get("a.txt"), "old a");
  EXPECT_EQ(get("gone.txt"), "g");
  EXPECT_FALSE(exists("later.txt"));
  EXPECT_EQ(get("docs/x.txt"), "x");
  EXPECT_EQ(st->HeadCommitID, head);
  EXPECT_TRUE(st->HasChanges);
  EXPECT_EQ(get(".DS_Store"), "clutter");
}

TEST_F(Restore, AWholeRestoreWritesTheTargetsSpelling) {
  const std::string target = save({}, {{"Docs/x.txt", "x"}, {"Notes.txt", "n"}}, {"Docs"});
  const std::string head = save({target}, {{"docs/x.txt", "x"}, {"notes.txt", "n"}}, {"docs"});
  publish(head);
  disk({{"docs/x.txt", "x"}, {"notes.txt", "n"}}, {"docs"});
  auto plan = BuildRestorePlan(bg, repo_, target);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Items.empty());
  auto st = PrepareRestoreWorkingTree(bg, repo_, target, options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(get("Docs/x.txt"), "x");
  EXPECT_EQ(get("Notes.txt"), "n");
  EXPECT_FALSE(exists("docs"));
  EXPECT_FALSE(exists("notes.txt"));
  // The status compares by comparison key: a spelling alone is no change.
  EXPECT_TRUE(st->Changes.empty());
}

TEST_F(Restore, AWholeRestorePausesAtAnEntryTheGuardDidNotExpect) {
  const std::string target = save({}, {{"a.txt", "a"}});
  const std::string head = save({target}, {{"a.txt", "a"}, {"box/in.txt", "in"}}, {"box"});
  publish(head);
  // An excluded file in a folder the restore removes is left to the person: the folder stays.
  disk({{"a.txt", "a"}, {"box/in.txt", "in"}, {"box/.DS_Store", "x"}}, {"box"});
  auto st = PrepareRestoreWorkingTree(bg, repo_, target, options());
  ASSERT_FALSE(st);
  const auto* conflict = As<checkout::CheckoutWorkingTreeConflict>(st.error());
  ASSERT_NE(conflict, nullptr) << st.error().Message();
  EXPECT_TRUE(conflict->Unpublished);
  EXPECT_EQ(get("box/.DS_Store"), "x");
}

TEST_F(Restore, OneFile) {
  const std::string c1 = save({}, {{"a.txt", "a1"}, {"b.txt", "b1"}, {"f", "file f"}});
  const std::string c2 = save({c1}, {{"a.txt", "a2"}, {"b.txt", "b1"}, {"f/in.txt", "in"}}, {"f"});
  publish(c2);
  disk({{"a.txt", "a2"}, {"b.txt", "b unsaved"}, {"f/in.txt", "in"}}, {"f"});

  auto st = PrepareFileRestoreWorkingTree(bg, repo_, c1, "a.txt", options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(get("a.txt"), "a1");
  EXPECT_EQ(get("b.txt"), "b unsaved");  // other unsaved edits stay
  EXPECT_EQ(changesOf(*st), (std::vector<std::string>{"modified a.txt", "modified b.txt"}));

  // A folder holding an unsaved file stands where the file goes: nothing changes.
  put("f/mine.txt", "mine");
  auto blocked = PrepareFileRestoreWorkingTree(bg, repo_, c1, "f", options());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "paused: f/mine.txt changed while its files were applied and nothing was saved; keep a copy outside this "
            "destination before retrying");
  EXPECT_EQ(get("f/mine.txt"), "mine");
  // A folder whose content is all saved is replaced by the file.
  fs::remove(root() + "/f/mine.txt");
  auto replaced = PrepareFileRestoreWorkingTree(bg, repo_, c1, "f", options());
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(get("f"), "file f");

  struct Case {
    std::string commit, path, want;
  };
  const std::vector<Case> refusals = {
      {std::string(64, 'd'), "a.txt", "commit " + std::string(64, 'd') + " not found"},
      {c1, "none.txt", "file none.txt was not present in commit " + c1},
      {c2, "f", "f is a directory, not a saved file"},
  };
  for (const auto& r : refusals) {
    auto got = PrepareFileRestoreWorkingTree(bg, repo_, r.commit, r.path, options());
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().Message(), r.want);
  }
}

}  // namespace
}  // namespace quillomar::restore
