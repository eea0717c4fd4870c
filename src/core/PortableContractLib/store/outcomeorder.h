// The chronological order of a Doveza's Outcomes and its pages.
//
// Order key (104 characters): "ordered:" + a 32-digit group + the lower-case hexadecimal SHA-256 of the Outcome
// identity. The group is the submission instant in UTC written as YYYYMMDDhhmmss followed by exactly nine fraction
// digits (23 digits), each digit d replaced by 9 - d, then padded with "0" to 32 digits:
//   2024-03-15T12:34:56.123456789Z  ->  79759684876543876543210000000000
//   2024-03-15T12:34:56Z            ->  79759684876543999999999000000000
// The index walks ordered keys by ascending group, so the newest submission comes first; Outcomes of the same
// nanosecond come in the order of their identity hashes.
//
// Cursor text: the compact JSON {"root":<state root>,"after":<last order key of the page>} in unpadded URL-safe
// Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/base/result.h"

namespace quillomar::store {

inline constexpr size_t kMaxOutcomePageSize = 500;

// One page of the Doveza's Outcomes, newest first. Scanned (entries of the order read for the page) is not
// serialised.
struct OutcomeGroupsPage {
  std::vector<OutcomeGroupSnapshot> Values;
  std::string Next;
  size_t Scanned = 0;
};
constexpr auto FieldsOf(portable::RecordTag<OutcomeGroupsPage>) {
  return portable::FieldTable{portable::Field("values", &OutcomeGroupsPage::Values),
                              portable::FieldOmitEmpty("next", &OutcomeGroupsPage::Next)};
}

struct folderOutcomeCursor {
  std::string Root;
  std::string After;
};
constexpr auto FieldsOf(portable::RecordTag<folderOutcomeCursor>) {
  return portable::FieldTable{portable::Field("root", &folderOutcomeCursor::Root),
                              portable::Field("after", &folderOutcomeCursor::After)};
}

// An order entry checked against the group it names.
struct OutcomeAtOrder {
  std::string Revision;
  OutcomeGroupSnapshot Group;
};

// The order key of a group: a failure to parse submittedAt ("invalid RFC 3339 time: %q") or of OrderedIndexKey
// passes through.
Result<std::string> outcomeOrderKey(const portable::OutcomeGroupDefinition& definition);
// The same key, for the projections that sort their own rows the way the index does.
Result<std::string> OutcomeFolderOrder(const portable::OutcomeGroupDefinition& definition);

// "invalid Doveza Outcome order" without a last key.
Result<std::string> FolderOutcomeCursor(std::string_view root, std::string_view after);
// "invalid or different Doveza Outcome cursor" for text that is not unpadded URL-safe Base64 of a strict cursor
// object with a non-empty after. The root is not compared with anything: the caller does that.
Result<folderOutcomeCursor> ParseFolderOutcomeCursor(std::string_view cursor);

}  // namespace quillomar::store
