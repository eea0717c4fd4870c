// Test and benchmark helpers: an in-memory object source for index handles, with read and write counts.
#pragma once

#include <atomic>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/index.h"

namespace quillomar::stateindex::testing {

class memoryStore {
 public:
  Result<IndexObject> Read(std::string_view id) {
    reads.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::string(id));
    if (it == objects_.end()) return Fail(Errorf("object %s: %w", id, ErrNotExist()));
    return it->second;
  }
  Result<std::string> Put(std::string_view kind, std::string_view payload) {
    auto id = objects::ObjectDigest(kind, payload);
    if (!id) return id;
    puts.fetch_add(1);
    std::lock_guard lock(mu_);
    objects_.emplace(*id, IndexObject{std::string(kind), std::string(payload)});
    return id;
  }
  // Stores an object under an id of the caller's choice (a damaged or forged copy).
  void Force(std::string_view id, std::string_view kind, std::string_view payload) {
    std::lock_guard lock(mu_);
    objects_[std::string(id)] = IndexObject{std::string(kind), std::string(payload)};
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return objects_.size();
  }
  size_t bytes() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [id, o] : objects_) n += o.Payload.size();
    return n;
  }

  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> puts{0};

 private:
  std::mutex mu_;
  std::unordered_map<std::string, IndexObject> objects_;
};

// A handle over a memory store. An empty scope bypasses the verified-object cache, so every read reaches the store.
inline PersistentIndex MemoryIndex(const std::shared_ptr<memoryStore>& s, std::string scope = "", bool local = true) {
  PersistentIndex ix;
  ix.read = [s](const objects::ObjectId& id) { return s->Read(id.Hex()); };
  ix.put = [s](std::string_view kind, std::string_view payload) -> Result<objects::ObjectId> {
    auto id = s->Put(kind, payload);
    if (!id) return Fail(id.error());
    return objects::ObjectIdOfCheckedText(*id);
  };
  ix.store = std::move(scope);
  ix.local = local;
  return ix;
}

// The root a test holds as hex ("" the empty index).
inline IndexRoot IndexRootOf(std::string_view text) {
  if (text.empty()) return IndexRoot();
  return objects::ObjectIdOfCheckedText(text);
}

// The index operations on roots and record ids a test holds as hex. A text is read where the typed operation would
// first use it, so errors come in the same order; "" is the empty index; new roots come back as hex, except that
// ApplyHex without changes gives its root text back unread and SetHex stores the record id's text as given.
inline Result<IndexedRecord> RecordOfHex(const PersistentIndex& ix, std::string_view objectID) {
  auto id = ix.idToRead(objectID);
  if (!id) return Fail(std::move(id).error());
  return ix.Record(*id);
}

inline Result<std::string> SetHex(const PersistentIndex& ix, std::string_view root, std::string_view key,
                                  std::string_view objectID) {
  if (!validIndexKey(key) || (!objectID.empty() && !objects::ValidObjectID(objectID))) {
    return Fail(Error("invalid indexed state entry"));
  }
  if (!objectID.empty()) {
    auto record = RecordOfHex(ix, objectID);
    if (!record) return Fail(std::move(record).error());
  }
  auto rootID = ix.rootToRead(root);
  if (!rootID) return Fail(std::move(rootID).error());
  auto next = ix.setEntry(*rootID, key, objectID);
  if (!next) return Fail(std::move(next).error());
  return IndexRootHex(*next);
}

inline Result<std::string> ApplyHex(const PersistentIndex& ix, std::string_view root,
                                    const std::vector<IndexChange>& changes) {
  if (changes.empty()) return std::string(root);
  auto next = ix.applyChanges(nullptr, root, changes);
  if (!next) return Fail(std::move(next).error());
  return IndexRootHex(*next);
}

// Stores a record of kind "test" whose id is `id` and whose data is `data`.
inline std::string TestRecord(const PersistentIndex& ix, std::string_view id, std::string_view data = "{}") {
  IndexedRecord r;
  r.Kind = "test";
  r.ID = std::string(id);
  r.Data = std::string(data);
  auto got = ix.PutRecord(r);
  return got ? got->Hex() : std::string();
}

}  // namespace quillomar::stateindex::testing
