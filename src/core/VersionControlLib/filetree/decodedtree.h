// Decoded file trees: the tree of a Files commit as a map from comparison key to version, decoded once per process
// and kept in one shared cache bounded by the number of versions it holds, so that checkout, merge, sync and repair
// can look paths up without reading every directory object again.
//
// Cached trees are shared read-only by every task that holds them; a caller that needs to change a tree copies it.
// The cache is thread-safe (one lock, held only around lookups and insertions, never while decoding).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// A decoded tree that nobody may change.
using SharedFileTree = std::shared_ptr<const SharedFileVersionMap>;

// How many versions the process-wide cache holds at most, over all its trees.
inline constexpr size_t decodedFileTreeCapacity = 200000;

// What a decoded tree is cached under: the same tree id read with and without the saved-copy requirement, or in two
// Folders' stores, are different entries.
struct decodedFileTreeKey {
  std::string objectsRoot;  // the store's root directory
  objects::ObjectId treeHash;  // the root tree id
  bool requireManifests = false;

  friend bool operator==(const decodedFileTreeKey&, const decodedFileTreeKey&) = default;
};

struct decodedFileTreeKeyHash {
  size_t operator()(const decodedFileTreeKey& k) const;
};

// A least-recently-used cache of decoded trees, charged by their number of versions.
class decodedFileTreeCache {
 public:
  explicit decodedFileTreeCache(size_t capacity = decodedFileTreeCapacity) : capacity_(capacity) {}

  // The tree under the key, which becomes the most recently used; null when absent.
  SharedFileTree get(const decodedFileTreeKey& key);
  // Caches a tree: one larger than the capacity is not cached; a key already cached keeps its tree and its place;
  // otherwise the least recently used trees leave until the new one fits.
  void put(const decodedFileTreeKey& key, SharedFileTree tree);

  // The versions held, over all trees.
  size_t total() const;
  // The keys held, least recently used first.
  std::list<decodedFileTreeKey> keys() const;

 private:
  struct slot {
    SharedFileTree tree;
    std::list<decodedFileTreeKey>::iterator place;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  size_t total_ = 0;                                                          // guarded by mu_
  std::unordered_map<decodedFileTreeKey, slot, decodedFileTreeKeyHash> map_;  // guarded by mu_
  std::list<decodedFileTreeKey> recency_;                                     // guarded by mu_
};

// The one cache of the process.
decodedFileTreeCache& processDecodedFileTreeCache();

// The decoded tree of a Files commit through `cache`: the commit read from the store (its failure returned as it
// is), "invalid file commit" unless it is a Files commit naming a 64-hex tree, then the cached tree or, on a miss, the
// whole tree read with the commit's restorable flag as the saved-copy requirement (readFileTreeObjects over the
// store), offered to the cache and returned. `budget` (null: no limit) is charged for a tree that has to be read;
// trees fetched from other devices are read with one, so that a tree listing more entries than it allows is refused
// before it is expanded in memory.
Result<SharedFileTree> decodedFileTreeOfCommit(const Context& ctx, const objects::ObjectStore& store,
                                               decodedFileTreeCache& cache, const objects::ObjectId& commitID,
                                               std::shared_ptr<PortableTreeBudget> budget);

}  // namespace quillomar::filetree
