// Which collections a Doveza commit may change, and that submitted Outcome records only ever grow.
#include <algorithm>

#include "core/PortableContractLib/store/derived.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace changevalidation {

bool isConfigurationCollection(std::string_view name) {
  return name == kAppTagsCollection || name == kAppDataLocationsCollection || name == kDeliveryPresetsCollection;
}

bool isDataAndSkillsDomain(std::string_view domain) {
  return std::find(std::begin(kDataAndSkillsDomains), std::end(kDataAndSkillsDomains), domain) !=
         std::end(kDataAndSkillsDomains);
}

bool isRetiredCollection(std::string_view name) {
  return std::find(std::begin(kRetiredBusinessCollections), std::end(kRetiredBusinessCollections), name) !=
         std::end(kRetiredBusinessCollections);
}

bool isDerivedCollection(std::string_view name) {
  const std::vector<std::string> all = derivedCollections();
  return std::find(all.begin(), all.end(), name) != all.end();
}

}  // namespace changevalidation

Status FolderStateSnapshot::ValidateCommitTransition(const Context* ctx, const std::vector<std::string>& parents,
                                                     const ObjectResolver& resolver) {
  if (!ctx) return Fail(Error("snapshot validation requires a context"));
  if (parents.size() > 2) return Fail(Error("Doveza snapshot requires at most two parents"));
  if (parents.empty()) return ValidateChanges(ctx, "", resolver);
  if (parents.size() == 1) {
    auto parent = snapshotAtFolderCommit(parents[0], resolver);
    if (!parent) return Fail(parent.error());
    return ValidateChanges(ctx, (*parent)->Root(), resolver);
  }
  // A merged state is judged against both parents and, for definitions, their merge base; the first parent is the
  // local side.
  return validateMergedChanges(*ctx, parents[0], parents[1], resolver);
}

Status FolderStateSnapshot::ValidateChanges(const Context* ctx, std::string_view baseRoot,
                                            const ObjectResolver& resolver) {
  if (!ctx) return Fail(Error("snapshot validation requires a context"));
  bool outcomesChecked = false;
  bool dataAndSkills = false;
  QUILLOMAR_TRY(VisitTopLevelChanges(
      *ctx, baseRoot, Root(), [&](std::string_view name, std::string_view, std::string_view) -> Status {
        if (changevalidation::isConfigurationCollection(name)) {
          return validateFolderConfigurationChanges(*ctx, baseRoot, name);
        }
        const size_t slash = name.find('/');
        const std::string_view head = name.substr(0, slash);
        const bool hasRest = slash != std::string_view::npos;
        if (IsOutcomeBusinessCollection(head)) {
          if (hasRest) return Failf("invalid business collection %s", name);
          if (outcomesChecked) return Ok();
          outcomesChecked = true;
          return validateOutcomeChanges(*ctx, baseRoot, resolver);
        }
        if (head == "definitions") {
          const std::string_view domain = hasRest ? name.substr(slash + 1) : std::string_view();
          if (domain.empty()) return Fail(Error("invalid definition collection"));
          if (changevalidation::isDataAndSkillsDomain(domain)) dataAndSkills = true;
          return validateDefinitionCollection(*ctx, baseRoot, domain, resolver);
        }
        if (head == "derived") {
          if (!changevalidation::isDerivedCollection(name)) return Fail(Error("unknown derived collection"));
          dataAndSkills = true;
          return Ok();
        }
        if (changevalidation::isRetiredCollection(head)) {
          return Failf("retired business collection cannot be changed: %s", head);
        }
        return Ok();
      }));
  if (dataAndSkills) return validateDataAndSkillsSince(*ctx, baseRoot, resolver);
  return Ok();
}

Status FolderStateSnapshot::validateOutcomeChanges(const Context& ctx, std::string_view baseRoot,
                                                   const ObjectResolver& resolver) {
  for (std::string_view collection : kOutcomeBusinessCollections) {
    auto walked = Collections().VisitChanges(
        ctx, baseRoot, collection, [&](std::string_view key, std::string_view baseID, std::string_view thisID) -> Status {
          if (thisID.empty()) return Failf("cannot remove committed %s record %s", collection, key);
          const bool added = baseID.empty();
          if (collection == kCaptureOrderCollection) {
            if (!added) return Fail(Error("capture index cannot be rewritten"));
            return validateCaptureOrder(key);
          }
          if (collection == kOutcomeOrderCollection) {
            if (!added) return Fail(Error("Outcome chronological index cannot be rewritten"));
            return validateOutcomeOrder(key);
          }
          if (collection == kOutcomeGroupsCollection) {
            if (!added) return Fail(Error("submitted Outcome cannot be rewritten"));
            QUILLOMAR_TRY(validateOutcomeRevisesCurrent(key));
            return validateOutcomeGroupRecord(key, resolver);
          }
          if (collection == kOutcomeRevisionsCollection) {
            if (!added) return Fail(Error("Outcome parent index cannot be rewritten"));
            return validateOutcomeRevisionRecord(key);
          }
          // outcome_decisions: a decision replaces exactly the one before it, and only a merge may resolve several.
          auto decision = OutcomeGroupDecision(key);
          if (!decision) return Fail(decision.error());
          if (!decision->Decision.ResolvedDecisionIDs.empty()) {
            return Fail(Error("review conflict resolution requires two merge parents"));
          }
          if (decision->Decision.ExpectedDecisionID != baseID) {
            return Fail(Error("review change must retain the exact previous decision"));
          }
          return validateOutcomeDecisionRecord(key);
        });
    if (!walked) return Failf("validate %s snapshot: %w", collection, walked.error());
  }
  return Ok();
}

Status FolderStateSnapshot::validateOutcomeRevisesCurrent(std::string_view id) {
  auto group = FolderOutcomeGroup(id);
  if (!group) return Fail(group.error());
  if (!group->Found) return Ok();
  const std::vector<std::string>& parents = group->Group.ParentIDs;
  if (parents.size() > 1) return Failf("Outcome %s combines versions outside a merge", id);
  if (parents.empty()) return Ok();
  auto successors = OutcomeSuccessors(parents[0]);
  if (!successors) return Fail(successors.error());
  if (successors->size() != 1 || (*successors)[0] != id) {
    return Failf("Outcome %s revises a version that already has a newer version", id);
  }
  return Ok();
}

}  // namespace quillomar::store
