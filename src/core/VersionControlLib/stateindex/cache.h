// The process-wide cache of verified index objects, and the diagnostic read counters of index scopes.
//
// Index nodes and records are immutable and named by their content, so an entry never goes stale; only the object
// store's removal or repair of an object ends it early (the store calls the eviction registered here). Entries are
// keyed by scope (the resolved objects root of a store) and object id, bounded by bytes (32 MiB: the payload, and
// once a decoded form is attached, the payload once more) and evicted least recently used first. Payloads over
// 1 MiB are never cached.
//
// Payloads and decoded forms are shared read-only: a reader gets a pointer to const and never a mutable cached value.
// The lock is held only while the map and the recency list are read or changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/stateindex/format.h"

namespace quillomar::stateindex {

inline constexpr size_t verifiedObjectCacheBytes = 33554432;
inline constexpr size_t maximumCachedPayloadBytes = 1048576;

// The decoded form of a cached object: nothing, a node or a record.
using decodedObject =
    std::variant<std::monostate, std::shared_ptr<const indexNode>, std::shared_ptr<const IndexedRecord>>;

struct cachedObject {
  std::string kind;
  std::shared_ptr<const std::string> payload;
  decodedObject decoded;
};

class verifiedObjectCache {
 public:
  explicit verifiedObjectCache(size_t capacity = verifiedObjectCacheBytes);
  verifiedObjectCache(const verifiedObjectCache&) = delete;
  verifiedObjectCache& operator=(const verifiedObjectCache&) = delete;

  // A hit makes the entry the most recently used one. An empty scope finds nothing.
  std::optional<cachedObject> get(std::string_view scope, const objects::ObjectId& id);
  // Inserts at the most recently used end unless the scope is empty, the payload is over 1 MiB or the key is
  // present (which keeps its recency).
  void add(std::string_view scope, const objects::ObjectId& id, std::string_view kind,
           std::shared_ptr<const std::string> payload);
  // Attaches a decoded form to a present entry that has none yet, charging the payload length once more; the
  // entry's recency does not change.
  void setDecoded(std::string_view scope, const objects::ObjectId& id, decodedObject value);
  void evict(std::string_view scope, const objects::ObjectId& id);
  // Whether the entry is present, without changing its recency.
  bool contains(std::string_view scope, const objects::ObjectId& id) const;

  // For tests and diagnostics.
  size_t bytesInUse() const;
  size_t entries() const;
  size_t capacity() const { return capacity_; }

 private:
  // An object id with the number of its scope.
  struct verifiedObjectKey {
    uint32_t store = 0;
    objects::ObjectId id;
    bool operator==(const verifiedObjectKey&) const = default;
  };
  struct keyHash {
    size_t operator()(const verifiedObjectKey& k) const;
  };
  struct verifiedObject {
    verifiedObjectKey key;
    std::string kind;
    std::shared_ptr<const std::string> payload;
    decodedObject decoded;
    size_t size = 0;
  };
  using recency = std::list<verifiedObject>;  // most recently used first

  // The key of a scope and an id, or, for findKey, nothing when the scope has no entries yet. Called under the lock.
  std::optional<verifiedObjectKey> findKey(std::string_view scope, const objects::ObjectId& id) const;
  verifiedObjectKey makeKey(std::string_view scope, const objects::ObjectId& id);
  // Moves least recently used entries into `evicted` while over capacity; the caller destroys them after unlocking.
  void trim(recency& evicted);

  const size_t capacity_;
  mutable std::mutex mu_;
  recency list_;
  std::unordered_map<verifiedObjectKey, recency::iterator, keyHash> map_;
  std::unordered_map<std::string, uint32_t> scopes_;
  size_t bytes_ = 0;
};

// The one cache of the process. Creating it registers its eviction with the object store.
verifiedObjectCache& VerifiedObjectCache();

// The cache scope of an objects root: the path with its symbolic links resolved (the cleaned absolute path when it
// cannot be resolved), so that two spellings of one store share entries.
std::string resolveCacheScope(std::string_view objectsRoot);

// ---- Diagnostic read counting (off unless switched on) ----
struct indexReadCounter {
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> nodes{0};
  std::atomic<uint64_t> records{0};
  std::mutex mu;
  std::unordered_set<objects::ObjectId, objects::ObjectIdHash> seen;
  uint64_t distinctNodes = 0;
  uint64_t distinctRecords = 0;
};

void SetIndexReadCounting(bool on);
// Registers (or returns the registered) counter of a scope.
std::shared_ptr<indexReadCounter> RegisterIndexReadCounter(std::string_view scope);
void UnregisterIndexReadCounter(std::string_view scope);
// Counts one read of a node (record false) or record of a scope while counting is on.
void countIndexRead(std::string_view scope, const objects::ObjectId& id, std::string_view expectedPrefix, bool record);

}  // namespace quillomar::stateindex
