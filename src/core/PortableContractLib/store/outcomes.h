// Outcome records of a Doveza state and the caches of their reading.
//
// A submitted Outcome version is kept in four collections, each record keyed by the Outcome identity except the
// chronological entries:
//   outcome_groups     outcome_group     OutcomeGroupSnapshot     objects: the group's references and the Outcome
//                                                                 revisions of its parents, sorted, each once
//   outcome_revisions  outcome_revision  OutcomeRevisionSnapshot  objects: the group record object (only for an
//                                                                 Outcome that names parents)
//   outcome_decisions  outcome_decision  OutcomeDecisionSnapshot  objects: the group record object, plus the previous
//                                                                 decision or the resolved decisions
//   outcome_order      outcome_order     OutcomeOrderRecord       key: the ordered key of the submission time
// The object identity of an Outcome's group record is its Outcome revision: decisions, Item revision sources and
// cursors name it to pin the exact content that was read.
//
// The snapshot reads groups through two caches: a per-snapshot memo (never trimmed, dropped with the snapshot) and
// the process-wide validated group cache below. Both hand out deep copies.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/PortableContractLib/model/inputsnapshots.h"
#include "core/PortableContractLib/model/outcomechats.h"
#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/model/playbooks.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/store/records.h"

namespace quillomar::store {

namespace outcomes_detail {
// A field of a base record as a field of the record that extends it: the stored JSON carries the base's members at
// its own top level.
template <class D, class B, class T>
constexpr portable::FieldSpec<D, T> rebased(const portable::FieldSpec<B, T>& field) {
  return {field.key, static_cast<T D::*>(field.member), field.omitEmpty};
}
template <class D, class B>
constexpr auto rebasedFields() {
  return portable::ApplyFields([](const auto&... field) { return portable::FieldTable{rebased<D>(field)...}; },
                               FieldsOf(portable::RecordTag<B>{}));
}
}  // namespace outcomes_detail

// One submitted Outcome version: the group definition and, beside its members, the objects that carry its content.
struct OutcomeGroupSnapshot : portable::OutcomeGroupDefinition {
  // Chat identity -> file object of its transcript.
  std::map<std::string, std::string> ChatFileObjects;
  // Capture identity -> object of the pinned capture text.
  std::map<std::string, std::string> CaptureFileObjects;
  // Item identity -> artifact path -> file object of the artifact's content (always written).
  std::map<std::string, std::map<std::string, std::string>> ItemFileObjects;
  // Item identity -> file object of the original App file of an Item that carries one.
  std::map<std::string, std::string> OriginalFileObjects;
  // Item identity -> the retained source snapshot of the Item.
  std::map<std::string, portable::InputSnapshot> ItemSources;
  std::vector<portable::OutcomeAppliedFile> AppliedFiles;
  std::vector<portable::OutcomePlaybookSave> Playbooks;

  const portable::OutcomeGroupDefinition& Definition() const { return *this; }
};
constexpr auto FieldsOf(portable::RecordTag<OutcomeGroupSnapshot>) {
  return portable::JoinFields(
      outcomes_detail::rebasedFields<OutcomeGroupSnapshot, portable::OutcomeGroupDefinition>(),
      portable::FieldTable{portable::FieldOmitEmpty("chatFileObjects", &OutcomeGroupSnapshot::ChatFileObjects),
                           portable::FieldOmitEmpty("captureFileObjects", &OutcomeGroupSnapshot::CaptureFileObjects),
                           portable::Field("itemFileObjects", &OutcomeGroupSnapshot::ItemFileObjects),
                           portable::FieldOmitEmpty("originalFileObjects", &OutcomeGroupSnapshot::OriginalFileObjects),
                           portable::FieldOmitEmpty("itemSources", &OutcomeGroupSnapshot::ItemSources),
                           portable::FieldOmitEmpty("appliedFiles", &OutcomeGroupSnapshot::AppliedFiles),
                           portable::FieldOmitEmpty("playbooks", &OutcomeGroupSnapshot::Playbooks)});
}

// The current review decision of an Outcome. Earlier decisions stay reachable as record objects through
// expectedDecisionId or resolvedDecisionIds.
struct OutcomeDecisionSnapshot : portable::OutcomeDecision {
  // Set only when concurrent decisions were resolved into this one.
  std::vector<std::string> ResolvedDecisionIDs;
  std::string ID;

  const portable::OutcomeDecision& Decision() const { return *this; }
};
constexpr auto FieldsOf(portable::RecordTag<OutcomeDecisionSnapshot>) {
  return portable::JoinFields(
      portable::FieldTable{
          portable::FieldOmitEmpty("resolvedDecisionIds", &OutcomeDecisionSnapshot::ResolvedDecisionIDs),
          portable::Field("id", &OutcomeDecisionSnapshot::ID)},
      outcomes_detail::rebasedFields<OutcomeDecisionSnapshot, portable::OutcomeDecision>());
}

// A read of one group: its Outcome revision (the group record's object identity) and the group; absent is found
// false with an empty revision.
struct OutcomeGroupLookup {
  std::string Revision;
  bool Found = false;
  OutcomeGroupSnapshot Group;
};

// A read of the current decision: the decision record's object identity and the decision.
struct OutcomeDecisionLookup {
  std::string DecisionID;
  bool Found = false;
  OutcomeDecisionSnapshot Decision;
};

// What the snapshot's memo keeps of one group that was read and validated.
struct outcomeGroupMemo {
  std::shared_ptr<const OutcomeGroupSnapshot> Group;
  std::string Revision;
};

inline constexpr size_t kValidatedGroupCacheEntries = 256;
inline constexpr size_t kValidatedGroupCacheBytes = 33554432;

// Groups that passed ValidateOutcomeGroup, keyed by (Outcome revision, Outcome identity) and least recently used
// first out when the cache holds more than `maxEntries` entries or more than `maxBytes` of cost (the byte length of
// the record data). A key names a content-addressed record object, so a hit is valid for every snapshot and Doveza
// that holds that object. The lock is held only while finding, inserting or evicting; copies are made outside it.
// Thread-safe.
class ValidatedGroupCache {
 public:
  ValidatedGroupCache(size_t maxEntries, size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
  ValidatedGroupCache(const ValidatedGroupCache&) = delete;
  ValidatedGroupCache& operator=(const ValidatedGroupCache&) = delete;

  // A deep copy of the cached group; the entry becomes the most recently used.
  std::optional<OutcomeGroupSnapshot> Lookup(std::string_view revision, std::string_view id);
  // Keeps a deep copy of the group. An entry whose cost alone exceeds the byte bound is refused; an existing key only
  // becomes the most recently used and keeps its value.
  void Insert(std::string_view revision, std::string_view id, const OutcomeGroupSnapshot& group, size_t cost);

  size_t Size() const;
  size_t Cost() const;

 private:
  struct entry {
    std::string key;
    std::shared_ptr<const OutcomeGroupSnapshot> group;
    size_t cost = 0;
  };
  static std::string keyOf(std::string_view revision, std::string_view id);

  const size_t maxEntries_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::list<entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> entries_;
  size_t cost_ = 0;
};

// The one cache of the process (256 entries, 32 MiB).
ValidatedGroupCache& validatedGroupCache();

}  // namespace quillomar::store
