// Preparing review decisions, checking committed ones, and reading and walking the decision history.
#include "core/PortableContractLib/store/decisions.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {

namespace decisions_cpp {

bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The stored value of a new decision: its members under the Outcome's identity.
OutcomeDecisionSnapshot storedDecision(const portable::OutcomeDecision& decision) {
  OutcomeDecisionSnapshot out;
  static_cast<portable::OutcomeDecision&>(out) = decision;
  out.ID = decision.OutcomeID;
  return out;
}

}  // namespace decisions_cpp

Status validateReviewTransition(bool hasPrevious, const portable::OutcomeDecision& decision,
                                const OutcomeDecisionSnapshot& previous) {
  if (hasPrevious &&
      (previous.OutcomeID != decision.OutcomeID || previous.ExpectedRevisionID != decision.ExpectedRevisionID)) {
    return Fail(Error("previous decision belongs to another Outcome revision"));
  }
  const std::string_view before = hasPrevious ? std::string_view(previous.Kind) : std::string_view();
  if (before == "confirmed" && decision.Kind != "reopened") {
    return Fail(Error("Outcome already completed; reopen review before making another decision"));
  }
  if (decision.Kind == "reopened" && before != "confirmed" && before != "changes_requested") {
    return Fail(Error("only a completed or changes-requested review can be reopened"));
  }
  return Ok();
}

Status validateReviewResolutionShape(const OutcomeDecisionSnapshot& decision) {
  const std::vector<std::string>& ids = decision.ResolvedDecisionIDs;
  if (ids.size() != 2 || !decisions_cpp::lowerHexDigest(ids[0]) || !decisions_cpp::lowerHexDigest(ids[1]) ||
      !(ids[0] < ids[1]) || (decision.ExpectedDecisionID != ids[0] && decision.ExpectedDecisionID != ids[1])) {
    return Fail(Error("invalid review resolution parents"));
  }
  return Ok();
}

Status checkOutcomeDecisionRecord(std::string_view revision, const portable::OutcomeGroupDefinition& definition,
                                  const stateindex::IndexedRecord& record, const OutcomeDecisionSnapshot& decision) {
  if (decision.ExpectedRevisionID != revision) return Fail(Error("decision history has another content version"));
  std::vector<std::string> expected = {std::string(revision)};
  if (!decision.ResolvedDecisionIDs.empty()) {
    QUILLOMAR_TRY(validateReviewResolutionShape(decision));
    expected.insert(expected.end(), decision.ResolvedDecisionIDs.begin(), decision.ResolvedDecisionIDs.end());
  } else if (!decision.ExpectedDecisionID.empty()) {
    expected.push_back(decision.ExpectedDecisionID);
  }
  std::sort(expected.begin(), expected.end());
  if (record.Objects.size() != expected.size()) return Fail(Error("review history references are incomplete"));
  if (record.Objects != expected) return Fail(Error("review history references differ"));
  return portable::ValidateOutcomeDecision(definition, decision.Decision());
}

Result<stateindex::CollectionChange> FolderStateSnapshot::PrepareOutcomeGroupDecision(
    const portable::OutcomeDecision& decision) {
  auto group = OutcomeGroup(decision.OutcomeID);
  if (!group) return Fail(group.error());
  if (!group->Found || group->Revision != decision.ExpectedRevisionID) {
    return Fail(Error("Outcome changed; reload before deciding"));
  }
  auto successors = OutcomeSuccessors(decision.OutcomeID);
  if (!successors) return Fail(successors.error());
  if (!successors->empty()) return Fail(Error("Outcome version has been updated; review the current version"));
  QUILLOMAR_TRY(portable::ValidateOutcomeDecision(group->Group.Definition(), decision));
  auto current = OutcomeGroupDecision(decision.OutcomeID);
  if (!current) return Fail(current.error());
  if (current->DecisionID != decision.ExpectedDecisionID) {
    return Fail(Error("review state changed; read the latest decision before deciding"));
  }
  QUILLOMAR_TRY(validateReviewTransition(current->Found, decision, current->Decision));
  std::vector<std::string> objects = {group->Revision};
  if (current->Found) objects.push_back(current->DecisionID);
  return recordChange(kOutcomeDecisionsCollection, kOutcomeDecisionKind, decision.OutcomeID, current->DecisionID,
                      decisions_cpp::storedDecision(decision), std::move(objects));
}

Status FolderStateSnapshot::validateOutcomeDecisionRecord(std::string_view id) {
  auto current = OutcomeGroupDecision(id);
  if (!current) return Fail(current.error());
  if (!current->Found) return Fail(Error("missing Outcome decision"));
  const OutcomeDecisionSnapshot& decision = current->Decision;
  auto group = OutcomeGroup(id);
  if (!group) return Fail(group.error());
  if (!group->Found || group->Revision != decision.ExpectedRevisionID || decision.OutcomeID != id) {
    return Fail(Error("decision has a different Outcome revision"));
  }
  QUILLOMAR_TRY(portable::ValidateOutcomeDecision(group->Group.Definition(), decision.Decision()));
  if (!decision.ResolvedDecisionIDs.empty()) {
    QUILLOMAR_TRY(validateReviewResolution(id, decision));
    std::vector<std::string> required = {group->Revision};
    required.insert(required.end(), decision.ResolvedDecisionIDs.begin(), decision.ResolvedDecisionIDs.end());
    return requireRecordReferences(kOutcomeDecisionsCollection, id, required);
  }
  OutcomeDecisionSnapshot previous;
  if (!decision.ExpectedDecisionID.empty()) {
    auto read = OutcomeDecisionAtObject(id, decision.ExpectedDecisionID);
    if (!read) return Fail(read.error());
    previous = std::move(*read);
  }
  QUILLOMAR_TRY(validateReviewTransition(!decision.ExpectedDecisionID.empty(), decision, previous));
  return requireRecordReferences(kOutcomeDecisionsCollection, id, {group->Revision, decision.ExpectedDecisionID});
}

Result<historicalDecision> FolderStateSnapshot::decisionRecord(std::string_view id, std::string_view decisionID) {
  if (!decisions_cpp::lowerHexDigest(decisionID)) return Fail(Error("invalid decision identity"));
  auto record = tree_.Record(objects::ObjectIdOfCheckedText(decisionID));
  if (!record) return Fail(record.error());
  if (record->Kind != kOutcomeDecisionKind || record->ID != id) {
    return Fail(Error("invalid historical decision record"));
  }
  historicalDecision out;
  QUILLOMAR_TRY(portable::DecodeStrict(record->Data, out.Decision));
  if (out.Decision.ID != id || out.Decision.OutcomeID != id) {
    return Fail(Error("decision history belongs to another Outcome"));
  }
  out.Record = std::move(*record);
  return out;
}

Result<OutcomeDecisionSnapshot> FolderStateSnapshot::OutcomeDecisionAtObject(std::string_view id,
                                                                             std::string_view decisionID) {
  auto read = decisionRecord(id, decisionID);
  if (!read) return Fail(read.error());
  auto group = OutcomeGroup(id);
  if (!group) return Fail(group.error());
  if (!group->Found) return Fail(Error("decision history has another content version"));
  QUILLOMAR_TRY(checkOutcomeDecisionRecord(group->Revision, group->Group.Definition(), read->Record, read->Decision));
  return std::move(read->Decision);
}

Result<OutcomeDecisionSnapshot> FolderStateSnapshot::OutcomeDecisionOf(
    std::string_view revision, std::string_view decisionID, const portable::OutcomeGroupDefinition& definition) {
  auto read = decisionRecord(definition.ID, decisionID);
  if (!read) return Fail(read.error());
  QUILLOMAR_TRY(checkOutcomeDecisionRecord(revision, definition, read->Record, read->Decision));
  return std::move(read->Decision);
}

Result<bool> FolderStateSnapshot::OutcomeDecisionDescendsFrom(std::string_view id, std::string_view decisionID,
                                                              std::string_view ancestorID) {
  if (ancestorID.empty()) return true;
  // An explicit stack: a long review history must not deepen the call stack.
  std::vector<std::string> pending = {std::string(decisionID)};
  std::set<std::string> visited;
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    if (current.empty() || !visited.insert(current).second) continue;
    if (current == ancestorID) return true;
    auto decision = OutcomeDecisionAtObject(id, current);
    if (!decision) return Fail(decision.error());
    if (!decision->ResolvedDecisionIDs.empty()) {
      for (auto it = decision->ResolvedDecisionIDs.rbegin(); it != decision->ResolvedDecisionIDs.rend(); ++it) {
        pending.push_back(*it);
      }
    } else if (!decision->ExpectedDecisionID.empty()) {
      pending.push_back(decision->ExpectedDecisionID);
    }
  }
  return false;
}

Status FolderStateSnapshot::validateReviewResolution(std::string_view id, const OutcomeDecisionSnapshot& decision) {
  QUILLOMAR_TRY(validateReviewResolutionShape(decision));
  for (const std::string& resolved : decision.ResolvedDecisionIDs) {
    auto chosen = OutcomeDecisionAtObject(id, resolved);
    if (!chosen) return Fail(chosen.error());
    if (resolved != decision.ExpectedDecisionID) continue;
    portable::OutcomeDecision kept = chosen->Decision();
    kept.ExpectedDecisionID = resolved;
    if (!(kept == decision.Decision())) return Fail(Error("review resolution rewrote the selected decision"));
  }
  return Ok();
}

Result<std::string> FolderStateSnapshot::ResolveMergedReviewDecisions(const Context& ctx, std::string_view first,
                                                                      std::string_view second,
                                                                      const ObjectResolver& resolver) {
  auto left = snapshotAtFolderCommit(first, resolver);
  if (!left) return Fail(left.error());
  auto right = snapshotAtFolderCommit(second, resolver);
  if (!right) return Fail(right.error());

  bool decisionsDiffer = false;
  QUILLOMAR_TRY(VisitTopLevelChanges(ctx, (*left)->Root(), (*right)->Root(),
                                   [&](std::string_view name, std::string_view, std::string_view) -> Status {
                                     const std::string_view head = name.substr(0, name.find('/'));
                                     if (head != kOutcomeDecisionsCollection) return Ok();
                                     if (head.size() != name.size()) return Fail(Error("invalid review collection"));
                                     decisionsDiffer = true;
                                     return Ok();
                                   }));
  if (!decisionsDiffer) return root_;

  std::vector<stateindex::CollectionChange> changes;
  QUILLOMAR_TRY((*right)->Collections().VisitChanges(
      ctx, (*left)->Root(), kOutcomeDecisionsCollection,
      [&](std::string_view key, std::string_view l, std::string_view r) -> Status {
        if (l.empty() || r.empty() || l == r) return Ok();
        auto leftLater = OutcomeDecisionDescendsFrom(key, l, r);
        if (!leftLater) return Fail(leftLater.error());
        if (*leftLater) return Ok();
        auto rightLater = OutcomeDecisionDescendsFrom(key, r, l);
        if (!rightLater) return Fail(rightLater.error());
        if (*rightLater) return Ok();

        auto merged = OutcomeGroupDecision(key);
        if (!merged) return Fail(merged.error());
        if (!merged->Found || (merged->DecisionID != l && merged->DecisionID != r)) {
          return Fail(Error("review conflict requires an explicit parent choice"));
        }
        OutcomeDecisionSnapshot resolving = merged->Decision;
        resolving.ResolvedDecisionIDs = {std::string(std::min(l, r)), std::string(std::max(l, r))};
        resolving.ExpectedDecisionID = merged->DecisionID;
        QUILLOMAR_TRY(validateReviewResolution(key, resolving));
        std::vector<std::string> objects = {resolving.ExpectedRevisionID};
        objects.insert(objects.end(), resolving.ResolvedDecisionIDs.begin(), resolving.ResolvedDecisionIDs.end());
        auto change = recordChange(kOutcomeDecisionsCollection, kOutcomeDecisionKind, key, merged->DecisionID,
                                   resolving, std::move(objects));
        if (!change) return Fail(change.error());
        changes.push_back(std::move(*change));
        return Ok();
      }));
  if (changes.empty()) return root_;

  auto indexChanges = collections_.Prepare(changes);
  if (!indexChanges) return Fail(indexChanges.error());
  return SetTopLevel(root_, *indexChanges);
}

}  // namespace quillomar::store
