// Record collections: the Doveza state divided into named collections of records.
//
// The top level of a state maps each collection name to a descriptor record (kind "collection", id = the name, data
// {"root": <collection root>}, objects = [<collection root>]); the descriptor names the root of a second index that
// maps record keys to record objects. A collection without records has no descriptor.
//
// A RecordCollections value is a read view of one state root with its caches; it never changes its root. Every record
// it hands out is a copy. Several tasks may use one value at once: the lock guards only the caches, and every read,
// decode and write runs outside it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/stateindex/index.h"

namespace quillomar::stateindex {

// The bound of the record and page caches of one value; once full they stop filling (nothing is evicted).
inline constexpr size_t collectionCacheEntries = 4096;
inline constexpr std::string_view collectionRecordKind = "collection";

// One wanted change of one record: the id the caller expects now ("" = absent) and the new id ("" deletes).
struct CollectionChange {
  std::string Collection;
  std::string Key;
  std::string ExpectedObjectID;
  std::string ObjectID;
};

// An unresolved record conflict of a merge. It is an IndexConflict too: As<IndexConflict> finds it.
struct CollectionConflict : IndexConflict {
  std::string Collection;

  CollectionConflict() = default;
  CollectionConflict(std::string collection, const IndexConflict& conflict)
      : IndexConflict(conflict), Collection(std::move(collection)) {}
  // "conflicting collection record: <collection> / <key>"
  std::string Error() const;
};
quillomar::Error CollectionConflictError(const CollectionConflict& conflict);

// A record read by key: the record, its object id and whether the key was present.
struct CollectionRecord {
  IndexedRecord Record;
  std::string ObjectID;
  bool Found = false;
};

// Chooses the record to keep for a conflicting key ("" deletes it).
using CollectionConflictResolver =
    std::function<Result<std::string>(std::string_view collection, std::string_view key, std::string_view base,
                                      std::string_view left, std::string_view right)>;
// Told of each changed record: (key, id at the other state root, id in this state).
using CollectionChangeVisitor =
    std::function<Status(std::string_view key, std::string_view otherID, std::string_view thisID)>;

class RecordCollections {
 public:
  RecordCollections(PersistentIndex tree, IndexRoot root) : tree(std::move(tree)), root(std::move(root)) {}
  // A view of a root held as text ("" for the empty state), as the portable store's snapshots hold it. The text is
  // read now by the handle's rules (PersistentIndex::rootToRead); a text it refuses leaves the view over the empty
  // state, and every operation that reads the state fails with that refusal after its own argument checks.
  RecordCollections(PersistentIndex tree, std::string_view root)
      : RecordCollections(tree, tree.rootToRead(root)) {}
  RecordCollections(const RecordCollections&) = delete;
  RecordCollections& operator=(const RecordCollections&) = delete;

  // The index over the Doveza's objects, and the state root this value reads (none for the empty state).
  const PersistentIndex tree;
  const IndexRoot root;

  Result<CollectionRecord> Get(std::string_view collection, std::string_view key);
  // The record only when that object is the entry at that key in this state.
  Result<IndexedRecord> GetEntry(std::string_view collection, std::string_view key, std::string_view objectID);
  Result<IndexPage> Page(std::string_view collection, std::string_view cursor, size_t limit);
  Result<IndexPage> PageAfterKey(std::string_view collection, std::string_view key, size_t limit);
  Result<IndexPage> PageOrderedGroup(std::string_view collection, std::string_view group, std::string_view cursor,
                                     size_t limit);
  // The top-level changes (in ascending collection order) that apply the record changes to this state.
  Result<std::vector<IndexChange>> Prepare(const std::vector<CollectionChange>& changes);
  Status VisitChanges(const Context& ctx, const IndexRoot& otherRoot, std::string_view collection,
                      const CollectionChangeVisitor& visitor);
  // The same against a root held as text, read as the text constructor reads it.
  Status VisitChanges(const Context& ctx, std::string_view otherRoot, std::string_view collection,
                      const CollectionChangeVisitor& visitor);
  // Three-way merge with this value's root as the base; the merged state root.
  Result<IndexRoot> Merge(const Context* ctx, const IndexRoot& left, const IndexRoot& right,
                          const CollectionConflictResolver& resolver);
  // Merges one collection whose top-level entry the sides changed differently (this value's root is the base); the
  // merged descriptor id, "" when the collection ends up empty.
  Result<std::string> mergeConflict(const Context* ctx, const IndexRoot& left, const IndexRoot& right,
                                    const CollectionConflictResolver& resolver, std::string_view name,
                                    std::string_view baseID, std::string_view leftID, std::string_view rightID);

 private:
  RecordCollections(const PersistentIndex& tree, Result<IndexRoot> root)
      : tree(tree), root(root ? *root : IndexRoot()), rootErr_(root ? std::nullopt : std::optional(root.error())) {}

  // A collection as its descriptor names it: the root of its records (read from the descriptor's JSON data once,
  // here) and the descriptor's id as the top-level entry holds it.
  struct resolvedCollection {
    IndexRoot root;
    std::string descriptor;
  };
  struct memoRecord {
    IndexedRecord record;
    std::string id;
    bool found = false;
  };

  Result<resolvedCollection> collection(std::string_view name);
  Result<resolvedCollection> readCollection(std::string_view name) const;
  Result<IndexedRecord> readRecord(std::string_view key, std::string_view id) const;
  void remember(const std::string& cacheKey, memoRecord memo);
  // The id of a new descriptor naming collectionRoot, or "" for no root (the collection is left without records).
  Result<std::string> putDescriptor(std::string_view name, const IndexRoot& collectionRoot) const;
  Result<IndexPage> recordPaged(std::string_view collection, Result<IndexPage> page);
  // VisitChanges against the other view's state.
  Status visitChangesSince(const Context& ctx, RecordCollections& other, std::string_view collection,
                           const CollectionChangeVisitor& visitor);

  // The refusal of a root given as text.
  const std::optional<Error> rootErr_;
  std::mutex mu_;
  std::unordered_map<std::string, resolvedCollection> descriptors_;
  std::unordered_map<std::string, memoRecord> records_;
  std::unordered_map<std::string, std::string> paged_;
};

}  // namespace quillomar::stateindex
