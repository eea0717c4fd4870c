// Delivery Presets (delivery_presets): saved starting configurations for new Deliveries, merged field by field.
#include <algorithm>
#include <set>

#include "core/PortableContractLib/store/configrecords.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace presets {

std::optional<portable::DeliveryPresetDefinition> optionalOf(
    ConfigurationLookup<portable::DeliveryPresetDefinition> lookup) {
  if (!lookup.Found) return std::nullopt;
  return std::move(lookup.Value);
}

}  // namespace presets

Result<ConfigurationLookup<portable::DeliveryPresetDefinition>> FolderStateSnapshot::DeliveryPreset(
    std::string_view presetID) {
  auto got = configrecords::readFolderRecord<portable::DeliveryPresetDefinition>(*this, kDeliveryPresetsCollection,
                                                                                kDeliveryPresetKind, presetID);
  if (!got) return Fail(got.error());
  if (got->Found) QUILLOMAR_TRY(portable::ValidateDeliveryPreset(got->Value));
  return got;
}

Result<DeliveryPresetsPage> FolderStateSnapshot::DeliveryPresets(std::string_view after, size_t limit) {
  DeliveryPresetsPage page;
  auto next = configrecords::pageKeys(
      *this, kDeliveryPresetsCollection, after, limit,
      [&](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.DeliveryPreset(key);
        if (!got) return Fail(got.error());
        if (got->Found) {
          page.Values.push_back(std::move(got->Value));
          page.RevisionIDs.push_back(std::move(got->ObjectID));
        }
        return got->Found;
      },
      "Preset index references a missing record");
  if (!next) return Fail(next.error());
  page.Next = std::move(*next);
  return page;
}

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::PrepareDeliveryPresetRecords(
    const std::vector<DeliveryPresetChange>& edits) {
  if (edits.empty()) return Fail(Error("select edited Presets"));
  std::set<std::string> seen;
  std::vector<stateindex::CollectionChange> changes;
  for (const DeliveryPresetChange& edit : edits) {
    if (!portable::ValidEntityID(edit.ID) || !seen.insert(edit.ID).second) {
      return Fail(Error("invalid or duplicate Preset edit"));
    }
    auto current = DeliveryPreset(edit.ID);
    if (!current) return Fail(current.error());
    if (current->ObjectID != edit.ExpectedObjectID) return Fail(Error("Preset changed; reopen it before editing"));
    if (!edit.Value) {
      if (!current->Found) return Fail(Error("Preset not found"));
      changes.push_back(configrecords::removalChange(kDeliveryPresetsCollection, edit.ID, current->ObjectID));
      continue;
    }
    if (edit.Value->ID != edit.ID) return Fail(Error("Preset identity differs from the edited record"));
    QUILLOMAR_TRY(portable::ValidateDeliveryPreset(*edit.Value));
    auto change = configrecords::folderConfigurationRecord(Tree(), kDeliveryPresetsCollection, kDeliveryPresetKind,
                                                           edit.ID, current->ObjectID, *edit.Value);
    if (!change) return Fail(change.error());
    changes.push_back(std::move(*change));
  }
  return changes;
}

Status FolderStateSnapshot::validateDeliveryPresetChanges(const Context& ctx, std::string_view parentRoot) {
  return configrecords::validateChanges(
      *this, ctx, parentRoot, kDeliveryPresetsCollection,
      [](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.DeliveryPreset(key);
        if (!got) return Fail(got.error());
        return got->Found;
      },
      "missing changed Preset");
}

Status FolderStateSnapshot::validateMergedDeliveryPresets(const Context& ctx,
                                                          const std::vector<FolderStateSnapshot*>& parents,
                                                          std::string_view firstParentCommit,
                                                          const ObjectResolver& resolver,
                                                          std::string_view secondParentCommit) {
  auto keys = configrecords::keysDifferingFromParents(ctx, *this, parents, kDeliveryPresetsCollection);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) return Ok();
  auto sides = configrecords::mergeSnapshots(ctx, *this, parents, firstParentCommit, resolver, secondParentCommit);
  if (!sides) return Fail(sides.error());
  for (const std::string& key : *keys) {
    std::optional<portable::DeliveryPresetDefinition> values[4];
    for (size_t i = 0; i < 4; ++i) {
      auto got = sides->all[i]->DeliveryPreset(key);
      if (!got) return Fail(got.error());
      values[i] = presets::optionalOf(std::move(*got));
    }
    QUILLOMAR_TRY(portable::ValidateMergedDeliveryPreset(values[0], values[1], values[2], values[3]));
  }
  return Ok();
}

Result<portable::DeliveryPresetMerge> FolderStateSnapshot::DeliveryPresetMerge(
    std::string_view baseRoot, std::string_view localRoot, std::string_view originRoot, std::string_view presetID,
    const std::map<std::string, std::string>& choices) {
  std::optional<portable::DeliveryPresetDefinition> values[3];
  std::string_view roots[3] = {baseRoot, localRoot, originRoot};
  for (size_t i = 0; i < 3; ++i) {
    auto side = NewFolderStateSnapshot(Tree(), std::string(roots[i]));
    auto got = side->DeliveryPreset(presetID);
    if (!got) return Fail(got.error());
    values[i] = presets::optionalOf(std::move(*got));
  }
  return portable::MergeDeliveryPresets(values[0], values[1], values[2], choices);
}

Result<std::string> FolderStateSnapshot::ResolveMergedDeliveryPresets(
    const Context& ctx, std::string_view baseRoot, std::string_view localRoot, std::string_view originRoot,
    const std::map<std::string, std::map<std::string, std::string>>& choices) {
  auto keys =
      configrecords::keysChangedSinceBase(ctx, Tree(), baseRoot, localRoot, originRoot, kDeliveryPresetsCollection);
  if (!keys) return Fail(keys.error());
  for (const auto& choice : choices) {
    if (!std::binary_search(keys->begin(), keys->end(), choice.first)) {
      return Fail(Error("Preset merge choice is stale"));
    }
  }
  static const std::map<std::string, std::string> kNoChoices;
  std::vector<stateindex::CollectionChange> changes;
  for (const std::string& key : *keys) {
    auto it = choices.find(key);
    auto merged = DeliveryPresetMerge(baseRoot, localRoot, originRoot, key, it == choices.end() ? kNoChoices : it->second);
    if (!merged) return Fail(merged.error());
    if (!merged->Complete) return Fail(Error("choose each conflicting Preset value before previewing"));
    auto current = DeliveryPreset(key);
    if (!current) return Fail(current.error());
    if (merged->Value) {
      // Written even when equal to the current record: a Preset's record object is its revision, and the writer
      // of a merge always states the merged revision.
      auto change = configrecords::folderConfigurationRecord(Tree(), kDeliveryPresetsCollection, kDeliveryPresetKind,
                                                             key, current->ObjectID, *merged->Value);
      if (!change) return Fail(change.error());
      changes.push_back(std::move(*change));
    } else if (current->Found) {
      changes.push_back(configrecords::removalChange(kDeliveryPresetsCollection, key, current->ObjectID));
    }
  }
  return configrecords::writeChanges(*this, changes);
}

}  // namespace quillomar::store
