// What one step between two state roots did to a Doveza's business state, one changed record at a time.
//
//   changed collection   Kind                 SourceDomain    Transition
//   app_tags             "app_tags"           "folder-state"  "created" / "updated" / "removed"
//   app_data_locations   "app_data_location"  "folder-state"  "created" / "updated" / "removed"
//   delivery_presets     "delivery_preset"    "folder-state"  "created" / "updated" / "removed"
//   definitions/apps     "app"                "apps"          "created" / "updated" / "removed"
//   outcome_groups       "outcome_group"      "work-state"    "submitted"
//   outcome_decisions    "outcome_decision"   "work-state"    the decision's kind
//   outcome_revisions    "outcome_revision"   "work-state"    "created" / "updated" / "removed"
//
// "removed": only the earlier state has the record; "updated": both have one; "created": only the later one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillomar::store {

// One changed record, handed to a visitor in memory; it has no stored form.
struct RecordChange {
  std::string Kind;
  std::string SourceDomain;
  // The record's version in the later state (its object identity, or an App's definition revision), or in the
  // earlier state when the record was removed.
  std::string SourceRevisionID;
  std::string EntityID;
  std::string Transition;
  // The record as JSON in the earlier / later state; empty where it does not exist.
  std::string Before;
  std::string After;
};

// Names of the kinds of change of one step, each once, in the order the comparison met them.
struct FolderChangeRelations {
  std::vector<std::string> Collections;
};

// A failure stops the walk and is returned unchanged.
using RecordChangeVisitor = std::function<Status(const RecordChange& change)>;

// "created", "updated" or "removed" from which of the two states hold the record.
std::string generalTransition(bool before, bool after);

}  // namespace quillomar::store
