#include "core/VersionControlLib/checkpoint/controlled.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/application.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace controlled_test {

using namespace checkpoint_testing;

class ControlledCommitTest : public checkpointFixture {
 public:
  std::string localRef(std::string_view name) {
    auto row = repository::refCommitID(bg, repo_, name);
    EXPECT_TRUE(row);
    return row ? repository::optionalObjectIdHex(row->commitID) : std::string();
  }
  commit::SharedCommit read(const std::string& id) {
    commit::SharedCommit c;
    auto st = commit::ReadCommit(bg, repo_.objects, *objects::ParseObjectIdToRead(id), c);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }
  // A commit that adds z.txt ("zulu") on top of `parent`, its content stored but not on disk.
  std::string commitAddingZ(const references::SyncWorkspace& ws, const std::string& parent) {
    const filetree::File z = write("z.txt", "zulu");
    auto manifest = repo_.storeFileManifestTracked(bg, nullptr, z);
    EXPECT_TRUE(manifest) << manifest.error().Message();
    std::filesystem::remove(std::filesystem::path(repo_.folderPath) / "z.txt");
    auto parentTree = ws.fileTree(bg, objects::ObjectIdOfCheckedText(parent));
    EXPECT_TRUE(parentTree) << parentTree.error().Message();
    if (!manifest || !parentTree) return "";
    std::vector<filetree::sharedFileVersion> before;
    for (const auto& entry : *parentTree) before.push_back(entry.second);
    filetree::sharedFileVersion added = fileEntry("z.txt", z.ContentHash, z.SizeBytes);
    added.ManifestHash = manifest->Hash.Hex();
    added.ID = filetree::sharedFileVersionID(added);
    std::vector<filetree::sharedFileVersion> entries = before;
    entries.push_back(added);
    return commitOf(entries, parent, before, nullptr);
  }
  std::string onDisk(const std::string& path) {
    std::ifstream in(std::filesystem::path(repo_.folderPath) / path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<filetree::File> tree() { return {write("a.txt", "alpha"), write("Docs/b.txt", "bravo")}; }
  CommitResult initial() {
    CommitResult r;
    auto st = CreateInitialControlledCommit(bg, repo_, tree(), "local user", r);
    EXPECT_TRUE(st) << st.error().Message();
    return r;
  }
};

TEST_F(ControlledCommitTest, InitialCommitMovesBothRefsAndProjectsTheCommit) {
  CommitResult r;
  auto st = CreateInitialControlledCommitAt(bg, repo_, tree(), "", "local user", r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_GE(r.ChangedFileCount, 2);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
  EXPECT_EQ(sharedRef("OBSERVED"), r.CommitID.Hex());
  EXPECT_EQ(localRef("HEAD"), r.CommitID.Hex());
  EXPECT_EQ(localRef("OBSERVED"), r.CommitID.Hex());
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_EQ(c.EventType, "folder_initialized");
  EXPECT_EQ(c.Kind, "user_commit");
  EXPECT_EQ(c.Message, "Initial commit");
  EXPECT_TRUE(c.Parents.empty());
  EXPECT_TRUE(c.Restorable);
  EXPECT_NE(c.ContentRoot, c.TargetHash);  // the content root covers the manifests
}

TEST_F(ControlledCommitTest, RefusalsBeforeAnythingIsWritten) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  struct caseRow {
    const char* name;
    std::optional<std::string> expected;
    const char* kind;
    const char* want;
  };
  const caseRow cases[] = {
      {"other expected head", hashOf('f'), "user_commit",
       "the Doveza changed before this save finished; check the Doveza again and retry"},
      {"empty expected head after a first commit", std::string(), "user_commit",
       "the Doveza changed before this save finished; check the Doveza again and retry"},
      {"soft kind", std::nullopt, "soft_commit", "unsupported controlled commit kind \"soft_commit\""},
  };
  for (const caseRow& c : cases) {
    CommitResult r;
    auto st = createControlledCommit(bg, repo_, tree(), "m", "", c.expected, c.kind, "saved_version", {}, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(objectFiles(), before) << c.name;
    EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex()) << c.name;
  }
  CommitResult unused;
  auto st = createControlledCommit(bg, repo_, tree(), "m", "", hashOf('f'), "user_commit", "x", {}, unused);
  EXPECT_TRUE(Is(st.error(), ErrFolderChangedBeforeSave()));
}

TEST_F(ControlledCommitTest, UnchangedTreeStillCommitsAndReusesManifests) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  CommitResult r;
  auto st = createControlledCommit(bg, repo_, tree(), "   ", "", first.CommitID.Hex(), "system_commit", "observed_change",
                                   {}, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(r.CommitID, first.CommitID);
  EXPECT_EQ(r.ChangedFileCount, 0);
  EXPECT_EQ(objectFiles(), before + 1);  // only the commit: trees and content are reused
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_EQ(c.Message, "Update folder");
  EXPECT_EQ(c.Parents, std::vector<std::string>{first.CommitID.Hex()});
  EXPECT_TRUE(c.Changes.empty());
  EXPECT_EQ(sharedRef("OBSERVED"), r.CommitID.Hex());
}

TEST_F(ControlledCommitTest, FailedPublicationRemovesWhatTheCommitCreated) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  std::vector<std::string> steps;
  std::optional<objects::ObjectId> parent;
  ControlledCommitHooks hooks;
  hooks.Prepare = [&](const PreparedControlledCommit& p, UndoFunc& undo) -> Status {
    steps.push_back("prepare " + std::to_string(p.FileCount));
    parent = p.ParentCommitID;
    undo = [&]() -> Status {
      steps.push_back("undo");
      return Ok();
    };
    return Fail(Errorf("participant refused"));
  };
  hooks.AfterPublish = [&](const PreparedControlledCommit&) -> Status {
    steps.push_back("after");
    return Ok();
  };
  std::vector<filetree::File> files = tree();
  files.push_back(write("c.txt", "charlie"));
  CommitResult r;
  auto st = createControlledCommit(bg, repo_, files, " keep spaces ", "", std::nullopt, "user_commit",
                                   "saved_version", hooks, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "publish Doveza checkpoint: participant refused");
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare 3", "undo"}));
  EXPECT_EQ(repository::optionalObjectIdHex(parent), first.CommitID.Hex());  // the commit would have gone onto the head
  EXPECT_EQ(objectFiles(), before);
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());
  EXPECT_EQ(r.CommitID, objects::ObjectId{});

  // While an object transfer holds the retention lease, the failure is joined and every object stays.
  auto lease = filelock::AcquireShared(bg, objectgc::objectRetentionLockPath(repo_.localPath));
  ASSERT_TRUE(lease);
  st = createControlledCommit(bg, repo_, files, "m", "", std::nullopt, "user_commit", "saved_version", hooks, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "publish Doveza checkpoint: participant refused\nobject transfer or collection is in progress");
  EXPECT_GT(objectFiles(), before);
  ASSERT_TRUE((*lease)());
}

TEST_F(ControlledCommitTest, FailingAfterPublishReportsThePublishedCommit) {
  const CommitResult first = initial();
  ControlledCommitHooks hooks;
  hooks.AfterPublish = [](const PreparedControlledCommit&) -> Status { return Fail(Errorf("late step")); };
  std::vector<filetree::File> files = tree();
  files.push_back(write("c.txt", "charlie"));
  const size_t before = objectFiles();
  CommitResult r;
  auto st = createControlledCommit(bg, repo_, files, " keep spaces ", "", first.CommitID.Hex(), "user_commit",
                                   "saved_version", hooks, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refs::ErrStatePublished())) << st.error().Message();
  EXPECT_EQ(r.CommitID.Hex().size(), 64u);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
  EXPECT_GT(objectFiles(), before);
  EXPECT_EQ(read(r.CommitID.Hex()).Message, " keep spaces ");
}

TEST_F(ControlledCommitTest, PendingCheckoutRefusesTheNextPublication) {
  const CommitResult first = initial();
  // A publication whose checkout never ran: its journal names the commit that a later publication expects as HEAD.
  const filetree::File z = write("z.txt", "zulu");
  auto manifest = repo_.storeFileManifestTracked(bg, nullptr, z);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  filetree::sharedFileVersion entry = fileEntry("z.txt", z.ContentHash, z.SizeBytes);
  entry.ManifestHash = manifest->Hash.Hex();
  entry.ID = filetree::sharedFileVersionID(entry);
  const std::string pending = commitOf({entry}, "", {}, nullptr);
  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  auto journal = checkout::prepareCheckoutJournal(bg, ws, first.CommitID.Hex(), pending, {});
  ASSERT_TRUE(journal) << journal.error().Message();
  FolderCheckpointPublication p;
  p.CommitHash = first.CommitID.Hex();
  p.ExpectedHead = pending;
  auto st = PublishFolderCheckpoint(bg, ws, {}, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "finish the pending checkout before publishing another snapshot: a previous checkout is pending");
  EXPECT_TRUE(Is(st.error(), ErrCheckoutPending()));
  // Republishing the expected HEAD itself skips the check (and then meets the compare-and-swap).
  p.CommitHash = pending;
  st = PublishFolderCheckpoint(bg, ws, {}, p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("version conflict"), std::string::npos) << st.error().Message();
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());
}

TEST_F(ControlledCommitTest, ReplannedMaterialisingPublicationChecksTheFilesOut) {
  const CommitResult first = initial();
  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  const std::string next = commitAddingZ(ws, first.CommitID.Hex());
  ASSERT_FALSE(next.empty());

  // A compare-and-swap that fails removes the checkout journal the publication wrote.
  FolderCheckpointPublication stale;
  stale.CommitHash = next;
  stale.ExpectedHead = first.CommitID.Hex();
  stale.ExpectedObserved = hashOf('2');
  stale.AdvanceObserved = true;
  stale.MaterializeFiles = true;
  auto refused = PublishFolderCheckpoint(bg, ws, {}, stale);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), refs::ErrStatePublished()));
  EXPECT_TRUE(IsNotFound(checkout::readCheckoutJournal(ws, next).error()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(repo_.folderPath) / "z.txt"));

  int replans = 0;
  std::vector<std::string> steps;
  FolderCheckpointPublication p;
  p.CommitHash = next;
  p.ExpectedHead = hashOf('1');  // planned against a HEAD that has moved on
  p.MaterializeFiles = true;
  p.Replan = [&](std::string_view head) -> Result<std::pair<FolderCheckpointPublication, refs::PublishRefHooks>> {
    ++replans;
    EXPECT_EQ(head, first.CommitID.Hex());
    FolderCheckpointPublication again;
    again.CommitHash = next;
    again.ExpectedHead = std::string(head);
    again.MaterializeFiles = true;
    again.Replan = [&](std::string_view) -> Result<std::pair<FolderCheckpointPublication, refs::PublishRefHooks>> {
      ++replans;
      return Fail(Errorf("re-planned twice"));
    };
    refs::PublishRefHooks hooks;
    hooks.AfterPublish = [&]() -> Status {
      steps.push_back("after");
      return Ok();
    };
    return std::make_pair(again, hooks);
  };
  auto st = PublishFolderCheckpoint(bg, ws, {}, p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(replans, 1);
  EXPECT_EQ(steps, std::vector<std::string>{"after"});
  EXPECT_EQ(sharedRef("HEAD"), next);
  EXPECT_EQ(onDisk("z.txt"), "zulu");
  auto journal = checkout::readCheckoutJournal(ws, next);
  ASSERT_FALSE(journal);
  EXPECT_TRUE(IsNotFound(journal.error())) << journal.error().Message();
}

TEST_F(ControlledCommitTest, FilesAppliedBeforePublicationAreRolledBackWhenTheRefsDoNotMove) {
  const CommitResult first = initial();
  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  const std::string next = commitAddingZ(ws, first.CommitID.Hex());
  ASSERT_FALSE(next.empty());
  const std::string applicationDir = checkout::fileApplicationDirectory(ws);

  std::vector<std::string> steps;
  refs::PublishRefHooks hooks;
  hooks.Prepare = [&](refs::UndoFunc& undo) -> Status {
    steps.push_back("prepare");
    undo = [&]() -> Status {
      steps.push_back("undo " + onDisk("z.txt"));
      return Ok();
    };
    return Ok();
  };
  hooks.AfterPublish = [&]() -> Status {
    steps.push_back("after " + onDisk("z.txt"));
    return Ok();
  };
  FolderCheckpointPublication p;
  p.CommitHash = next;
  p.ExpectedHead = first.CommitID.Hex();
  p.ApplyFilesBeforePublish = true;
  p.AdvanceObserved = true;
  p.ExpectedObserved = hashOf('2');  // the compare-and-swap fails after the files were applied
  auto st = PublishFolderCheckpoint(bg, ws, hooks, p);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), refs::ErrStatePublished()));
  // The working tree is rolled back before the caller's own undo runs.
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "undo <missing>"}));
  EXPECT_EQ(onDisk("z.txt"), "<missing>");
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());

  steps.clear();
  p.ExpectedObserved = first.CommitID.Hex();
  st = PublishFolderCheckpoint(bg, ws, hooks, p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "after zulu"}));
  EXPECT_EQ(sharedRef("HEAD"), next);
  EXPECT_EQ(sharedRef("OBSERVED"), next);
  EXPECT_FALSE(std::filesystem::exists(applicationDir));
}

TEST_F(ControlledCommitTest, PublicationRefusesMalformedIds) {
  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  const std::pair<std::string, std::string> cases[] = {
      {std::string(63, 'a'), ""},
      {hashOf('a'), std::string(63, 'b') + "z"},
  };
  for (const auto& c : cases) {
    FolderCheckpointPublication p;
    p.CommitHash = c.first;
    p.ExpectedObserved = c.second;
    auto st = PublishFolderCheckpoint(bg, ws, {}, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid Doveza checkpoint publication");
  }
}

TEST_F(ControlledCommitTest, SoftCommitMovesOnlyObservedAndSkipsAnUnchangedTree) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  CommitResult same;
  ASSERT_TRUE(CreateSoftCommit(bg, repo_, tree(), "", "", same));
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.CommitID, first.CommitID);
  EXPECT_EQ(objectFiles(), before);

  std::vector<filetree::File> files = tree();
  files[0].ContentHash = hashOf('c');  // observed only: never read
  files[0].SizeBytes = 99;
  CommitResult r;
  auto st = CreateSoftCommit(bg, repo_, files, "", "", r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.ChangedFileCount, 1);
  EXPECT_EQ(sharedRef("OBSERVED"), r.CommitID.Hex());
  EXPECT_EQ(localRef("OBSERVED"), r.CommitID.Hex());
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_EQ(c.Kind, "soft_commit");
  EXPECT_EQ(c.EventType, "observed_change");
  EXPECT_EQ(c.Message, "Refresh checkpoint");
  EXPECT_EQ(c.CreatedBy, "filesystem refresh");
  EXPECT_FALSE(c.Restorable);
}

TEST_F(ControlledCommitTest, SoftCommitRefusesASharedObservedItHasNotProjected) {
  const CommitResult first = initial();
  // Another device moved the shared OBSERVED and this device has not projected it yet.
  const std::string other = hashOf('d');
  ASSERT_TRUE(storagefile::writeAtomic(repo_.layout.RefsRoot + "/files/OBSERVED", other + "\n", 0644));
  std::vector<filetree::File> files = tree();
  files[0].ContentHash = hashOf('c');
  CommitResult r;
  auto st = CreateSoftCommit(bg, repo_, files, "", "", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "publish soft commit: version conflict for files/OBSERVED: expected " +
                                      first.CommitID.Hex() + ", current " + other);
  EXPECT_EQ(sharedRef("OBSERVED"), other);
}

TEST_F(ControlledCommitTest, SoftCommitOfAnEmptyDovezaPublishesAnEmptyCommit) {
  CommitResult r;
  auto st = CreateSoftCommit(bg, repo_, {}, "", "", r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.FileCount, 0);
  EXPECT_EQ(sharedRef("OBSERVED"), r.CommitID.Hex());
  EXPECT_TRUE(sharedRef("HEAD").empty());
}

}  // namespace controlled_test
}  // namespace quillomar::checkpoint
