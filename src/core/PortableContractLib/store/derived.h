// Derived name and referrer indexes of the live Data & skills definitions. They are derived data: every entry can be
// recomputed from the definitions, and a stored entry that disagrees is a failure, never something repaired quietly.
//
// Collections:
//   "derived/definition_names/<domain>"      for each Data & skills domain: which definition holds each unique name
//   "derived/definition_referrers/<domain>"  for "semantic-models" (Views a View looks up) and "document-data-scopes"
//                                            (the Parser a Scope is pinned to)
// Keys:
//   name      SHA-256 hex of the name key's value: 64 characters whatever the length of the name
//   referrer  OrderedIndexKey(group, target + "/" + referrer), group = the first 16 bytes of SHA-256(target) as 32 hex
//             digits, so "ordered:" + 32 + 64 = 104 characters; all referrers of one target form one ordered group
// Record: kind "derived_index", id = the key, no objects, data = the compact JSON {"entity", "target" (referrer
// entries only, left out when empty)}; entity is never empty.
//
// The snapshot operations over these indexes are declared in snapshot.h and live in derived.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::store {

// The data of a derived entry.
struct derivedIndexRecord {
  std::string Entity;
  std::string Target;
};
constexpr auto FieldsOf(portable::RecordTag<derivedIndexRecord>) {
  return portable::FieldTable{portable::Field("entity", &derivedIndexRecord::Entity),
                              portable::FieldOmitEmpty("target", &derivedIndexRecord::Target)};
}

// The collection and key of one derived entry.
struct derivedKey {
  std::string Collection;
  std::string Key;
};

// What one derived entry must hold; an empty Entity means the entry must be absent.
struct derivedState {
  derivedKey Key;
  derivedIndexRecord Record;
};

// A derived entry read by key.
struct derivedRecordLookup {
  std::string Entity;
  std::string Target;
  bool Found = false;
};

// The referrers of a target, told one identity at a time.
using ReferrerVisitor = std::function<Status(std::string_view referrer)>;

std::string derivedNameCollection(std::string_view domain);
std::string derivedReferrerCollection(std::string_view domain);
// The seven derived collections: the name collections in Data & skills domain order, then the two referrer ones.
std::vector<std::string> derivedCollections();

std::string derivedNameKey(std::string_view value);
std::string derivedReferrerGroup(std::string_view target);
// The ordered key's failure when it is refused.
Result<std::string> derivedReferrerKey(std::string_view target, std::string_view referrer);

}  // namespace quillomar::store
