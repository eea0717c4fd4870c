// Activity entries of a Doveza's history: what happened to its records in one version (an App or Delivery preset
// saved, App tags changed, a Delivery submitted, reviewed or revised). ProjectRecordChange turns one record change
// into an entry; the history service fills in the identity, commit and time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "core/json/json.h"

namespace quillomar::folderactivity {

struct Activity {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::string SourceDomain;
  std::string CommitID;
  std::string SourceRevisionID;
  std::string EntityID;
  std::string Transition;
  std::string Before;  // the record's JSON before the change, unchanged
  std::string After;   // the record's JSON after the change, unchanged
  std::optional<std::vector<json::Value>> Evidence;  // App source references; null when none
  std::string Importance;
  Time CreatedAt;
};
void ToJSON(json::Writer& w, const Activity& a);

// The fields of the Outcome snapshots an entry shows. The full snapshot records belong to the portable data model;
// these read only what the history needs and ignore every other key.
struct OutcomeGroupView {
  std::string title;
};
struct OutcomeDecisionView {
  std::string kind;
  std::string feedback;
};
struct OutcomeRevisionView {
  std::string id;
};

// Kinds "app", "delivery_preset", "app_tags", "outcome_group", "outcome_decision", "outcome_revision". Failures:
// the JSON decoder's, "invalid Delivery review decision", "unknown activity record kind".
Result<Activity> ProjectRecordChange(std::string_view kind, std::string_view sourceDomain,
                                     std::string_view sourceRevisionID, std::string_view entityID,
                                     std::string_view transition, std::string_view before, std::string_view after);

}  // namespace quillomar::folderactivity
