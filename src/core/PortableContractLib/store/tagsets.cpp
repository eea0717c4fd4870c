// App tag sets (app_tags): one list of labels per App, in the order the person gave them.
#include <algorithm>
#include <set>

#include "core/PortableContractLib/store/configrecords.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace tagsets {

// Equality for writing merged tags: the same labels at every position; a reordering is a change worth writing.
bool sameTags(const portable::AppTagSet& current, const portable::AppTagSet& merged) {
  return current.Tags == merged.Tags;
}

std::optional<portable::AppTagSet> optionalOf(ConfigurationLookup<portable::AppTagSet> lookup) {
  if (!lookup.Found) return std::nullopt;
  return std::move(lookup.Value);
}

Status collectKeys(FolderStateSnapshot& later, const Context& ctx, std::string_view otherRoot,
                   std::string_view collection, std::set<std::string>& into) {
  return later.Collections().VisitChanges(ctx, otherRoot, collection,
                                          [&](std::string_view key, std::string_view, std::string_view) -> Status {
                                            into.emplace(key);
                                            return Ok();
                                          });
}

}  // namespace tagsets

Result<ConfigurationLookup<portable::AppTagSet>> FolderStateSnapshot::AppTagSet(std::string_view appID) {
  auto got = configrecords::readFolderRecord<portable::AppTagSet>(*this, kAppTagsCollection, kAppTagSetKind, appID);
  if (!got) return Fail(got.error());
  if (got->Found) QUILLOMAR_TRY(portable::ValidateAppTagSet(got->Value.FormatVersion, got->Value.ID, got->Value.Tags));
  return got;
}

Result<AppTagSetsPage> FolderStateSnapshot::AppTagSets(std::string_view after, size_t limit) {
  AppTagSetsPage page;
  auto next = configrecords::pageKeys(
      *this, kAppTagsCollection, after, limit,
      [&](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.AppTagSet(key);
        if (!got) return Fail(got.error());
        if (got->Found) page.Values.push_back(std::move(got->Value));
        return got->Found;
      },
      "App tags index references a missing record");
  if (!next) return Fail(next.error());
  page.Next = std::move(*next);
  return page;
}

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::PrepareAppTagRecords(
    const std::vector<AppTagSetChange>& edits) {
  if (edits.empty()) return Fail(Error("select edited App tags"));
  std::set<std::string> seen;
  std::vector<stateindex::CollectionChange> changes;
  for (const AppTagSetChange& edit : edits) {
    if (!portable::ValidEntityID(edit.ID) || !seen.insert(edit.ID).second) {
      return Fail(Error("invalid or duplicate App tags edit"));
    }
    auto current = AppTagSet(edit.ID);
    if (!current) return Fail(current.error());
    if (current->ObjectID != edit.ExpectedObjectID) {
      return Fail(Error("App tags changed; reopen them before editing"));
    }
    if (edit.Tags.empty()) {
      if (!current->Found) return Fail(Error("App has no tags to remove"));
      changes.push_back(configrecords::removalChange(kAppTagsCollection, edit.ID, current->ObjectID));
      continue;
    }
    portable::AppTagSet value{1, edit.ID, edit.Tags};
    QUILLOMAR_TRY(portable::ValidateAppTagSet(value.FormatVersion, value.ID, value.Tags));
    auto change = configrecords::folderConfigurationRecord(Tree(), kAppTagsCollection, kAppTagSetKind, edit.ID,
                                                           current->ObjectID, value);
    if (!change) return Fail(change.error());
    changes.push_back(std::move(*change));
  }
  return changes;
}

Status FolderStateSnapshot::validateAppTagChanges(const Context& ctx, std::string_view parentRoot) {
  return configrecords::validateChanges(
      *this, ctx, parentRoot, kAppTagsCollection,
      [](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.AppTagSet(key);
        if (!got) return Fail(got.error());
        return got->Found;
      },
      "missing changed App tags");
}

Status FolderStateSnapshot::validateMergedAppTagSets(const Context& ctx,
                                                     const std::vector<FolderStateSnapshot*>& parents,
                                                     std::string_view firstParentCommit,
                                                     const ObjectResolver& resolver,
                                                     std::string_view secondParentCommit) {
  auto keys = configrecords::keysDifferingFromParents(ctx, *this, parents, kAppTagsCollection);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) return Ok();
  auto sides = configrecords::mergeSnapshots(ctx, *this, parents, firstParentCommit, resolver, secondParentCommit);
  if (!sides) return Fail(sides.error());
  for (const std::string& key : *keys) {
    std::optional<portable::AppTagSet> values[4];
    for (size_t i = 0; i < 4; ++i) {
      auto got = sides->all[i]->AppTagSet(key);
      if (!got) return Fail(got.error());
      values[i] = tagsets::optionalOf(std::move(*got));
    }
    QUILLOMAR_TRY(portable::ValidateMergedAppTagSet(values[0], values[1], values[2], values[3]));
  }
  return Ok();
}

Result<portable::AppTagsMerge> FolderStateSnapshot::AppTagsMerge(std::string_view baseRoot,
                                                                 std::string_view localRoot,
                                                                 std::string_view originRoot, std::string_view appID,
                                                                 std::string_view choice) {
  std::optional<portable::AppTagSet> values[3];
  std::string_view roots[3] = {baseRoot, localRoot, originRoot};
  for (size_t i = 0; i < 3; ++i) {
    auto side = NewFolderStateSnapshot(Tree(), std::string(roots[i]));
    auto got = side->AppTagSet(appID);
    if (!got) return Fail(got.error());
    values[i] = tagsets::optionalOf(std::move(*got));
  }
  return portable::MergeAppTagSets(values[0], values[1], values[2], choice);
}

Result<std::string> FolderStateSnapshot::ResolveMergedAppTagSets(const Context& ctx, std::string_view baseRoot,
                                                                 std::string_view localRoot,
                                                                 std::string_view originRoot,
                                                                 const std::map<std::string, std::string>& choices) {
  auto keys = configrecords::keysChangedSinceBase(ctx, Tree(), baseRoot, localRoot, originRoot, kAppTagsCollection);
  if (!keys) return Fail(keys.error());
  for (const auto& choice : choices) {
    if (!std::binary_search(keys->begin(), keys->end(), choice.first)) {
      return Fail(Error("App tags merge choice is stale"));
    }
  }
  std::vector<stateindex::CollectionChange> changes;
  for (const std::string& key : *keys) {
    auto it = choices.find(key);
    auto merged = AppTagsMerge(baseRoot, localRoot, originRoot, key, it == choices.end() ? "" : it->second);
    if (!merged) return Fail(merged.error());
    if (!merged->Complete) return Fail(Error("choose each conflicting App tags value before previewing"));
    auto current = AppTagSet(key);
    if (!current) return Fail(current.error());
    if (merged->Value) {
      if (current->Found && tagsets::sameTags(current->Value, *merged->Value)) continue;
      auto change = configrecords::folderConfigurationRecord(Tree(), kAppTagsCollection, kAppTagSetKind, key,
                                                             current->ObjectID, *merged->Value);
      if (!change) return Fail(change.error());
      changes.push_back(std::move(*change));
    } else if (current->Found) {
      changes.push_back(configrecords::removalChange(kAppTagsCollection, key, current->ObjectID));
    }
  }
  return configrecords::writeChanges(*this, changes);
}

Result<std::vector<AppTagsChange>> FolderStateSnapshot::AppTagChanges(const Context& ctx,
                                                                      std::string_view otherRoot) {
  std::set<std::string> keys;
  QUILLOMAR_TRY(tagsets::collectKeys(*this, ctx, otherRoot, kAppTagsCollection, keys));
  auto earlier = NewFolderStateSnapshot(Tree(), std::string(otherRoot));
  std::vector<AppTagsChange> out;
  for (const std::string& key : keys) {  // a std::set walks in byte order already
    auto before = earlier->AppTagSet(key);
    if (!before) return Fail(before.error());
    auto after = AppTagSet(key);
    if (!after) return Fail(after.error());
    AppTagsChange change;
    change.ID = key;
    if (before->Found) change.Before = std::move(before->Value.Tags);
    if (after->Found) change.After = std::move(after->Value.Tags);
    out.push_back(std::move(change));
  }
  return out;
}

Result<ChangedTagSourcesResult> FolderStateSnapshot::ChangedTagSources(const Context& ctx,
                                                                       std::string_view otherRoot) {
  std::set<std::string> presets;
  std::set<std::string> apps;
  QUILLOMAR_TRY(tagsets::collectKeys(*this, ctx, otherRoot, kDeliveryPresetsCollection, presets));
  QUILLOMAR_TRY(tagsets::collectKeys(*this, ctx, otherRoot, kAppTagsCollection, apps));
  QUILLOMAR_TRY(
      tagsets::collectKeys(*this, ctx, otherRoot, std::string(kDefinitionsCollectionPrefix) + "apps", apps));
  return ChangedTagSourcesResult{std::vector<std::string>(presets.begin(), presets.end()),
                                 std::vector<std::string>(apps.begin(), apps.end())};
}

}  // namespace quillomar::store
