// Outcome groups and review decisions. An `OutcomeGroupDefinition` is one submitted version of a Delivery: its
// working Items with their file proposals, the frozen Delivery configuration, the chats fixed with it, captures, App
// data provenance and timeline, who submitted it, who reviews it and which versions it revises. An `OutcomeDecision`
// is a reviewer's answer to one version; only a confirmation applies files and saves playbooks.
//
// Groups arrive from peers, so ValidateOutcomeGroup checks everything a group holds, in a fixed order, and finally
// holds its canonical encoding to the portable payload limits under the name "Outcome". Pure functions, safe on any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/deliveryevents.h"
#include "core/PortableContractLib/model/externalcaptures.h"
#include "core/PortableContractLib/model/itemcontent.h"
#include "core/PortableContractLib/model/outcomechats.h"
#include "core/PortableContractLib/model/playbooks.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

// What a Delivery read and saved of one App data file; one record per App and path.
struct OutcomeAppDataRecord {
  std::string AppID;
  std::string Path;
  std::string Read;
  std::string ReadCommitID;
  std::string Saved;
  std::string Change;  // "", "added", "updated" or "deleted"
  std::string SaveCommitID;
  std::string ActorID;
  std::string ActorName;
  std::string ReadAt;
  std::string SavedAt;
};
constexpr auto FieldsOf(RecordTag<OutcomeAppDataRecord>) {
  return FieldTable{Field("appId", &OutcomeAppDataRecord::AppID),
                    Field("path", &OutcomeAppDataRecord::Path),
                    FieldOmitEmpty("read", &OutcomeAppDataRecord::Read),
                    FieldOmitEmpty("readCommitId", &OutcomeAppDataRecord::ReadCommitID),
                    FieldOmitEmpty("saved", &OutcomeAppDataRecord::Saved),
                    FieldOmitEmpty("change", &OutcomeAppDataRecord::Change),
                    FieldOmitEmpty("saveCommitId", &OutcomeAppDataRecord::SaveCommitID),
                    FieldOmitEmpty("actorId", &OutcomeAppDataRecord::ActorID),
                    FieldOmitEmpty("actorName", &OutcomeAppDataRecord::ActorName),
                    FieldOmitEmpty("readAt", &OutcomeAppDataRecord::ReadAt),
                    FieldOmitEmpty("savedAt", &OutcomeAppDataRecord::SavedAt)};
}

struct OutcomeGroupDefinition {
  std::optional<DeliveryConfiguration> Configuration;
  std::vector<OutcomeChat> Chats;
  int64_t FormatVersion = 0;
  std::string ID;
  std::string DeliveryID;
  std::string Title;
  std::string Description;
  std::string DeliveryDirectory;
  std::string AuthorID;
  std::string AuthorName;
  std::string SubmittedAt;
  std::string ReviewerID;
  std::vector<std::string> OtherReviewerIDs;
  std::string ReviewerNote;
  std::string ExternalAssistant;
  std::vector<std::string> ParentIDs;
  std::vector<ItemContent> Items;
  std::vector<OutcomeAppDataRecord> AppData;
  std::vector<ExternalCapture> Captures;
  int64_t OmittedCaptures = 0;
  std::vector<DeliveryEvent> Timeline;
  int64_t OmittedTimelineEvents = 0;

  // The primary reviewer, then the others in stored order; empty without a primary reviewer.
  std::vector<std::string> Reviewers() const;
};
constexpr auto FieldsOf(RecordTag<OutcomeGroupDefinition>) {
  return FieldTable{FieldOmitEmpty("configuration", &OutcomeGroupDefinition::Configuration),
                    FieldOmitEmpty("chats", &OutcomeGroupDefinition::Chats),
                    Field("formatVersion", &OutcomeGroupDefinition::FormatVersion),
                    Field("id", &OutcomeGroupDefinition::ID),
                    Field("deliveryId", &OutcomeGroupDefinition::DeliveryID),
                    Field("title", &OutcomeGroupDefinition::Title),
                    FieldOmitEmpty("description", &OutcomeGroupDefinition::Description),
                    FieldOmitEmpty("deliveryDirectory", &OutcomeGroupDefinition::DeliveryDirectory),
                    Field("authorId", &OutcomeGroupDefinition::AuthorID),
                    FieldOmitEmpty("authorName", &OutcomeGroupDefinition::AuthorName),
                    Field("submittedAt", &OutcomeGroupDefinition::SubmittedAt),
                    FieldOmitEmpty("reviewerId", &OutcomeGroupDefinition::ReviewerID),
                    FieldOmitEmpty("otherReviewerIds", &OutcomeGroupDefinition::OtherReviewerIDs),
                    FieldOmitEmpty("reviewerNote", &OutcomeGroupDefinition::ReviewerNote),
                    FieldOmitEmpty("externalAssistant", &OutcomeGroupDefinition::ExternalAssistant),
                    FieldOmitEmpty("parentIds", &OutcomeGroupDefinition::ParentIDs),
                    Field("items", &OutcomeGroupDefinition::Items),
                    FieldOmitEmpty("appData", &OutcomeGroupDefinition::AppData),
                    FieldOmitEmpty("captures", &OutcomeGroupDefinition::Captures),
                    FieldOmitEmpty("omittedCaptures", &OutcomeGroupDefinition::OmittedCaptures),
                    FieldOmitEmpty("timeline", &OutcomeGroupDefinition::Timeline),
                    FieldOmitEmpty("omittedTimelineEvents", &OutcomeGroupDefinition::OmittedTimelineEvents)};
}

struct OutcomeDecision {
  std::vector<OutcomeAppliedFile> AppliedFiles;
  std::vector<OutcomePlaybookSave> Playbooks;
  std::string ExpectedDecisionID;
  std::string OutcomeID;
  std::string ExpectedRevisionID;
  std::string ActorID;
  std::string Kind;  // "confirmed", "changes_requested" or "reopened"
  std::string Feedback;
  std::string DecidedAt;
};
constexpr auto FieldsOf(RecordTag<OutcomeDecision>) {
  return FieldTable{FieldOmitEmpty("appliedFiles", &OutcomeDecision::AppliedFiles),
                    FieldOmitEmpty("playbooks", &OutcomeDecision::Playbooks),
                    FieldOmitEmpty("expectedDecisionId", &OutcomeDecision::ExpectedDecisionID),
                    Field("outcomeId", &OutcomeDecision::OutcomeID),
                    Field("expectedRevisionId", &OutcomeDecision::ExpectedRevisionID),
                    Field("actorId", &OutcomeDecision::ActorID),
                    Field("kind", &OutcomeDecision::Kind),
                    FieldOmitEmpty("feedback", &OutcomeDecision::Feedback),
                    Field("decidedAt", &OutcomeDecision::DecidedAt)};
}

inline constexpr size_t kMaxOutcomeItems = 500;
inline constexpr size_t kMaxOutcomeParents = 32;
inline constexpr size_t kMaxOtherReviewers = 31;
inline constexpr size_t kMaxOutcomeAppData = 4000;

Status ValidateOutcomeGroup(const OutcomeGroupDefinition& group);
// The decision against the group it is about (already read and validated by the caller).
Status ValidateOutcomeDecision(const OutcomeGroupDefinition& group, const OutcomeDecision& decision);
// At most 4000 records ("Outcome App data provenance exceeds %d records"), each valid and the only one for its App
// and path ("invalid Outcome App data provenance").
Status validateOutcomeAppData(const std::vector<OutcomeAppDataRecord>& records);

// Moves across the Items of a group: each Item's own move rules, and no move endpoint that another change of the
// group also touches ("move endpoints cannot overlap other Item proposals").
Status validateGroupMoves(const OutcomeGroupDefinition& group);
// The group's moves, then each move applied or skipped whole ("move must be applied or skipped as a whole") and an
// applied half kept at its own path ("move destination cannot be changed by a file-copy choice").
Status validateAppliedMoves(const std::vector<OutcomeAppliedFile>& files, const OutcomeGroupDefinition& group);

QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeAppDataRecord)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeGroupDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeDecision)

}  // namespace quillomar::portable
