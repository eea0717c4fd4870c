// Submitting an Outcome version: the checks of a new group against the state it starts from, the record changes
// that add it, and the same checks repeated on a committed state that holds it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace groups_cpp {

// The group's references and the Outcome revisions of its parents, sorted, each once: the objects of the group
// record, so that nothing the version names can be collected while the record exists.
std::vector<std::string> requiredGroupReferences(std::vector<std::string> references,
                                                 const std::vector<std::string>& parentRevisions) {
  references.insert(references.end(), parentRevisions.begin(), parentRevisions.end());
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());
  return references;
}

}  // namespace groups_cpp

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::PrepareOutcomeGroup(
    const ObjectResolver& resolver, const OutcomeGroupSnapshot& group) {
  auto existing = FolderOutcomeGroup(group.ID);
  if (!existing) return Fail(existing.error());
  if (existing->Found) return Fail(Error("Outcome identity already exists in Doveza history"));
  auto references = groupReferencesWithLineage(resolver, group);
  if (!references) return Fail(references.error());
  auto parentRevisions = outcomeParentReferences(group);
  if (!parentRevisions) return Fail(parentRevisions.error());
  // Submitting on top of a version someone already revised would fork its history silently; the person has to see
  // the newer version first.
  for (const std::string& parentID : group.ParentIDs) {
    auto successors = OutcomeSuccessors(parentID);
    if (!successors) return Fail(successors.error());
    if (!successors->empty()) {
      return Fail(Error("a newer Outcome revision is available; compare before submitting"));
    }
  }

  std::vector<stateindex::CollectionChange> changes;
  auto groupChange = recordChange(kOutcomeGroupsCollection, kOutcomeGroupKind, group.ID, "", group,
                                  groups_cpp::requiredGroupReferences(std::move(*references), *parentRevisions));
  if (!groupChange) return Fail(groupChange.error());
  const std::string groupObjectID = groupChange->ObjectID;
  changes.push_back(std::move(*groupChange));

  auto orderChange = prepareOutcomeOrder(groupObjectID, group.Definition());
  if (!orderChange) return Fail(orderChange.error());
  changes.push_back(std::move(*orderChange));

  auto captureChanges = prepareCaptureOrder(groupObjectID, group.Definition());
  if (!captureChanges) return Fail(captureChanges.error());
  for (stateindex::CollectionChange& change : *captureChanges) changes.push_back(std::move(change));

  if (!group.ParentIDs.empty()) {
    auto revisionChange = recordChange(kOutcomeRevisionsCollection, kOutcomeRevisionKind, group.ID, "",
                                       OutcomeRevisionSnapshot{group.ID, group.ParentIDs}, {groupObjectID});
    if (!revisionChange) return Fail(revisionChange.error());
    changes.push_back(std::move(*revisionChange));
  }
  return changes;
}

Status FolderStateSnapshot::validateOutcomeGroupRecord(std::string_view id, const ObjectResolver& resolver) {
  auto read = FolderOutcomeGroup(id);
  if (!read) return Fail(read.error());
  if (!read->Found) return Fail(Error("missing Outcome"));
  const OutcomeGroupSnapshot& group = read->Group;
  auto references = groupReferencesWithLineage(resolver, group);
  if (!references) return Fail(references.error());
  auto parentRevisions = outcomeParentReferences(group);
  if (!parentRevisions) return Fail(parentRevisions.error());
  if (!group.ParentIDs.empty()) QUILLOMAR_TRY(validateOutcomeRevisionRecord(id));
  auto orderKey = outcomeOrderKey(group.Definition());
  if (!orderKey) return Fail(orderKey.error());
  QUILLOMAR_TRY(validateOutcomeOrder(*orderKey));
  QUILLOMAR_TRY(validateCaptureOrders(group.Definition()));
  return requireRecordReferences(kOutcomeGroupsCollection, id,
                                 groups_cpp::requiredGroupReferences(std::move(*references), *parentRevisions));
}

}  // namespace quillomar::store
