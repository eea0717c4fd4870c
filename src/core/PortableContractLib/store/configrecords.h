// The one pattern the three configuration collections share: reading a record with its kind and identity checks,
// building a record change, listing pages, checking a commit's changes, collecting the keys a merge touched and
// writing merged records. Used only by the collections' own files.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store::configrecords {

// The envelope checks before decoding: "invalid Doveza configuration record" for another kind or object references.
Status checkConfigurationEnvelope(std::string_view kind, const stateindex::IndexedRecord& record);

// readFolderRecord: "invalid Doveza record identity", the record store's failure, the envelope check, strict
// decoding, then "Doveza record identity differs from index". Absent is found false with no failure.
template <class T>
Result<ConfigurationLookup<T>> readFolderRecord(FolderStateSnapshot& snapshot, std::string_view collection,
                                                std::string_view kind, std::string_view id) {
  if (!portable::ValidEntityID(id)) return Fail(Error("invalid Doveza record identity"));
  auto entry = snapshot.Collections().Get(collection, id);
  if (!entry) return Fail(entry.error());
  ConfigurationLookup<T> out;
  if (!entry->Found) return out;
  QUILLOMAR_TRY(checkConfigurationEnvelope(kind, entry->Record));
  QUILLOMAR_TRY(portable::DecodeStrict(entry->Record.Data, out.Value));
  if (out.Value.ID != id) return Fail(Error("Doveza record identity differs from index"));
  out.ObjectID = entry->ObjectID;
  out.Found = true;
  return out;
}

// Stores the encoded value as a record of the kind under the identity and gives the change that puts it in place.
Result<stateindex::CollectionChange> storeConfigurationData(const stateindex::PersistentIndex& tree,
                                                           std::string_view collection, std::string_view kind,
                                                           std::string_view id, std::string_view expectedObjectID,
                                                           std::string_view data);
template <class T>
Result<stateindex::CollectionChange> folderConfigurationRecord(const stateindex::PersistentIndex& tree,
                                                               std::string_view collection, std::string_view kind,
                                                               std::string_view id, std::string_view expectedObjectID,
                                                               const T& value) {
  auto text = portable::EncodeCanonical(value);
  if (!text) return Fail(text.error());
  return storeConfigurationData(tree, collection, kind, id, expectedObjectID, *text);
}
// Removing a record stores nothing.
inline stateindex::CollectionChange removalChange(std::string_view collection, std::string_view id,
                                                  std::string_view currentObjectID) {
  return {std::string(collection), std::string(id), std::string(currentObjectID), ""};
}

// Reads one key of a collection: the record's object identity and whether it was found (after its validator).
using KeyReader = std::function<Result<bool>(FolderStateSnapshot& snapshot, std::string_view key)>;

// The page's keys in index walk order; `readEach` reads one key and reports whether it was found. An entry that
// reads as absent ends the listing with `missingMessage`.
Result<std::string> pageKeys(FolderStateSnapshot& snapshot, std::string_view collection, std::string_view after,
                             size_t limit, const KeyReader& readEach, std::string_view missingMessage);

// Every key a commit changed since `parentRoot` reads fully: from this state when present, else from the parent.
// A record that is not found fails with `missingMessage`.
Status validateChanges(FolderStateSnapshot& state, const Context& ctx, std::string_view parentRoot,
                       std::string_view collection, const KeyReader& read, std::string_view missingMessage);

// The keys of the collection that differ between the merged state and any of the parents.
Result<std::set<std::string>> keysDifferingFromParents(const Context& ctx, FolderStateSnapshot& merged,
                                                       const std::vector<FolderStateSnapshot*>& parents,
                                                       std::string_view collection);

// The snapshots of a merge check: base (from the merge base of the two commits), first parent, second parent and
// the merged state, in that order.
struct MergeSnapshots {
  std::shared_ptr<FolderStateSnapshot> base;
  std::vector<FolderStateSnapshot*> all;  // base, first, second, merged
};
Result<MergeSnapshots> mergeSnapshots(const Context& ctx, FolderStateSnapshot& merged,
                                      const std::vector<FolderStateSnapshot*>& parents,
                                      std::string_view firstParentCommit, const ObjectResolver& resolver,
                                      std::string_view secondParentCommit);

// The keys of the collection that differ between the base root and the local or origin root, ascending by bytes.
Result<std::vector<std::string>> keysChangedSinceBase(const Context& ctx, const stateindex::PersistentIndex& tree,
                                                      std::string_view baseRoot, std::string_view localRoot,
                                                      std::string_view originRoot, std::string_view collection);

// This root with the changes set in turn; the root itself without changes.
Result<std::string> writeChanges(FolderStateSnapshot& merged, const std::vector<stateindex::CollectionChange>& changes);

}  // namespace quillomar::store::configrecords
