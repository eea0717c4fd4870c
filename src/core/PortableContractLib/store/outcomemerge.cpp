// Merge validation of Outcomes: a merge may keep what either side added, add one merged version that joins the two
// sides' current versions of a Delivery history, and resolve concurrent review decisions explicitly; nothing else.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace outcomemerge_cpp {

// At most this many open reviewers are carried from the parents into a merged version.
constexpr size_t kMaxMergedReviewers = 32;

struct mergeSides {
  FolderStateSnapshot& merged;
  FolderStateSnapshot& first;
  FolderStateSnapshot& second;
  const ObjectResolver& resolver;
};

Result<std::string> objectAt(FolderStateSnapshot& snapshot, std::string_view collection, std::string_view key) {
  auto entry = snapshot.Collections().Get(collection, key);
  if (!entry) return Fail(entry.error());
  return entry->Found ? entry->ObjectID : std::string();
}

// The current decision m of the merged state against the parents' decisions l and r.
Status checkMergedDecision(mergeSides& s, std::string_view key, const std::string& l, const std::string& r,
                           const std::string& m) {
  if (m.empty()) return Fail(Error("merge cannot invent or discard a review decision"));
  if (m != l && m != r) {
    auto decision = s.merged.OutcomeGroupDecision(key);
    if (!decision) return Fail(decision.error());
    const std::vector<std::string>& resolved = decision->Decision.ResolvedDecisionIDs;
    const bool exact = decision->Found && resolved.size() == 2 && !l.empty() && !r.empty() && l != r &&
                       ((resolved[0] == l && resolved[1] == r) || (resolved[0] == r && resolved[1] == l));
    if (!exact) return Fail(Error("review resolution must retain both exact merge parents"));
  }
  QUILLOMAR_TRY(s.merged.validateOutcomeDecisionRecord(key));
  for (const std::string* parent : {&l, &r}) {
    auto descends = s.merged.OutcomeDecisionDescendsFrom(key, m, *parent);
    if (!descends) return Fail(descends.error());
    if (!*descends) return Fail(Error("concurrent review decisions require explicit conflict resolution"));
  }
  return Ok();
}

// A record of an immutable Outcome collection that differs from parent P (p there, m merged).
Status checkMergedImmutable(mergeSides& s, std::string_view collection, std::string_view key, const std::string& p,
                            const std::string& l, const std::string& r, const std::string& m) {
  if (m != l && m != r) {
    if (!l.empty() || !r.empty() || m.empty()) {
      return Failf("merge invented or rewrote %s record %s", collection, key);
    }
    QUILLOMAR_TRY(s.merged.validateMergedVersionRecord(collection, key, s.first, s.second));
  }
  if (m.empty() || !p.empty()) {
    return Failf("merge cannot discard or replace immutable %s; resolve the conflicting Outcome version explicitly",
                 collection);
  }
  if (collection == kCaptureOrderCollection) return s.merged.validateCaptureOrder(key);
  if (collection == kOutcomeOrderCollection) return s.merged.validateOutcomeOrder(key);
  if (collection == kOutcomeGroupsCollection) return s.merged.validateOutcomeGroupRecord(key, s.resolver);
  return s.merged.validateOutcomeRevisionRecord(key);
}

}  // namespace outcomemerge_cpp

Status FolderStateSnapshot::ValidateMergedOutcomes(const Context* ctx, std::string_view first,
                                                   std::string_view second, const ObjectResolver& resolver) {
  if (ctx == nullptr || first == second) return Fail(Error("merge validation requires a context and two parents"));
  auto firstSnapshot = snapshotAtFolderCommit(first, resolver);
  if (!firstSnapshot) return Fail(firstSnapshot.error());
  auto secondSnapshot = snapshotAtFolderCommit(second, resolver);
  if (!secondSnapshot) return Fail(secondSnapshot.error());
  outcomemerge_cpp::mergeSides sides{*this, **firstSnapshot, **secondSnapshot, resolver};

  for (FolderStateSnapshot* parent : {firstSnapshot->get(), secondSnapshot->get()}) {
    for (std::string_view collection : kOutcomeBusinessCollections) {
      Status walked = collections_.VisitChanges(
          *ctx, parent->Root(), collection,
          [&](std::string_view key, std::string_view parentID, std::string_view mergedID) -> Status {
            auto l = outcomemerge_cpp::objectAt(sides.first, collection, key);
            if (!l) return Fail(l.error());
            auto r = outcomemerge_cpp::objectAt(sides.second, collection, key);
            if (!r) return Fail(r.error());
            const std::string m(mergedID);
            if (collection == kOutcomeDecisionsCollection) {
              return outcomemerge_cpp::checkMergedDecision(sides, key, *l, *r, m);
            }
            return outcomemerge_cpp::checkMergedImmutable(sides, collection, key, std::string(parentID), *l, *r, m);
          });
      if (!walked) return Failf("validate merged %s: %w", collection, walked.error());
    }
  }

  for (FolderStateSnapshot* parent : {firstSnapshot->get(), secondSnapshot->get()}) {
    auto roots = ChangedHistories(*ctx, parent->Root());
    if (!roots) return Fail(roots.error());
    for (const std::string& root : *roots) {
      auto leaves = HistoryLeaves(root);
      if (!leaves) return Fail(leaves.error());
      if (leaves->size() != 1) {
        return Failf("merge leaves %d current versions of Delivery history %s", static_cast<int64_t>(leaves->size()),
                     root);
      }
    }
  }
  return Ok();
}

Status FolderStateSnapshot::validateMergedVersionRecord(std::string_view collection, std::string_view key,
                                                        FolderStateSnapshot& first, FolderStateSnapshot& second) {
  std::string outcomeID(key);
  if (collection == kCaptureOrderCollection) {
    auto owner = captureOrderOutcome(key);
    if (!owner) return Fail(owner.error());
    outcomeID = std::move(*owner);
  } else if (collection == kOutcomeOrderCollection) {
    auto entry = collections_.Get(collection, key);
    if (!entry) return Fail(entry.error());
    if (!entry->Found) return Fail(Error("missing Outcome chronological index"));
    auto order = decodeFolderStateRecord<OutcomeOrderRecord>(collection, key, kOutcomeOrderKind, entry->Record);
    if (!order) return Fail(order.error());
    outcomeID = std::move(order->OutcomeID);
  }
  auto read = FolderOutcomeGroup(outcomeID);
  if (!read) return Fail(read.error());
  if (!read->Found || read->Group.ParentIDs.size() != 2) {
    return Failf("merge invented or rewrote %s record %s", collection, key);
  }
  const OutcomeGroupSnapshot& group = read->Group;
  // A merged version only joins the two sides; files applied or playbooks saved belong to a person's own submission.
  if (!group.AppliedFiles.empty() || !group.Playbooks.empty()) {
    return Failf("merged version %s cannot apply files", outcomeID);
  }

  std::vector<std::string> pending;
  FolderStateSnapshot* sides[] = {&first, &second};
  for (size_t i = 0; i < 2; ++i) {
    auto open = sides[i]->PendingReviewers(group.ParentIDs[i]);
    if (!open) return Fail(open.error());
    for (std::string& reviewer : *open) {
      if (pending.size() >= outcomemerge_cpp::kMaxMergedReviewers) break;
      if (std::find(pending.begin(), pending.end(), reviewer) == pending.end()) pending.push_back(std::move(reviewer));
    }
  }
  if (group.Reviewers() != pending) return Failf("merged version %s must wait on its parents' reviewers", outcomeID);

  for (size_t i = 0; i < 2; ++i) {
    const std::string& parentID = group.ParentIDs[i];
    auto parent = sides[i]->FolderOutcomeGroup(parentID);
    if (!parent) return Fail(parent.error());
    if (!parent->Found) return Failf("merged version %s must revise a version from each side", outcomeID);
    auto successors = OutcomeSuccessors(parentID);
    if (!successors) return Fail(successors.error());
    if (*successors != std::vector<std::string>{outcomeID}) {
      return Failf("merged version %s must be the one current version after its parents", outcomeID);
    }
  }
  return Ok();
}

Result<std::vector<std::string>> FolderStateSnapshot::PendingReviewers(std::string_view id) {
  auto read = FolderOutcomeGroup(id);
  if (!read) return Fail(read.error());
  if (!read->Found) return Failf("Outcome %s not found", id);
  const portable::OutcomeGroupDefinition& group = read->Group.Definition();
  if (group.ReviewerID.empty()) return std::vector<std::string>{};
  auto decision = OutcomeGroupDecision(id);
  if (!decision) return Fail(decision.error());
  if (!decision->Found) return group.Reviewers();
  const std::string& kind = decision->Decision.Kind;
  if (kind == "confirmed") return std::vector<std::string>{};
  if (kind == "changes_requested") return std::vector<std::string>{decision->Decision.ActorID};
  return group.Reviewers();
}

}  // namespace quillomar::store
