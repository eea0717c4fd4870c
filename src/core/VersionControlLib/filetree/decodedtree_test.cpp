#include "core/VersionControlLib/filetree/decodedtree.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/sha256.h"

namespace quillomar::filetree {
namespace decodedtree_test {

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

SharedFileTree TreeOf(size_t n) {
  auto tree = std::make_shared<SharedFileVersionMap>();
  for (size_t i = 0; i < n; ++i) (*tree)["f" + std::to_string(i)] = sharedFileVersion{};
  return tree;
}

// A tree id that spells a short name in its first bytes, so that listings of the cache read as names.
objects::ObjectId NamedTree(std::string_view name) {
  Sha256Digest bytes{};
  std::memcpy(bytes.data(), name.data(), std::min(name.size(), bytes.size()));
  return objects::ObjectId(bytes);
}
std::string NameOf(const objects::ObjectId& id) {
  const auto& bytes = id.Bytes();
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  return std::string(bytes.begin(), end);
}

decodedFileTreeKey Key(std::string tree, bool manifests = false, std::string root = "/r") {
  return decodedFileTreeKey{std::move(root), NamedTree(tree), manifests};
}

std::vector<std::string> Trees(const decodedFileTreeCache& cache) {
  std::vector<std::string> out;
  for (const auto& k : cache.keys()) out.push_back(NameOf(k.treeHash) + (k.requireManifests ? "+" : ""));
  return out;
}

TEST(DecodedFileTreeCache, EntryCountedLeastRecentlyUsed) {
  decodedFileTreeCache cache(10);
  cache.put(Key("a"), TreeOf(4));
  cache.put(Key("b"), TreeOf(4));
  cache.put(Key("b", true), TreeOf(1));  // the saved-copy requirement makes another entry
  EXPECT_EQ(cache.total(), 9u);
  EXPECT_EQ(Trees(cache), (std::vector<std::string>{"a", "b", "b+"}));
  EXPECT_NE(cache.get(Key("a")), nullptr);  // a hit makes it the most recently used
  EXPECT_EQ(cache.get(Key("a", false, "/other")), nullptr) << "another Doveza's store is another entry";
  EXPECT_EQ(Trees(cache), (std::vector<std::string>{"b", "b+", "a"}));

  // A key already cached keeps its tree and its place.
  const SharedFileTree b = cache.get(Key("b"));
  cache.put(Key("b"), TreeOf(2));
  EXPECT_EQ(cache.get(Key("b")), b);
  EXPECT_EQ(cache.total(), 9u);

  // Too large for the whole cache: not cached, and nothing leaves.
  cache.put(Key("huge"), TreeOf(11));
  EXPECT_EQ(cache.get(Key("huge")), nullptr);
  EXPECT_EQ(cache.total(), 9u);

  // Fitting a tree evicts the least recently used trees until it fits, even all of them.
  EXPECT_EQ(Trees(cache), (std::vector<std::string>{"b+", "a", "b"}));
  cache.put(Key("c"), TreeOf(3));
  EXPECT_EQ(Trees(cache), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cache.total(), 7u);
  cache.put(Key("full"), TreeOf(10));
  EXPECT_EQ(Trees(cache), (std::vector<std::string>{"full"}));
  EXPECT_EQ(cache.total(), 10u);
}

class DecodeFixture : public ::testing::Test {
 protected:
  // A Files commit over a tree of these paths (directories end with "/"), files with or without saved copies.
  objects::ObjectId Commit(const objects::ObjectStore& store, const std::vector<std::string>& paths, bool manifests,
                     bool restorable, std::string domain = "files") {
    std::vector<sharedFileVersion> versions;
    for (std::string p : paths) {
      sharedFileVersion v;
      const bool dir = p.ends_with("/");
      if (dir) p.pop_back();
      v.Path = p;
      v.NormalizedPath = pathrules::NormalizeRelativePath(p);
      v.EntryType = dir ? "directory" : "file";
      if (!dir) {
        v.ContentHash = Sha256Hex(p);
        if (manifests) v.ManifestHash = Sha256Hex("manifest " + p);
      }
      versions.push_back(v);
    }
    auto root = putFileTree(bg(), store, sharedFileSnapshot{versions, {}, std::nullopt}, nullptr);
    EXPECT_TRUE(root) << root.error().Message();
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = std::move(domain);
    c.Operation = "save";
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.TargetHash = root->Hex();
    c.Restorable = restorable;
    auto id = store.PutJSON(bg(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : objects::ObjectId();
  }
  objects::store_testing::StoreEnv one_;
  objects::store_testing::StoreEnv two_;
};

TEST_F(DecodeFixture, CachedPerStoreAndSavedCopyRequirement) {
  decodedFileTreeCache cache;
  const std::vector<std::string> paths = {"Docs/", "Docs/Report.txt", "top.md"};
  const objects::ObjectId plain = Commit(one_.store(), paths, true, false);
  const objects::ObjectId restorable = Commit(one_.store(), paths, true, true);
  const objects::ObjectId elsewhere = Commit(two_.store(), paths, true, true);

  auto a = decodedFileTreeOfCommit(bg(), one_.store(), cache, plain, nullptr);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ((*a)->size(), 3u);
  EXPECT_EQ((*a)->at("docs/report.txt").Path, "Docs/Report.txt");
  auto b = decodedFileTreeOfCommit(bg(), one_.store(), cache, restorable, nullptr);
  auto c = decodedFileTreeOfCommit(bg(), two_.store(), cache, elsewhere, nullptr);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(cache.keys().size(), 3u) << "one tree id, cached with and without the requirement and per store";
  auto again = decodedFileTreeOfCommit(bg(), one_.store(), cache, restorable, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *b) << "a hit returns the cached tree itself";
}

TEST_F(DecodeFixture, FailuresAreReturnedAndNothingIsCached) {
  decodedFileTreeCache cache;
  const objects::ObjectId unsaved = Commit(one_.store(), {"a.txt"}, false, true);
  auto refused = decodedFileTreeOfCommit(bg(), one_.store(), cache, unsaved, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file \"a.txt\" has no saved copy");
  EXPECT_EQ(cache.total(), 0u);

  const objects::ObjectId definition = Commit(one_.store(), {"a.txt"}, true, false, "apps");
  auto notFiles = decodedFileTreeOfCommit(bg(), one_.store(), cache, definition, nullptr);
  ASSERT_FALSE(notFiles);
  EXPECT_EQ(notFiles.error().Message(), "invalid file commit");

  auto missing = decodedFileTreeOfCommit(bg(), one_.store(), cache,
                                         objects::ObjectIdOfCheckedText(Sha256Hex("no commit")), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();
}

}  // namespace decodedtree_test
}  // namespace quillomar::filetree
