// App data locations (app_data_locations): the folders an App may keep its data in, with who allowed each and when.
#include <algorithm>
#include <set>

#include "core/PortableContractLib/store/configrecords.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace datalocations {

// Every field, grants in order and each grant's folder, grantor and time.
bool sameLocation(const portable::AppDataLocation& a, const portable::AppDataLocation& b) {
  auto sameGrant = [](const portable::AppDataGrant& x, const portable::AppDataGrant& y) {
    return x.Folder == y.Folder && x.AllowedAt == y.AllowedAt && x.AllowedBy.UserID == y.AllowedBy.UserID &&
           x.AllowedBy.DisplayName == y.AllowedBy.DisplayName && x.AllowedBy.Email == y.AllowedBy.Email;
  };
  return a.FormatVersion == b.FormatVersion && a.ID == b.ID &&
         std::equal(a.Folders.begin(), a.Folders.end(), b.Folders.begin(), b.Folders.end(), sameGrant);
}

bool sameOptional(const std::optional<portable::AppDataLocation>& a,
                  const std::optional<portable::AppDataLocation>& b) {
  if (!a || !b) return !a && !b;
  return sameLocation(*a, *b);
}

// The union of two sides' grants can list more folders than one location may hold, and a location past the bound
// fails its own validator, so such a merge could never be committed. Rather than drop grants silently, the merge is
// refused: the local side's folders all stay, the Team's new folders fill the remaining places in folder order, and
// the ones left over are named so the person can remove folders on one side and merge again.
Result<std::optional<portable::AppDataLocation>> mergeWithinBound(const std::optional<portable::AppDataLocation>& base,
                                                                  const std::optional<portable::AppDataLocation>& local,
                                                                  const std::optional<portable::AppDataLocation>& origin) {
  std::optional<portable::AppDataLocation> merged = portable::MergeAppDataLocations(base, local, origin);
  if (!merged || merged->Folders.size() <= kMaxAppDataFolders) return merged;
  std::set<std::string> localFolders;
  if (local) {
    for (const portable::AppDataGrant& g : local->Folders) localFolders.insert(g.Folder);
  }
  std::vector<std::string> teamOnly;
  for (const portable::AppDataGrant& g : merged->Folders) {
    if (!localFolders.contains(g.Folder)) teamOnly.push_back(g.Folder);  // already in folder order
  }
  const size_t room = kMaxAppDataFolders - std::min(kMaxAppDataFolders, localFolders.size());
  std::string leftOut;
  const size_t named = 5;
  size_t shown = 0;
  for (size_t i = room; i < teamOnly.size() && shown < named; ++i, ++shown) {
    if (!leftOut.empty()) leftOut += ", ";
    leftOut += teamOnly[i];
  }
  const size_t over = teamOnly.size() - std::min(room, teamOnly.size());
  if (over > shown) leftOut += ", and " + std::to_string(over - shown) + " more";
  return Fail(Errorf("App %s would have %d data folders after the merge, more than %d; remove %d folders on either "
                     "side and merge again (Team folders that do not fit: %s)",
                     merged->ID, static_cast<int64_t>(merged->Folders.size()),
                     static_cast<int64_t>(kMaxAppDataFolders), static_cast<int64_t>(over), leftOut)
                  .WithCode("app_data_folders_exceed_limit"));
}

}  // namespace datalocations

Result<ConfigurationLookup<portable::AppDataLocation>> FolderStateSnapshot::AppDataLocation(std::string_view appID) {
  auto got = configrecords::readFolderRecord<portable::AppDataLocation>(*this, kAppDataLocationsCollection,
                                                                       kAppDataLocationKind, appID);
  if (!got) return Fail(got.error());
  if (got->Found) QUILLOMAR_TRY(portable::ValidateAppDataLocation(got->Value));
  return got;
}

Result<AppDataLocationsPage> FolderStateSnapshot::AppDataLocations(std::string_view after, size_t limit) {
  AppDataLocationsPage page;
  auto next = configrecords::pageKeys(
      *this, kAppDataLocationsCollection, after, limit,
      [&](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.AppDataLocation(key);
        if (!got) return Fail(got.error());
        if (got->Found) page.Values.push_back(std::move(got->Value));
        return got->Found;
      },
      "App data index references a missing record");
  if (!next) return Fail(next.error());
  page.Next = std::move(*next);
  return page;
}

Result<stateindex::CollectionChange> FolderStateSnapshot::PrepareAppDataLocation(
    const portable::AppDataLocation& value, std::string_view expectedObjectID) {
  QUILLOMAR_TRY(portable::ValidateAppDataLocation(value));
  auto current = AppDataLocation(value.ID);
  if (!current) return Fail(current.error());
  if (current->ObjectID != expectedObjectID) {
    return Fail(Error("App data folder changed; reopen the App before changing it"));
  }
  return configrecords::folderConfigurationRecord(Tree(), kAppDataLocationsCollection, kAppDataLocationKind, value.ID,
                                                  current->ObjectID, value);
}

Status FolderStateSnapshot::validateAppDataLocationChanges(const Context& ctx, std::string_view parentRoot) {
  return configrecords::validateChanges(
      *this, ctx, parentRoot, kAppDataLocationsCollection,
      [](FolderStateSnapshot& s, std::string_view key) -> Result<bool> {
        auto got = s.AppDataLocation(key);
        if (!got) return Fail(got.error());
        return got->Found;
      },
      "missing changed App data folder");
}

Result<std::vector<std::optional<portable::AppDataLocation>>> FolderStateSnapshot::appDataLocationValues(
    std::string_view appID, const std::vector<FolderStateSnapshot*>& snapshots) {
  std::vector<std::optional<portable::AppDataLocation>> out;
  out.reserve(snapshots.size());
  for (FolderStateSnapshot* s : snapshots) {
    auto got = s->AppDataLocation(appID);
    if (!got) return Fail(got.error());
    if (got->Found) {
      out.emplace_back(std::move(got->Value));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Status FolderStateSnapshot::validateMergedAppDataLocations(const Context& ctx,
                                                           const std::vector<FolderStateSnapshot*>& parents,
                                                           std::string_view firstParentCommit,
                                                           const ObjectResolver& resolver,
                                                           std::string_view secondParentCommit) {
  auto keys = configrecords::keysDifferingFromParents(ctx, *this, parents, kAppDataLocationsCollection);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) return Ok();
  auto sides = configrecords::mergeSnapshots(ctx, *this, parents, firstParentCommit, resolver, secondParentCommit);
  if (!sides) return Fail(sides.error());
  for (const std::string& key : *keys) {
    auto values = appDataLocationValues(key, sides->all);
    if (!values) return Fail(values.error());
    auto expected = datalocations::mergeWithinBound((*values)[0], (*values)[1], (*values)[2]);
    if (!expected) return Fail(expected.error());
    if (!datalocations::sameOptional(*expected, (*values)[3])) return Fail(Error("merge changed an App data folder"));
  }
  return Ok();
}

Result<std::string> FolderStateSnapshot::ResolveMergedAppDataLocations(const Context& ctx, std::string_view baseRoot,
                                                                       std::string_view localRoot,
                                                                       std::string_view originRoot) {
  auto keys =
      configrecords::keysChangedSinceBase(ctx, Tree(), baseRoot, localRoot, originRoot, kAppDataLocationsCollection);
  if (!keys) return Fail(keys.error());
  auto base = NewFolderStateSnapshot(Tree(), std::string(baseRoot));
  auto local = NewFolderStateSnapshot(Tree(), std::string(localRoot));
  auto origin = NewFolderStateSnapshot(Tree(), std::string(originRoot));
  const std::vector<FolderStateSnapshot*> sides{base.get(), local.get(), origin.get()};
  std::vector<stateindex::CollectionChange> changes;
  for (const std::string& key : *keys) {
    auto values = appDataLocationValues(key, sides);
    if (!values) return Fail(values.error());
    auto merged = datalocations::mergeWithinBound((*values)[0], (*values)[1], (*values)[2]);
    if (!merged) return Fail(merged.error());
    auto current = AppDataLocation(key);
    if (!current) return Fail(current.error());
    if (*merged) {
      if (current->Found && datalocations::sameLocation(current->Value, **merged)) continue;
      auto change = configrecords::folderConfigurationRecord(Tree(), kAppDataLocationsCollection,
                                                             kAppDataLocationKind, key, current->ObjectID, **merged);
      if (!change) return Fail(change.error());
      changes.push_back(std::move(*change));
    } else if (current->Found) {
      changes.push_back(configrecords::removalChange(kAppDataLocationsCollection, key, current->ObjectID));
    }
  }
  return configrecords::writeChanges(*this, changes);
}

}  // namespace quillomar::store
