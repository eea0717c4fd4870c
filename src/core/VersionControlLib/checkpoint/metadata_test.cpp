#include "core/VersionControlLib/checkpoint/metadata.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace metadata_test {

using namespace checkpoint_testing;

class MetadataCheckpointTest : public checkpointFixture {
 public:
  bool stored(const std::string& id) {
    auto has = repo_.objects.Has(bg, *objects::ParseObjectIdToRead(id));
    EXPECT_TRUE(has);
    return has && *has;
  }
  commit::SharedCommit read(const std::string& id) {
    commit::SharedCommit c;
    auto st = commit::ReadCommit(bg, repo_.objects, *objects::ParseObjectIdToRead(id), c);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }
  CommitResult initial() {
    CommitResult r;
    auto st = CreateInitialControlledCommit(bg, repo_, {write("a.txt", "alpha"), write("Docs/b.txt", "bravo")},
                                            "local user", r);
    EXPECT_TRUE(st) << st.error().Message();
    return r;
  }
  // Dependencies that put one record through the checkpoint's own store and report a record change.
  std::function<Result<PreparedCheckpointDependencies>(const CheckpointSnapshot&)> recordDeps(std::string id) {
    return [this, id](const CheckpointSnapshot& snapshot) -> Result<PreparedCheckpointDependencies> {
      const Repository store = snapshot.Objects(repo_);
      auto index = stateindex::NewPersistentIndex(bg, store.objects);
      stateindex::IndexedRecord record;
      record.Kind = "test";
      record.ID = id;
      record.Data = "{}";
      auto recordID = index.PutRecord(record);
      if (!recordID) return Fail(recordID.error());
      PreparedCheckpointDependencies deps;
      deps.RecordChanges = {{"notes", id, "", recordID->Hex()}};
      return deps;
    };
  }
};

TEST_F(MetadataCheckpointTest, UnchangedStateStillPublishesACommitWithTheSameEntries) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = PreserveFileMetadata;
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomic(&repo_, first.CommitID.Hex(), "", "", hooks, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_NE(r.CommitID, first.CommitID);
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.ChangedFileCount, 0);
  EXPECT_EQ(objectFiles(), before + 1);  // only the commit: the tree is the base's
  const commit::SharedCommit c = read(r.CommitID.Hex());
  const commit::SharedCommit base = read(first.CommitID.Hex());
  EXPECT_EQ(c.Parents, std::vector<std::string>{first.CommitID.Hex()});
  EXPECT_EQ(c.Kind, "system_commit");
  EXPECT_EQ(c.EventType, "saved_version");
  EXPECT_EQ(c.Mode, "controlled");
  EXPECT_TRUE(c.Restorable);
  EXPECT_EQ(c.Message, "");
  EXPECT_EQ(c.CreatedBy, "");
  EXPECT_TRUE(c.Changes.empty());
  EXPECT_EQ(c.TargetHash, base.TargetHash);
  EXPECT_EQ(c.ContentRoot, base.ContentRoot);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
  EXPECT_EQ(sharedRef("OBSERVED"), first.CommitID.Hex());  // OBSERVED is neither expected nor moved
  auto local = repository::refCommitID(bg, repo_, "HEAD");
  ASSERT_TRUE(local);
  EXPECT_EQ(repository::optionalObjectIdHex(local->commitID), r.CommitID.Hex());
}

TEST_F(MetadataCheckpointTest, RefusalsLeaveRefsAndObjectsAlone) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  ControlledCommitHooks preserve;
  preserve.ResolveFileMetadata = PreserveFileMetadata;
  ControlledCommitHooks rootOnly = preserve;
  rootOnly.StateRoot = rootOf('5');
  struct caseRow {
    const char* name;
    bool nullRepo;
    std::string base;
    ControlledCommitHooks hooks;
    const char* want;
    bool folderChanged;
  };
  const caseRow cases[] = {
      {"no repository", true, first.CommitID.Hex(), preserve, "repository is unavailable", false},
      {"nothing to build on", false, "", preserve, "metadata checkpoint requires a base HEAD or initial state", false},
      {"stale base", false, hashOf('f'), preserve, "the Doveza changed before this save finished", true},
      {"initial state over an existing HEAD", false, "", rootOnly, "the Doveza changed before this save finished",
       true},
      {"no resolver", false, first.CommitID.Hex(), {}, "metadata checkpoint requires file metadata resolver", false},
  };
  for (const caseRow& c : cases) {
    CommitResult r;
    auto st = CreateMetadataCheckpointAtomic(c.nullRepo ? nullptr : &repo_, c.base, "m", "a", c.hooks, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // The sentinel itself, not a wrapper around it: the message is exactly the sentinel's.
    EXPECT_EQ(Is(st.error(), ErrFolderChangedBeforeSave()), c.folderChanged) << c.name;
    EXPECT_EQ(objectFiles(), before) << c.name;
    EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex()) << c.name;
    EXPECT_EQ(r.CommitID, objects::ObjectId{}) << c.name;
  }
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomicContext(nullptr, &repo_, first.CommitID.Hex(), "m", "a", preserve, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checkpoint context is required");
}

TEST_F(MetadataCheckpointTest, InitialStateCheckpointHasNoParentAndNoEntries) {
  int resolverCalls = 0;
  ControlledCommitHooks hooks;
  hooks.PrepareDependencies = recordDeps("r1");
  hooks.ResolveFileMetadata = [&](const std::vector<PreparedCommitFile>& files) {
    ++resolverCalls;
    EXPECT_TRUE(files.empty());
    return PreserveFileMetadata(files);
  };
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomicContext(&bg, &repo_, "", "state", "someone", hooks, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(resolverCalls, 1);
  EXPECT_EQ(r.FileCount, 0);
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_TRUE(c.Parents.empty());
  EXPECT_EQ(c.StateRoot.size(), 64u);
  EXPECT_EQ(c.Message, "state");
  EXPECT_EQ(c.CreatedBy, "someone");
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());

  // Without dependencies an initial state checkpoint needs a non-empty root of its own.
  repository::Repository fresh = repo_;
  ControlledCommitHooks empty;
  empty.StateRoot = stateindex::IndexRoot();
  empty.ResolveFileMetadata = PreserveFileMetadata;
  std::filesystem::remove(refs::refFilePath(repo_.layout, "files", "HEAD"));
  CommitResult none;
  st = CreateMetadataCheckpointAtomic(&fresh, "", "m", "a", empty, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "initial state checkpoint requires a nonempty state root");
}

TEST_F(MetadataCheckpointTest, NewFileMetadataRewritesTheTreeAndKeepsTheEntries) {
  const CommitResult first = initial();
  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = [](const std::vector<PreparedCommitFile>& files) {
    auto kept = PreserveFileMetadata(files);
    filetree::FileMetadata m;
    m.Schema = "test.note";
    m.Data = "{\"n\":1}";
    (*kept)["a.txt"] = m;
    return kept;
  };
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomic(&repo_, first.CommitID.Hex(), "tag", "a", hooks, r);
  ASSERT_TRUE(st) << st.error().Message();
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_NE(c.TargetHash, read(first.CommitID.Hex()).TargetHash);
  EXPECT_EQ(c.ContentRoot, read(first.CommitID.Hex()).ContentRoot);  // same files, same manifests
  auto rows = repository::fileVersionsForCommit(bg, repo_, r.CommitID);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);  // a.txt, docs, docs/b.txt
  ASSERT_TRUE(rows->at("a.txt").Metadata);
  EXPECT_EQ(rows->at("a.txt").Metadata->Schema, "test.note");
  EXPECT_EQ(rows->at("a.txt").ManifestHash,
            repository::fileVersionsForCommit(bg, repo_, first.CommitID)
                ->at("a.txt")
                .ManifestHash);
}

TEST_F(MetadataCheckpointTest, FailuresBeforePublicationRemoveWhatTheCheckpointWrote) {
  const CommitResult first = initial();
  std::string reportedRoot, refusedCommit;
  std::optional<size_t> left;
  struct caseRow {
    const char* name;
    bool dropEntry;
    bool refusePrepare;
    const char* want;
  };
  const caseRow cases[] = {
      {"resolver leaves out an entry", true, false, "file metadata is unavailable for a.txt"},
      {"publication refused", false, true, "publish Doveza checkpoint: participant refused"},
  };
  for (const caseRow& c : cases) {
    ControlledCommitHooks hooks;
    hooks.PrepareDependencies = recordDeps("r2");
    hooks.ResolveFileMetadata = [&](const std::vector<PreparedCommitFile>& files) {
      auto kept = PreserveFileMetadata(files);
      if (c.dropEntry) kept->erase("a.txt");
      return kept;
    };
    if (c.refusePrepare) {
      hooks.Prepare = [&](const PreparedControlledCommit& p, UndoFunc&) -> Status {
        refusedCommit = p.CommitID.Hex();
        reportedRoot = read(refusedCommit).StateRoot;
        return Fail(Errorf("participant refused"));
      };
    }
    CommitResult r;
    auto st = CreateMetadataCheckpointAtomic(&repo_, first.CommitID.Hex(), "m", "a", hooks, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex()) << c.name;
    // Only what lies below the reported state root stays (the record and its index nodes are not roots the
    // participant reported); both ways out leave the same objects behind.
    if (!left) left = objectFiles();
    EXPECT_EQ(objectFiles(), *left) << c.name;
  }
  ASSERT_EQ(reportedRoot.size(), 64u);
  EXPECT_FALSE(stored(reportedRoot));
  EXPECT_FALSE(stored(refusedCommit));
}

TEST_F(MetadataCheckpointTest, FailedFlushLeavesHeadAndRemovesTheCreatedObjects) {
  const CommitResult first = initial();
  const size_t before = objectFiles();
  int barrierCalls = 0;
  repo_.durabilityBarrier = [&](std::string_view) -> Status {
    ++barrierCalls;
    return Fail(Errorf("disk gone"));
  };
  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = [](const std::vector<PreparedCommitFile>& files) {
    auto kept = PreserveFileMetadata(files);
    filetree::FileMetadata m;
    m.Schema = "test.note";
    m.Data = "{\"n\":2}";
    (*kept)["docs/b.txt"] = m;
    return kept;
  };
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomic(&repo_, first.CommitID.Hex(), "m", "a", hooks, r);
  repo_.durabilityBarrier = nullptr;
  ASSERT_FALSE(st);
  EXPECT_GT(barrierCalls, 0);
  EXPECT_EQ(st.error().Message().rfind("make Doveza checkpoint objects durable: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());
  EXPECT_EQ(objectFiles(), before);  // the new trees and the commit are gone
  EXPECT_EQ(r.CommitID, objects::ObjectId{});
}

TEST_F(MetadataCheckpointTest, ContextBoundsTheWaitForTheWorkspaceLock) {
  const CommitResult first = initial();
  auto held = refs::tryWorkspaceMutationLock(repo_.localPath);
  ASSERT_TRUE(held);
  auto cancelled = WithCancel(bg);
  Context ctx = cancelled.first;
  cancelled.second();
  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = PreserveFileMetadata;
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomicContext(&ctx, &repo_, first.CommitID.Hex(), "m", "a", hooks, r);
  ASSERT_TRUE((*held)());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCancelled())) << st.error().Message();
  EXPECT_EQ(sharedRef("HEAD"), first.CommitID.Hex());
}

TEST_F(MetadataCheckpointTest, FailingAfterPublishReturnsTheResultWithTheJoinedError) {
  const CommitResult first = initial();
  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = PreserveFileMetadata;
  hooks.AfterPublish = [](const PreparedControlledCommit&) -> Status { return Fail(Errorf("late step")); };
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomic(&repo_, first.CommitID.Hex(), "m", "a", hooks, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refs::ErrStatePublished())) << st.error().Message();
  EXPECT_EQ(r.CommitID.Hex().size(), 64u);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
  EXPECT_TRUE(stored(r.CommitID.Hex()));
}

TEST_F(MetadataCheckpointTest, BaseMissingFromTheIndexDatabaseIsImportedFirst) {
  const CommitResult first = initial();
  // A commit published by another writer: in the shared refs and the store, not yet in the index database.
  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  auto tree = ws.fileTree(bg, first.CommitID);
  ASSERT_TRUE(tree) << tree.error().Message();
  std::vector<filetree::sharedFileVersion> entries;
  for (const auto& entry : *tree) entries.push_back(entry.second);
  const std::string other = commitOf(entries, first.CommitID.Hex(), entries, nullptr);
  ASSERT_FALSE(other.empty());
  {
    auto release = refs::acquireBoundedWorkspaceMutationLock(bg, repo_.localPath);
    ASSERT_TRUE(release);
    ASSERT_TRUE(refs::publishRefMutationsAtomicLocked(repo_.layout, {{"files", "HEAD", first.CommitID.Hex(), other}}, {}));
    ASSERT_TRUE((*release)());
  }
  auto missing = repository::fileVersionsForCommit(bg, repo_, objects::ObjectIdOfCheckedText(other));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(Is(missing.error(), repository::errNotInRepositoryProjection()));

  ControlledCommitHooks hooks;
  hooks.ResolveFileMetadata = PreserveFileMetadata;
  CommitResult r;
  auto st = CreateMetadataCheckpointAtomic(&repo_, other, "m", "a", hooks, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(read(r.CommitID.Hex()).Parents, std::vector<std::string>{other});
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
}

TEST_F(MetadataCheckpointTest, CommitStateRecordsChangesOnTopOfTheParent) {
  const CommitResult first = initial();
  CommitResult r;
  auto st = CommitState(repo_, first.CommitID.Hex(), "m", "a", {}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no indexed state changes");

  auto index = stateindex::NewPersistentIndex(bg, repo_.objects);
  stateindex::IndexedRecord record;
  record.Kind = "test";
  record.ID = "r3";
  record.Data = "{}";
  auto recordID = index.PutRecord(record);
  ASSERT_TRUE(recordID) << recordID.error().Message();
  st = CommitState(repo_, first.CommitID.Hex(), "state", "a", {{"notes/r3", "", recordID->Hex()}}, r);
  ASSERT_TRUE(st) << st.error().Message();
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_EQ(c.Parents, std::vector<std::string>{first.CommitID.Hex()});
  EXPECT_EQ(c.StateRoot.size(), 64u);
  EXPECT_EQ(c.TargetHash, read(first.CommitID.Hex()).TargetHash);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());

  // Setting the key to the value it already has gives the parent's root back.
  const size_t before = objectFiles();
  CommitResult same;
  st = CommitState(repo_, r.CommitID.Hex(), "again", "a", {{"notes/r3", recordID->Hex(), recordID->Hex()}}, same);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "indexed state is unchanged");
  EXPECT_EQ(objectFiles(), before);
  EXPECT_EQ(sharedRef("HEAD"), r.CommitID.Hex());
}

}  // namespace metadata_test
}  // namespace quillomar::checkpoint
