#include "core/PortableContractLib/store/configuration.h"

#include <algorithm>

#include "core/PortableContractLib/store/configrecords.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace configrecords {

Status checkConfigurationEnvelope(std::string_view kind, const stateindex::IndexedRecord& record) {
  if (record.Kind != kind || !record.Objects.empty()) return Fail(Error("invalid Doveza configuration record"));
  return Ok();
}

Result<stateindex::CollectionChange> storeConfigurationData(const stateindex::PersistentIndex& tree,
                                                           std::string_view collection, std::string_view kind,
                                                           std::string_view id, std::string_view expectedObjectID,
                                                           std::string_view data) {
  stateindex::IndexedRecord record;
  record.Version = 1;
  record.Kind = std::string(kind);
  record.ID = std::string(id);
  record.Data = std::string(data);
  auto objectID = tree.PutRecord(record);
  if (!objectID) return Fail(objectID.error());
  return stateindex::CollectionChange{std::string(collection), std::string(id), std::string(expectedObjectID),
                                      objectID->Hex()};
}

Result<std::string> pageKeys(FolderStateSnapshot& snapshot, std::string_view collection, std::string_view after,
                             size_t limit, const KeyReader& readEach, std::string_view missingMessage) {
  auto page = snapshot.Collections().Page(collection, after, limit);
  if (!page) return Fail(page.error());
  for (const stateindex::IndexEntry& entry : page->Entries) {
    auto found = readEach(snapshot, entry.Key);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(Error(std::string(missingMessage)));
  }
  return page->NextCursor;
}

Status validateChanges(FolderStateSnapshot& state, const Context& ctx, std::string_view parentRoot,
                       std::string_view collection, const KeyReader& read, std::string_view missingMessage) {
  // The parent is opened only when some record was removed.
  std::shared_ptr<FolderStateSnapshot> parent;
  return state.Collections().VisitChanges(
      ctx, parentRoot, collection,
      [&](std::string_view key, std::string_view /*parentID*/, std::string_view thisID) -> Status {
        FolderStateSnapshot* source = &state;
        if (thisID.empty()) {
          if (!parent) parent = NewFolderStateSnapshot(state.Tree(), std::string(parentRoot));
          source = parent.get();
        }
        auto found = read(*source, key);
        if (!found) return Fail(found.error());
        if (!*found) return Fail(Error(std::string(missingMessage)));
        return Ok();
      });
}

Result<std::set<std::string>> keysDifferingFromParents(const Context& ctx, FolderStateSnapshot& merged,
                                                       const std::vector<FolderStateSnapshot*>& parents,
                                                       std::string_view collection) {
  if (parents.size() != 2 || !parents[0] || !parents[1]) {
    return Fail(Error("merged configuration check requires two parent snapshots"));
  }
  std::set<std::string> keys;
  for (FolderStateSnapshot* parent : parents) {
    QUILLOMAR_TRY(merged.Collections().VisitChanges(
        ctx, parent->Root(), collection, [&](std::string_view key, std::string_view, std::string_view) -> Status {
          keys.emplace(key);
          return Ok();
        }));
  }
  return keys;
}

Result<MergeSnapshots> mergeSnapshots(const Context& ctx, FolderStateSnapshot& merged,
                                      const std::vector<FolderStateSnapshot*>& parents,
                                      std::string_view firstParentCommit, const ObjectResolver& resolver,
                                      std::string_view secondParentCommit) {
  if (parents.size() != 2 || !parents[0] || !parents[1]) {
    return Fail(Error("merged configuration check requires two parent snapshots"));
  }
  auto base = merged.folderMergeBase(ctx, firstParentCommit, secondParentCommit, resolver);
  if (!base) return Fail(base.error());
  MergeSnapshots out;
  out.base = std::move(*base);
  out.all = {out.base.get(), parents[0], parents[1], &merged};
  return out;
}

Result<std::vector<std::string>> keysChangedSinceBase(const Context& ctx, const stateindex::PersistentIndex& tree,
                                                      std::string_view baseRoot, std::string_view localRoot,
                                                      std::string_view originRoot, std::string_view collection) {
  std::set<std::string> keys;
  for (std::string_view side : {localRoot, originRoot}) {
    auto snapshot = NewFolderStateSnapshot(tree, std::string(side));
    QUILLOMAR_TRY(snapshot->Collections().VisitChanges(
        ctx, baseRoot, collection, [&](std::string_view key, std::string_view, std::string_view) -> Status {
          keys.emplace(key);
          return Ok();
        }));
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

Result<std::string> writeChanges(FolderStateSnapshot& merged,
                                 const std::vector<stateindex::CollectionChange>& changes) {
  if (changes.empty()) return merged.Root();
  auto indexChanges = merged.Collections().Prepare(changes);
  if (!indexChanges) return Fail(indexChanges.error());
  return merged.SetTopLevel(merged.Root(), *indexChanges);
}

}  // namespace configrecords

Status FolderStateSnapshot::validateFolderConfigurationChanges(const Context& ctx, std::string_view parentRoot,
                                                               std::string_view collection) {
  if (collection == kAppTagsCollection) return validateAppTagChanges(ctx, parentRoot);
  if (collection == kAppDataLocationsCollection) return validateAppDataLocationChanges(ctx, parentRoot);
  if (collection == kDeliveryPresetsCollection) return validateDeliveryPresetChanges(ctx, parentRoot);
  return Fail(Error("unknown Doveza configuration"));
}

Status FolderStateSnapshot::validateMergedFolderConfiguration(const Context& ctx,
                                                              const std::vector<FolderStateSnapshot*>& parents,
                                                              std::string_view firstParentCommit,
                                                              const ObjectResolver& resolver,
                                                              std::string_view secondParentCommit) {
  QUILLOMAR_TRY(validateMergedDeliveryPresets(ctx, parents, firstParentCommit, resolver, secondParentCommit));
  QUILLOMAR_TRY(validateMergedAppTagSets(ctx, parents, firstParentCommit, resolver, secondParentCommit));
  return validateMergedAppDataLocations(ctx, parents, firstParentCommit, resolver, secondParentCommit);
}

Result<FolderConfigurationValue> FolderStateSnapshot::folderConfigurationValue(std::string_view collection,
                                                                              std::string_view id) {
  if (collection == kDeliveryPresetsCollection) {
    auto got = DeliveryPreset(id);
    if (!got) return Fail(got.error());
    if (!got->Found) return Fail(Error("missing Preset"));
    return FolderConfigurationValue(std::move(got->Value));
  }
  if (collection == kAppDataLocationsCollection) {
    auto got = AppDataLocation(id);
    if (!got) return Fail(got.error());
    if (!got->Found) return Fail(Error("missing App data folder"));
    return FolderConfigurationValue(std::move(got->Value));
  }
  if (collection == kAppTagsCollection) {
    auto got = AppTagSet(id);
    if (!got) return Fail(got.error());
    if (!got->Found) return Fail(Error("missing App tags"));
    return FolderConfigurationValue(std::move(got->Value));
  }
  return Fail(Error("unknown Doveza configuration"));
}

}  // namespace quillomar::store
