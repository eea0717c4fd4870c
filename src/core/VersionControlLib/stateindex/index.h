// The persistent state index: a content-addressed hash trie of index nodes over record objects, reached through a
// `PersistentIndex` handle.
//
// A root is the object id of the top node, or nothing (`IndexRoot`) for the empty index. The operations take and
// give roots and record ids as ObjectId values; callers parse them once where they arrive as text (a decoded commit's
// state root, an id inside a JSON record). Entries keep their record ids as the text stored in the node, so a page
// hands back each id exactly as it was written. Every update writes new nodes along the changed paths and returns a
// new root; older roots stay valid and share every unchanged node. The shape depends only on the set of entries (a
// node is inner exactly when more than 32 entries lie below it), so equal contents give equal roots whatever the
// history that led to them.
//
// The handle decides where objects are read from and written to, whether reads are checked against their ids, and
// under which scope they are kept in the process-wide verified-object cache (cache.h). It has no other state: it may
// be copied and shared between tasks as far as its read and put functions allow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::stateindex {

inline constexpr size_t maximumIndexPageSize = 500;

// The root of an index: the id of its top node, or nothing for the empty index (whose text form is "").
using IndexRoot = std::optional<objects::ObjectId>;
// The text form of a root: its hex, or "" for the empty index.
std::string IndexRootHex(const IndexRoot& root);

// One object of a read: its type and payload.
struct IndexObject {
  std::string Kind;
  std::string Payload;
};

using IndexReadFunc = std::function<Result<IndexObject>(const objects::ObjectId& id)>;
using IndexPutFunc = std::function<Result<objects::ObjectId>(std::string_view kind, std::string_view payload)>;
using IndexObjects = std::unordered_map<objects::ObjectId, IndexObject, objects::ObjectIdHash>;
// Reads some of the asked objects at once; an id missing from the answer is left for a single read.
using IndexBatchReadFunc = std::function<Result<IndexObjects>(const std::vector<objects::ObjectId>& ids)>;

// The result of a single-key lookup. The id is the entry's text as its node stores it.
struct IndexLookup {
  std::string ObjectID;
  bool Found = false;
};

// A page of entries in sort-key order, and the cursor of the next page ("" after the last one).
struct IndexPage {
  std::vector<IndexEntry> Entries;
  std::string NextCursor;
};

// One wanted change of one key: the id the caller expects there now ("" = absent) and the new id ("" deletes). Both
// are entry texts: the expectation is compared with the text the node stores, and the new id is stored as given.
struct IndexChange {
  std::string Key;
  std::string ExpectedObjectID;
  std::string ObjectID;
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

// A key that the two sides of a merge changed in different ways ("" where the key is absent). A merge without a
// resolver fails with an error that carries this detail: read it back with As<IndexConflict>.
struct IndexConflict : ErrorDetail {
  std::string Key;
  std::string Base;
  std::string Left;
  std::string Right;

  IndexConflict() = default;
  IndexConflict(std::string key, std::string base, std::string left, std::string right)
      : Key(std::move(key)), Base(std::move(base)), Left(std::move(left)), Right(std::move(right)) {}
  // "conflicting indexed state change: <key>"
  std::string Error() const;
};
// The error value of a conflict, with the conflict attached.
quillomar::Error IndexConflictError(const IndexConflict& conflict);

// Chooses the id to keep for a conflicting key ("" deletes it); any stored record may be chosen.
using IndexConflictResolver = std::function<Result<std::string>(const IndexConflict& conflict)>;
// Told of each key whose id differs between two roots: (key, id in the first root, id in the second root).
using IndexChangeVisitor =
    std::function<Status(std::string_view key, std::string_view firstID, std::string_view secondID)>;

class PersistentIndex {
 public:
  // Reads one object. Without it the handle cannot read.
  IndexReadFunc read;
  // Stores one object and gives its id. Without it the handle is read-only.
  IndexPutFunc put;
  // The cache scope: handles with the same non-empty scope share cache entries; empty caches nothing.
  std::string store;
  // Optional batch reader, used only by prefetch.
  IndexBatchReadFunc readMany;
  // True when `read` verifies every object against its id itself.
  bool local = false;

  // ---- Single keys and records ----
  Result<IndexLookup> Get(const IndexRoot& root, std::string_view key) const;
  // The new root; no record id removes the key.
  Result<IndexRoot> Set(const IndexRoot& root, std::string_view key, const std::optional<objects::ObjectId>& record) const;
  // Stores a record in canonical form (version 1, objects sorted, data canonical) and gives its id.
  Result<objects::ObjectId> PutRecord(const IndexedRecord& record) const;
  // A private copy of a stored record.
  Result<IndexedRecord> Record(const objects::ObjectId& id) const;

  // ---- Pages (limit 1 to 500) ----
  Result<IndexPage> Page(const IndexRoot& root, std::string_view cursor, size_t limit) const;
  Result<IndexPage> PageAfterKey(const IndexRoot& root, std::string_view key, size_t limit) const;
  Result<IndexPage> PageOrderedGroup(const IndexRoot& root, std::string_view group, std::string_view cursor,
                                     size_t limit) const;

  // ---- Batches, differences and merges ----
  // Checks every change against the root before writing anything, then applies all of them in one pass.
  Result<IndexRoot> Apply(const IndexRoot& root, const std::vector<IndexChange>& changes) const;
  // Visits every key whose id differs between the roots; subtrees with equal ids are never read.
  Status VisitChanges(const Context& ctx, const IndexRoot& first, const IndexRoot& second,
                      const IndexChangeVisitor& visitor) const;
  // Three-way merge of left and right over base; an absent context fails with "index merge context is required".
  Result<IndexRoot> Merge(const Context* ctx, const IndexRoot& base, const IndexRoot& left, const IndexRoot& right,
                          const IndexConflictResolver& resolver) const;

  // ---- A handle over a staging store ----
  // Reads from the staging store first and falls back to this handle when the staging store lacks an object; writes
  // go to the staging store. Nothing read through it is cached under its (empty) scope, and every read is verified.
  // Its writes run under ctx, as those of NewPersistentIndex.
  PersistentIndex WithStaging(const Context& ctx, const objects::ObjectStore& staging) const;

  // ---- Object access ----
  // A node's id, or nothing for the empty node (which is never stored).
  using nodeID = IndexRoot;
  struct objectRead {
    std::string kind;
    std::shared_ptr<const std::string> payload;
  };
  Result<objectRead> readObject(const objects::ObjectId& id) const;
  // readObject after a cache miss: read, verify unless local, and add to the cache.
  Result<objectRead> fetchObject(const objects::ObjectId& id) const;
  Status prefetch(const std::vector<objects::ObjectId>& ids) const;
  Result<objects::ObjectId> putObject(std::string_view kind, std::string_view payload) const;
  void countRead(const objects::ObjectId& id, std::string_view expectedPrefix, bool record) const;
  // The id of a root or record that a caller gives as text. The cache keys on the id's value, so an upper-case
  // spelling of an object it holds names that object; any other text is read under the object store's rules
  // ("invalid object hash", "object hash mismatch: %s").
  Result<objects::ObjectId> idToRead(std::string_view text) const;
  // The root a caller gives as text: nothing for "" (the empty index), the id otherwise.
  Result<nodeID> rootToRead(std::string_view root) const;

  // ---- Steps below the typed operations ----
  // The tests' forms over hex roots (stateindex_testing.h) run these too, so that a text is read where the typed
  // operation would first use it.
  // Set below the checks: stores `value` (record id text, "" removes) at the key.
  Result<nodeID> setEntry(const nodeID& root, std::string_view key, std::string_view value) const;
  // Apply with the root read when the first change has passed its own checks: `root` when given, else rootText.
  Result<nodeID> applyChanges(const nodeID* root, std::string_view rootText,
                              const std::vector<IndexChange>& changes) const;
  // Merge of roots whose top nodes have been loaded.
  Result<nodeID> mergeLoaded(const Context& ctx, const nodeID (&roots)[3], const IndexConflictResolver& resolver) const;

  // ---- Trie steps ----
  // Get with the key's route computed by the caller.
  Result<IndexLookup> lookup(const nodeID& root, std::string_view key, std::string_view route) const;
  Result<std::shared_ptr<const indexNode>> load(const objects::ObjectId& id, std::string_view expectedPrefix) const;
  Result<nodeID> write(indexNode node) const;
  // Entries in ascending sort key.
  Result<nodeID> build(std::string_view prefix, std::vector<nodeEntry> entries) const;
  Result<nodeID> collapse(std::string_view prefix, std::vector<indexChild> children) const;
};

// A handle over a Doveza's object store: reads verified by the store, cached under the store's resolved root. A
// handle serves one operation: its writes run under that operation's ctx (which ends a wait for the sweep lock).
PersistentIndex NewPersistentIndex(const Context& ctx, const objects::ObjectStore& store);
// The handle's scope, or "" for an absent handle.
std::string CacheScope(const PersistentIndex* index);

}  // namespace quillomar::stateindex
