// Outcome business records whose whole shape the snapshot reads directly.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/record.h"

namespace quillomar::store {

// outcome_revisions: an Outcome and the Outcomes it revises.
struct OutcomeRevisionSnapshot {
  std::string ID;
  std::vector<std::string> ParentIDs;
};
constexpr auto FieldsOf(portable::RecordTag<OutcomeRevisionSnapshot>) {
  return portable::FieldTable{portable::Field("id", &OutcomeRevisionSnapshot::ID),
                              portable::Field("parentIds", &OutcomeRevisionSnapshot::ParentIDs)};
}

// outcome_order: one Outcome's place in the order (the record key is an ordered index key).
struct OutcomeOrderRecord {
  std::string ID;
  std::string OutcomeID;
};
constexpr auto FieldsOf(portable::RecordTag<OutcomeOrderRecord>) {
  return portable::FieldTable{portable::Field("id", &OutcomeOrderRecord::ID),
                              portable::Field("outcomeId", &OutcomeOrderRecord::OutcomeID)};
}

using portable::FromJSON;
using portable::ToJSON;
using portable::operator==;

}  // namespace quillomar::store
