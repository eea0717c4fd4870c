#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/base/sha256.h"

namespace quillomar::references {
namespace filetrees_test {

using filetree::PortableFileEntry;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

PortableFileEntry Entry(std::string path, std::string_view content = "", bool dir = false) {
  PortableFileEntry e;
  e.NormalizedPath = pathrules::NormalizeRelativePath(path);
  e.Path = std::move(path);
  e.EntryType = dir ? "directory" : "file";
  if (!dir) {
    e.ContentHash = Sha256Hex(content);
    e.ManifestHash = Sha256Hex("manifest " + std::string(content));
    e.SizeBytes = static_cast<int64_t>(content.size());
  }
  return e;
}

class WorkspaceTrees : public ::testing::Test {
 protected:
  WorkspaceTrees() : ws_(env_.layout(), env_.store()) {}

  objects::ObjectId Commit(const objects::ObjectId& root, std::vector<std::string> parents, bool restorable = true) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.TargetHash = root.Hex();
    c.Parents = std::move(parents);
    c.Restorable = restorable;
    auto id = env_.store().PutJSON(bg(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : objects::ObjectId();
  }
  bool Cached(const std::string& root, bool restorable = true) {
    for (const auto& k : filetree::processDecodedFileTreeCache().keys()) {
      if (k.objectsRoot == env_.store().root && k.treeHash.Hex() == root && k.requireManifests == restorable) return true;
    }
    return false;
  }

  objects::store_testing::StoreEnv env_;
  SyncWorkspace ws_;
};

TEST_F(WorkspaceTrees, PutFileTreeListsChangesAgainstTheParent) {
  const std::vector<PortableFileEntry> entries = {Entry("Docs", "", true), Entry("Docs/Report.txt", "hello"),
                                                  Entry("top.md", "old"), Entry("top.md", "top")};
  auto first = ws_.PutFileTree(bg(), entries, std::nullopt);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->changes.has_value());
  const filetree::ObjectReadFunc read = [this](const objects::ObjectId& id) { return env_.store().Get(bg(), id); };
  auto listed = filetree::readFileChanges(read, first->changes->Hex());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u) << "every entry added, the repeated key once";
  for (const auto& c : *listed) EXPECT_EQ(c.ChangeType, "added");
  EXPECT_EQ((*listed)[2].Path, "top.md");
  EXPECT_EQ((*listed)[2].NewContentHash, Sha256Hex("top"));

  const objects::ObjectId parent = Commit(first->root, {});
  auto same = ws_.PutFileTree(bg(), entries, parent);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->root, first->root);
  EXPECT_FALSE(same->changes.has_value());

  PortableFileEntry withContent = Entry("Docs", "", true);
  withContent.ContentHash = Sha256Hex("x");
  auto bad = ws_.PutFileTree(bg(), {withContent}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "directory \"Docs\" carries file content");
}

TEST_F(WorkspaceTrees, PrivateCopiesDoNotChangeTheCachedTree) {
  auto put = ws_.PutFileTree(bg(), {Entry("a.txt", "a"), Entry("b.txt", "b")}, std::nullopt);
  ASSERT_TRUE(put);
  const objects::ObjectId id = Commit(put->root, {});
  auto mine = ws_.fileTree(bg(), id);
  ASSERT_TRUE(mine) << mine.error().Message();
  mine->erase("a.txt");
  mine->at("b.txt").ContentHash = "changed";
  auto shared = ws_.sharedFileTreeReadOnly(bg(), id);
  ASSERT_TRUE(shared);
  ASSERT_EQ((*shared)->size(), 2u);
  EXPECT_EQ((*shared)->at("b.txt").ContentHash, Sha256Hex("b"));
  EXPECT_EQ((*shared)->at("a.txt").ID, filetree::sharedFileVersionID((*shared)->at("a.txt")));
}

TEST_F(WorkspaceTrees, TreeLargerThanTheCacheIsReturnedButNotCached) {
  auto smallPut = ws_.PutFileTree(bg(), {Entry("small.txt", "s")}, std::nullopt);
  ASSERT_TRUE(smallPut);
  const objects::ObjectId small = Commit(smallPut->root, {});
  ASSERT_TRUE(ws_.sharedFileTreeReadOnly(bg(), small));
  ASSERT_TRUE(Cached(smallPut->root.Hex()));

  // 200,001 entries: three directories (one tree object each holds at most 100,000 entries) and their files.
  std::vector<filetree::sharedFileVersion> versions;
  versions.reserve(200001);
  for (int d = 0; d < 3; ++d) {
    filetree::sharedFileVersion dir;
    dir.Path = dir.NormalizedPath = "d" + std::to_string(d);
    dir.EntryType = "directory";
    versions.push_back(dir);
  }
  const std::string content = Sha256Hex("same content");
  for (int i = 0; static_cast<int>(versions.size()) < 200001; ++i) {
    filetree::sharedFileVersion f;
    f.Path = f.NormalizedPath = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    f.EntryType = "file";
    f.ContentHash = content;
    f.ManifestHash = content;
    versions.push_back(std::move(f));
  }
  auto root = filetree::putFileTree(bg(), env_.store(), filetree::sharedFileSnapshot{versions, {}, std::nullopt},
                                    nullptr);
  ASSERT_TRUE(root) << root.error().Message();
  const objects::ObjectId large = Commit(*root, {});
  auto tree = ws_.sharedFileTreeReadOnly(bg(), large);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ((*tree)->size(), 200001u);
  EXPECT_FALSE(Cached(root->Hex()));
  EXPECT_TRUE(Cached(smallPut->root.Hex())) << "the cache keeps its contents";
}

TEST_F(WorkspaceTrees, FetchedTreeBombIsRefusedUnderTheBudget) {
  // 30 levels of directories, each naming one subtree twice: 31 objects listing 2^31 paths.
  std::string id;
  {
    auto leaf = filetree::encodeDirectoryTree({}, false);
    ASSERT_TRUE(leaf);
    auto put = env_.store().Put(bg(), objects::ObjectTypeTree, *leaf);
    ASSERT_TRUE(put);
    id = put->Hex();
  }
  for (int level = 0; level < 30; ++level) {
    filetree::directoryTreeEntry a;
    a.Name = "a";
    a.Type = "dir";
    a.Tree = id;
    filetree::directoryTreeEntry b = a;
    b.Name = "b";
    auto payload = filetree::encodeDirectoryTree({a, b}, level == 29);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto put = env_.store().Put(bg(), objects::ObjectTypeTree, *payload);
    ASSERT_TRUE(put);
    id = put->Hex();
  }
  const objects::ObjectId fetched = Commit(objects::ObjectIdOfCheckedText(id), {}, false);

  objects::SetObjectStoreCounting(true);
  const auto before = objects::ObjectStoreCountsFor(env_.store().root);
  auto budget = filetree::NewPortableTreeBudget();
  auto tree = ws_.fileTree(bg(), fetched, budget);
  const auto after = objects::ObjectStoreCountsFor(env_.store().root);
  objects::SetObjectStoreCounting(false);
  ASSERT_FALSE(tree);
  EXPECT_TRUE(Is(tree.error(), filetree::ErrFolderTooLarge())) << tree.error().Message();
  EXPECT_EQ(tree.error().Message(), "the Doveza is too large: its trees list more than 1000000 entries");
  EXPECT_EQ(budget->remaining, 0);
  EXPECT_LE(after.reads - before.reads, 32u) << "each distinct object read once, nothing expanded";
  EXPECT_FALSE(Cached(id, false));
}

}  // namespace filetrees_test
}  // namespace quillomar::references
