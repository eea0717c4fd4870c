#include "core/VersionControlLib/checkpoint/cleanup.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace cleanup_test {

using namespace checkpoint_testing;

class CleanupTest : public checkpointFixture {
 public:
  const Context bg = Context::Background();
  // A failed Save's objects: two trees, a changes object and the commit.
  std::string failedSave(createdObjects& created, char digit = 'a') {
    return commitOf({directoryEntry("Docs"), fileEntry("Docs/a.md", hashOf(digit), 3)}, "", {}, &created);
  }
  bool stored(const objects::ObjectId& id) { return std::filesystem::exists(repo_.objects.path(id)); }
  size_t storedCount(const createdObjects& created) {
    size_t n = 0;
    for (const auto& entry : created) n += stored(entry.first) ? 1 : 0;
    return n;
  }
  void setHead(const std::string& id) {
    auto st = refs::compareAndSwapRef(refs::refFilePath(repo_.layout, "files", "HEAD"),
                                      refs::refLockPath(repo_.localPath, "files", "HEAD"), "", id);
    ASSERT_TRUE(st) << st.error().Message();
  }
  int64_t count(std::string_view sql, std::string_view arg) {
    int64_t n = -1;
    auto st = repo_.db.QueryRowContext(bg, sql, arg).Scan(n);
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  std::string traversalDir() { return repo_.localPath + "/object-traversals"; }
  size_t journals() {
    size_t n = 0;
    if (!std::filesystem::exists(traversalDir())) return 0;
    for (const auto& e : std::filesystem::directory_iterator(traversalDir())) {
      n += e.path().extension() == ".sqlite" ? 1 : 0;
    }
    return n;
  }
};

TEST_F(CleanupTest, RemovesExactlyTheUnreachedObjectsItCreated) {
  createdObjects created;
  failedSave(created);
  ASSERT_EQ(created.size(), 4u);
  ASSERT_EQ(storedCount(created), 4u);
  auto st = cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, {});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(storedCount(created), 0u);
  EXPECT_EQ(journals(), 0u);  // a finished walk removes its journal
}

TEST_F(CleanupTest, KeepsWhatRefsKeepRootsOrOtherWritersStillNeed) {
  struct caseRow {
    const char* name;
    std::function<void(CleanupTest&, const std::string& commit, createdObjects& created)> arrange;
    std::vector<std::string> keep;
    size_t wantLeft;
  };
  // Each case saves other content, so that the cases share no object; the ref case comes last.
  const caseRow cases[] = {
      {"keep root reaches it", nullptr, {"<commit>"}, 4},
      {"absent keep root is ignored", nullptr, {hashOf('9')}, 0},
      {"reused since", [](CleanupTest& t, const std::string& c, createdObjects&) {
         ASSERT_TRUE(objects::refreshReused(t.repo_.objects.path(*objects::ParseObjectIdToRead(c))));
       }, {}, 1},
      {"HEAD reaches it", [](CleanupTest& t, const std::string& c, createdObjects&) { t.setHead(c); }, {}, 4},
  };
  char digit = '1';
  for (const caseRow& c : cases) {
    SCOPED_TRACE(c.name);
    createdObjects created;
    const std::string commitID = failedSave(created, digit++);
    if (c.arrange) c.arrange(*this, commitID, created);
    std::vector<std::string> keep = c.keep;
    for (std::string& k : keep) {
      if (k == "<commit>") k = commitID;
    }
    auto st = cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, keep);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(storedCount(created), c.wantLeft);
  }
}

TEST_F(CleanupTest, HeldRetentionLeaseRemovesNothing) {
  createdObjects created;
  failedSave(created);
  auto lease = filelock::AcquireShared(bg, objectgc::objectRetentionLockPath(repo_.localPath));
  ASSERT_TRUE(lease) << lease.error().Message();
  auto st = cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object transfer or collection is in progress");
  EXPECT_EQ(storedCount(created), 4u);
  ASSERT_TRUE((*lease)());
  ASSERT_TRUE(cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, {}));
  EXPECT_EQ(storedCount(created), 0u);
}

TEST_F(CleanupTest, EmptyRecordTouchesNoLock) {
  auto lease = filelock::Acquire(bg, objectgc::objectRetentionLockPath(repo_.localPath));
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(cleanupFailedControlledCommitObjectsExcept(bg, repo_, {}, {}));
  // Roots that are all absent make an empty record too.
  const std::vector<objects::ObjectId> absent = {objects::ObjectIdOfCheckedText(hashOf('7'))};
  EXPECT_TRUE(CleanupUnreachableObjectRoots(bg, repo_, absent));
  ASSERT_TRUE((*lease)());
}

TEST_F(CleanupTest, StoredManifestRowsAndChunksGoWithTheirObjects) {
  const std::string content = "hello, saved world";
  {
    std::ofstream out(repo_.folderPath + "/note.txt", std::ios::binary);
    out << content;
  }
  filetree::File f;
  f.Path = "note.txt";
  f.NormalizedPath = "note.txt";
  f.SizeBytes = static_cast<int64_t>(content.size());
  f.ContentHash = Sha256Hex(content);
  createdObjects created;
  auto stored = repo_.storeFileManifestTracked(bg, &created, f);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(created.size(), 2u);  // the chunk and the manifest
  ASSERT_EQ(stored->ChunkList.size(), 1u);
  const std::string chunk = stored->ChunkList[0].hash;
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_manifests WHERE hash = ?", stored->Hash.Hex()), 1);

  // A second manifest (recorded only) lists the same chunk: its chunks row must survive, with one reference less.
  chunking::storedManifest other;
  other.Hash = objects::ObjectIdOfCheckedText(hashOf('e'));
  other.FileSize = stored->FileSize;
  other.ChunkList = stored->ChunkList;
  ASSERT_TRUE(repo_.recordManifestRows(bg, std::vector<chunking::storedManifest>{other}));
  EXPECT_EQ(count("SELECT ref_count FROM chunks WHERE hash = ?", chunk), 2);

  auto st = cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, {});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(storedCount(created), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_manifests WHERE hash = ?", stored->Hash.Hex()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_manifest_chunks WHERE manifest_hash = ?", stored->Hash.Hex()), 0);
  EXPECT_EQ(count("SELECT ref_count FROM chunks WHERE hash = ?", chunk), 1);

  // Without the other manifest the chunk row goes as well, and counts never drop below zero.
  ASSERT_TRUE(repo_.db.ExecContext(bg, "DELETE FROM file_manifest_chunks WHERE manifest_hash = ?", other.Hash.Hex()));
  ASSERT_TRUE(repo_.db.ExecContext(bg, "UPDATE chunks SET ref_count = 0 WHERE hash = ?", chunk));
  createdObjects again;
  auto restored = repo_.storeFileManifestTracked(bg, &again, f);
  ASSERT_TRUE(restored) << restored.error().Message();
  ASSERT_TRUE(cleanupFailedControlledCommitObjectsExcept(bg, repo_, again, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE hash = ?", chunk), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_manifests WHERE hash = ?", stored->Hash.Hex()), 0);
}

TEST_F(CleanupTest, RootsCleanupRemovesOnlyTheRootsThemselves) {
  createdObjects created;
  const std::string commitID = failedSave(created);
  const std::vector<objects::ObjectId> roots = {*objects::ParseObjectId(commitID),
                                                objects::ObjectIdOfCheckedText(hashOf('5'))};
  auto st = CleanupUnreachableObjectRoots(bg, repo_, roots);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(stored(*objects::ParseObjectIdToRead(commitID)));
  EXPECT_EQ(storedCount(created), 3u);  // trees and changes are left for collection

  // A held workspace mutation lock: the wait ends with the busy error.
  refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(50));
  auto held = refs::tryWorkspaceMutationLock(repo_.localPath);
  ASSERT_TRUE(held);
  auto busy = CleanupUnreachableObjectRoots(bg, repo_, roots);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), refs::ErrWorkspaceChangeInProgress())) << busy.error().Message();
  ASSERT_TRUE((*held)());
  refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(0));
}

TEST_F(CleanupTest, BrokenLiveWalkKeepsItsJournalAndRemovesNothing) {
  // HEAD names a commit whose tree is missing: the walk fails half-way.
  createdObjects live;
  const std::string headCommit = failedSave(live);
  setHead(headCommit);
  for (const auto& entry : live) {
    if (entry.second.Type == "tree") std::filesystem::remove(repo_.objects.path(entry.first));
  }
  createdObjects created;
  const std::string other = commitOf({fileEntry("b.md", hashOf('b'), 1)}, "", {}, &created);
  ASSERT_FALSE(other.empty());
  auto st = cleanupFailedControlledCommitObjectsExcept(bg, repo_, created, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(storedCount(created), created.size());
  EXPECT_EQ(journals(), 1u);
}

}  // namespace cleanup_test
}  // namespace quillomar::checkpoint
