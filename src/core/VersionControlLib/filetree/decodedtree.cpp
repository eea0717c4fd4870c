#include "core/VersionControlLib/filetree/decodedtree.h"

#include <functional>
#include <utility>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::filetree {

size_t decodedFileTreeKeyHash::operator()(const decodedFileTreeKey& k) const {
  const size_t a = std::hash<std::string>{}(k.objectsRoot);
  const size_t b = objects::ObjectIdHash{}(k.treeHash);
  return a ^ (b * 0x9e3779b97f4a7c15ULL) ^ static_cast<size_t>(k.requireManifests);
}

SharedFileTree decodedFileTreeCache::get(const decodedFileTreeKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  recency_.splice(recency_.end(), recency_, it->second.place);
  return it->second.tree;
}

void decodedFileTreeCache::put(const decodedFileTreeKey& key, SharedFileTree tree) {
  if (!tree || tree->size() > capacity_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (map_.contains(key)) return;
  while (!recency_.empty() && total_ + tree->size() > capacity_) {
    auto oldest = map_.find(recency_.front());
    total_ -= oldest->second.tree->size();
    map_.erase(oldest);
    recency_.pop_front();
  }
  total_ += tree->size();
  auto place = recency_.insert(recency_.end(), key);
  map_.emplace(key, slot{std::move(tree), place});
}

size_t decodedFileTreeCache::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

std::list<decodedFileTreeKey> decodedFileTreeCache::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recency_;
}

decodedFileTreeCache& processDecodedFileTreeCache() {
  // Never destroyed: tasks may still read through it while the process exits.
  static decodedFileTreeCache* cache = new decodedFileTreeCache();
  return *cache;
}

Result<SharedFileTree> decodedFileTreeOfCommit(const Context& ctx, const objects::ObjectStore& store,
                                               decodedFileTreeCache& cache, const objects::ObjectId& commitID,
                                               std::shared_ptr<PortableTreeBudget> budget) {
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, store, commitID, c));
  if (c.Domain != "files" || !objects::ValidObjectID(c.TargetHash)) return Failf("invalid file commit");
  // Checked above in either letter case: an old commit that names its tree in upper case reads the same tree.
  decodedFileTreeKey key{store.root, objects::ObjectIdOfCheckedText(c.TargetHash), c.Restorable};
  if (SharedFileTree hit = cache.get(key)) return hit;
  const ObjectReadFunc read = [&ctx, &store](const objects::ObjectId& object) { return store.Get(ctx, object); };
  auto versions = readFileTreeObjects(read, key.treeHash, c.Restorable, std::move(budget));
  if (!versions) return Fail(versions.error());
  auto tree = std::make_shared<SharedFileVersionMap>();
  tree->reserve(versions->size());
  for (sharedFileVersion& v : *versions) {
    std::string k = v.NormalizedPath;
    tree->insert_or_assign(std::move(k), std::move(v));
  }
  SharedFileTree shared = std::move(tree);
  cache.put(key, shared);
  return shared;
}

}  // namespace quillomar::filetree
