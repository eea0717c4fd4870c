// What a step between two state roots did to the business state, walked over the parts of the index that differ.
#include "core/PortableContractLib/store/activity.h"

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/PortableContractLib/model/appdata.h"
#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/store/configuration.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace activity_cpp {

constexpr std::string_view kAppDefinitionsCollection = "definitions/apps";
constexpr std::string_view kFolderStateDomain = "folder-state";
constexpr std::string_view kWorkStateDomain = "work-state";

// The kinds of change a history view names, by top-level key.
std::string relationOf(std::string_view key) {
  if (key == kAppDefinitionsCollection) return "apps";
  for (std::string_view name : {kAppTagsCollection, kOutcomeGroupsCollection, kDeliveryPresetsCollection,
                                kOutcomeDecisionsCollection, kOutcomeRevisionsCollection, kAppDataLocationsCollection}) {
    if (key == name) return std::string(name);
  }
  return {};
}

std::string_view configurationKind(std::string_view collection) {
  if (collection == kAppTagsCollection) return "app_tags";
  if (collection == kAppDataLocationsCollection) return "app_data_location";
  return "delivery_preset";
}

// The JSON of a configuration record as the configuration reader gives it (decoded strictly and validated), so an
// invalid record on either side ends the walk.
Result<std::string> configurationJSON(FolderStateSnapshot& snapshot, std::string_view collection,
                                      std::string_view key) {
  auto value = snapshot.folderConfigurationValue(collection, key);
  if (!value) return Fail(value.error());
  return std::visit([](const auto& record) { return portable::EncodeCanonical(record); }, *value);
}

// The raw data of an Outcome record, after the kind and identity checks; empty when the key has no record.
Result<std::string> rawRecordData(FolderStateSnapshot& snapshot, std::string_view collection, std::string_view key,
                                  std::string_view kind) {
  auto entry = snapshot.Collections().Get(collection, key);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return std::string();
  QUILLOMAR_TRY(snapshot_detail::checkRecordEnvelope(collection, key, kind, entry->Record));
  return std::move(entry->Record.Data);
}

}  // namespace activity_cpp

std::string generalTransition(bool before, bool after) {
  if (!after) return "removed";
  return before ? "updated" : "created";
}

Status FolderStateSnapshot::visitFolderConfigurationActivity(const Context& ctx, FolderStateSnapshot& earlier,
                                                             std::string_view collection,
                                                             const RecordChangeVisitor& visit) {
  return collections_.VisitChanges(
      ctx, earlier.Root(), collection,
      [&](std::string_view key, std::string_view earlierID, std::string_view laterID) -> Status {
        RecordChange change;
        if (!earlierID.empty()) {
          auto before = activity_cpp::configurationJSON(earlier, collection, key);
          if (!before) return Fail(before.error());
          change.Before = std::move(*before);
        }
        if (!laterID.empty()) {
          auto after = activity_cpp::configurationJSON(*this, collection, key);
          if (!after) return Fail(after.error());
          change.After = std::move(*after);
        }
        change.Kind = activity_cpp::configurationKind(collection);
        change.SourceDomain = activity_cpp::kFolderStateDomain;
        change.Transition = generalTransition(!earlierID.empty(), !laterID.empty());
        change.SourceRevisionID = std::string(laterID.empty() ? earlierID : laterID);
        change.EntityID = std::string(key);
        return visit(change);
      });
}

Status FolderStateSnapshot::VisitActivityChanges(const Context& ctx, std::string_view earlierRoot,
                                                 const RecordChangeVisitor& visit) {
  auto earlier = NewFolderStateSnapshot(tree_, std::string(earlierRoot));
  const std::pair<std::string_view, std::string_view> sources[] = {
      {kOutcomeGroupsCollection, kOutcomeGroupKind},
      {kOutcomeDecisionsCollection, kOutcomeDecisionKind},
      {kOutcomeRevisionsCollection, kOutcomeRevisionKind}};
  for (const auto& source : sources) {
    const std::string_view collection = source.first;
    const std::string_view kind = source.second;
    QUILLOMAR_TRY(collections_.VisitChanges(
        ctx, earlierRoot, collection,
        [&](std::string_view key, std::string_view earlierID, std::string_view laterID) -> Status {
          RecordChange change;
          auto before = activity_cpp::rawRecordData(*earlier, collection, key, kind);
          if (!before) return Fail(before.error());
          auto after = activity_cpp::rawRecordData(*this, collection, key, kind);
          if (!after) return Fail(after.error());
          change.Before = std::move(*before);
          change.After = std::move(*after);
          if (collection == kOutcomeGroupsCollection) {
            change.Transition = "submitted";
          } else if (collection == kOutcomeDecisionsCollection) {
            OutcomeDecisionSnapshot decision;
            QUILLOMAR_TRY(portable::DecodeStrict(change.After.empty() ? change.Before : change.After, decision));
            change.Transition = decision.Kind;
          } else {
            change.Transition = generalTransition(!earlierID.empty(), !laterID.empty());
          }
          change.Kind = std::string(kind);
          change.SourceDomain = activity_cpp::kWorkStateDomain;
          change.SourceRevisionID = std::string(laterID.empty() ? earlierID : laterID);
          change.EntityID = std::string(key);
          return visit(change);
        }));
  }
  return Ok();
}

Status FolderStateSnapshot::VisitFolderRecordChanges(const Context& ctx, std::string_view earlierRoot,
                                                     const ObjectResolver& resolver, const RecordChangeVisitor& visit) {
  auto earlier = NewFolderStateSnapshot(tree_, std::string(earlierRoot));
  bool outcomesVisited = false;
  return VisitTopLevelChanges(
      ctx, earlierRoot, root_, [&](std::string_view name, std::string_view, std::string_view) -> Status {
        if (name == kDeliveryPresetsCollection || name == kAppTagsCollection || name == kAppDataLocationsCollection) {
          return visitFolderConfigurationActivity(ctx, *earlier, name, visit);
        }
        if (name == kOutcomeGroupsCollection || name == kOutcomeDecisionsCollection ||
            name == kOutcomeRevisionsCollection) {
          // One Outcome activity walk covers all three collections, in its own order.
          if (outcomesVisited) return Ok();
          outcomesVisited = true;
          return VisitActivityChanges(ctx, earlierRoot, visit);
        }
        if (name != activity_cpp::kAppDefinitionsCollection) return Ok();
        return collections_.VisitChanges(
            ctx, earlierRoot, name, [&](std::string_view id, std::string_view, std::string_view) -> Status {
              auto before = earlier->ResolveDefinition("apps", id, resolver);
              if (!before) return Fail(before.error());
              auto after = ResolveDefinition("apps", id, resolver);
              if (!after) return Fail(after.error());
              // An entry that changed between two deletion marks leaves no App on either side: nothing to describe.
              if (!before->Found && !after->Found) return Ok();
              RecordChange change;
              change.Kind = "app";
              change.SourceDomain = "apps";
              change.EntityID = std::string(id);
              change.Transition = generalTransition(before->Found, after->Found);
              change.SourceRevisionID = after->Found ? after->RevisionID : before->RevisionID;
              change.Before = std::move(before->Payload);
              change.After = std::move(after->Payload);
              return visit(change);
            });
      });
}

Result<FolderChangeRelations> FolderStateSnapshot::ReadFolderChangeRelations(const Context& ctx,
                                                                              std::string_view earlierRoot) {
  FolderChangeRelations out;
  QUILLOMAR_TRY(VisitTopLevelChanges(ctx, earlierRoot, root_,
                                   [&](std::string_view name, std::string_view, std::string_view) -> Status {
                                     std::string relation = activity_cpp::relationOf(name);
                                     if (relation.empty()) return Ok();
                                     if (std::find(out.Collections.begin(), out.Collections.end(), relation) ==
                                         out.Collections.end()) {
                                       out.Collections.push_back(std::move(relation));
                                     }
                                     return Ok();
                                   }));
  return out;
}

}  // namespace quillomar::store
