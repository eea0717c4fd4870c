// Review decisions of Outcome versions and their history.
//
// The current decision of an Outcome is its record in `outcome_decisions`. Every new decision names the record object
// of the decision it replaces (expectedDecisionId), so earlier decisions stay reachable as immutable record objects;
// a decision that resolves two concurrent ones names both (resolvedDecisionIds) and the history becomes a graph.
// Object references of a decision record: the Outcome revision, plus the previous decision, or plus both resolved
// decisions.
//
// Review rules, previous decision (rows) against the new kind (columns):
//                      confirmed          changes_requested   reopened
//   none               allowed            allowed             "only a completed or changes-requested review..."
//   confirmed          "Outcome already completed; ..."  (both)              allowed
//   changes_requested  allowed            allowed             allowed
//   reopened           allowed            allowed             "only a completed or changes-requested review..."
#pragma once

#include <string_view>

#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/base/result.h"

namespace quillomar::store {

// A decision record read by its object identity, outside any collection.
struct historicalDecision {
  stateindex::IndexedRecord Record;
  OutcomeDecisionSnapshot Decision;
};

// The step from the previous decision (when `hasPrevious`) to `decision`: "previous decision belongs to another
// Outcome revision", "Outcome already completed; reopen review before making another decision", "only a completed
// or changes-requested review can be reopened".
Status validateReviewTransition(bool hasPrevious, const portable::OutcomeDecision& decision,
                                const OutcomeDecisionSnapshot& previous);

// A historical decision record against the group it was made on: "decision history has another content version",
// the resolution shape, "review history references are incomplete", "review history references differ", then
// ValidateOutcomeDecision.
Status checkOutcomeDecisionRecord(std::string_view revision, const portable::OutcomeGroupDefinition& definition,
                                  const stateindex::IndexedRecord& record, const OutcomeDecisionSnapshot& decision);

// Exactly two resolved identities of 64 lower-case hexadecimal digits in strictly ascending order, one of them the
// expectedDecisionId: otherwise "invalid review resolution parents".
Status validateReviewResolutionShape(const OutcomeDecisionSnapshot& decision);

}  // namespace quillomar::store
