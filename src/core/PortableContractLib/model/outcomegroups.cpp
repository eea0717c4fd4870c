#include "core/PortableContractLib/model/outcomegroups.h"

#include <map>
#include <set>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace outcomegroups_impl {

Status Refuse(const char* message) { return Fail(Error(message)); }

// The chat objects of a submitted configuration against the group's fixed chats: one snapshot per started session,
// equal to the group's chat of that session.
Status ValidateConfigurationChats(const DeliveryConfiguration& configuration, const std::vector<OutcomeChat>& chats) {
  QUILLOMAR_TRY(ValidateDeliveryConfiguration(configuration));
  std::map<std::string, const DeliveryObject*> sessions;
  for (const DeliveryObject& o : configuration.Objects) {
    if (o.Kind != "chat") continue;
    if (o.SessionID.empty() && !o.Snapshot && o.UsageInstructions.empty()) {
      return Refuse("a submitted Delivery cannot keep an unsent drafted Chat");
    }
  }
  for (const DeliveryObject& o : configuration.Objects) {
    if (o.Kind == "chat" && o.ChatStarted()) sessions[o.ChatSessionID()] = &o;
  }
  if (chats.size() != sessions.size()) return Refuse("Delivery Chat Sessions must match fixed snapshots");
  for (const OutcomeChat& chat : chats) {
    auto it = sessions.find(chat.SessionID);
    if (it == sessions.end() || !it->second->Snapshot || !(*it->second->Snapshot == chat)) {
      return Refuse("Delivery Chat Session snapshot is missing or duplicated");
    }
    sessions.erase(it);
  }
  return Ok();
}

Status ValidateReviewers(const OutcomeGroupDefinition& g) {
  if (!g.ReviewerID.empty() && !ValidEntityID(g.ReviewerID)) return Refuse("reviewer identity is invalid");
  if (!ValidText(g.ReviewerNote, 1048576, false)) return Refuse("invalid note for the reviewer");
  if (!g.ReviewerNote.empty() && (g.ReviewerID.empty() || TrimSpace(g.ReviewerNote).size() != g.ReviewerNote.size())) {
    return Refuse("a note for the reviewer needs a reviewer and no surrounding spaces");
  }
  if (!g.OtherReviewerIDs.empty() && (g.ReviewerID.empty() || g.OtherReviewerIDs.size() > kMaxOtherReviewers)) {
    return Refuse("invalid Outcome reviewers");
  }
  std::set<std::string_view> seen;
  for (const std::string& r : g.OtherReviewerIDs) {
    if (!ValidEntityID(r) || r == g.ReviewerID || !seen.insert(r).second) {
      return Refuse("invalid or duplicate Outcome reviewer");
    }
  }
  return Ok();
}

// Two Items must not edit a path and a path inside it. Paths are compared as stored; they are visited in sorted
// order so that the same group always names the same pair.
Status ValidateOverlappingEdits(const std::set<std::string_view>& paths) {
  for (std::string_view path : paths) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      std::string_view ancestor = path.substr(0, slash);
      if (paths.contains(ancestor)) {
        return Fail(Errorf("Items contain overlapping file edits to %s and %s", ancestor, path));
      }
    }
  }
  return Ok();
}

}  // namespace outcomegroups_impl

std::vector<std::string> OutcomeGroupDefinition::Reviewers() const {
  if (ReviewerID.empty()) return {};
  std::vector<std::string> out{ReviewerID};
  out.insert(out.end(), OtherReviewerIDs.begin(), OtherReviewerIDs.end());
  return out;
}

Status validateOutcomeAppData(const std::vector<OutcomeAppDataRecord>& records) {
  if (records.size() > kMaxOutcomeAppData) {
    return Fail(Errorf("Outcome App data provenance exceeds %d records", static_cast<int>(kMaxOutcomeAppData)));
  }
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const OutcomeAppDataRecord& r : records) {
    const bool knownChange = r.Change.empty() || r.Change == "added" || r.Change == "updated" || r.Change == "deleted";
    if (!ValidEntityID(r.AppID) || !ValidDeliveryFilePath(r.Path) || seen.contains({r.AppID, r.Path}) ||
        (r.Read.empty() && r.Change.empty()) || !knownChange || r.Read.size() > 128 || r.Saved.size() > 128 ||
        r.ReadCommitID.size() > 128 || r.SaveCommitID.size() > 128 || r.ActorID.size() > 128 ||
        !ValidTime(r.ReadAt, false) || !ValidTime(r.SavedAt, false) || !ValidText(r.ActorName, 4096, false)) {
      return Fail(Error("invalid Outcome App data provenance"));
    }
    seen.emplace(r.AppID, r.Path);
  }
  return Ok();
}

Status ValidateOutcomeGroup(const OutcomeGroupDefinition& g) {
  using namespace outcomegroups_impl;
  if (g.Configuration) QUILLOMAR_TRY(ValidateConfigurationChats(*g.Configuration, g.Chats));
  QUILLOMAR_TRY(ValidateOutcomeChats(g.Chats));
  QUILLOMAR_TRY(validateOutcomeAppData(g.AppData));
  QUILLOMAR_TRY(ValidateExternalCaptures(g.Captures));
  QUILLOMAR_TRY(ValidateDeliveryEvents(g.Timeline, g.OmittedTimelineEvents));
  if (g.OmittedCaptures < 0) return Refuse("invalid omitted capture count");
  if (g.FormatVersion != 1 || !ValidEntityID(g.ID) || !ValidEntityID(g.DeliveryID) || !ValidEntityID(g.AuthorID)) {
    return Refuse("invalid Outcome identity");
  }
  if (!ValidText(g.Title, 4096, true)) return Refuse("invalid Outcome title");
  if (!ValidText(g.Description, 1048576, false)) return Refuse("invalid Outcome description");
  if (!g.DeliveryDirectory.empty() && !ValidDeliveryFilePath(g.DeliveryDirectory)) {
    return Refuse("invalid Outcome delivery directory");
  }
  if (!g.ExternalAssistant.empty() && !ValidExternalAssistantName(g.ExternalAssistant)) {
    return Refuse("invalid Outcome external assistant");
  }
  if (!ValidText(g.AuthorName, 4096, false)) return Refuse("invalid Outcome author name");
  if (!ValidTime(g.SubmittedAt, true)) return Refuse("invalid Outcome submission time");
  if (g.ParentIDs.size() > kMaxOutcomeParents) return Refuse("too many Outcome parents");
  std::set<std::string_view> parents;
  for (const std::string& p : g.ParentIDs) {
    if (!ValidEntityID(p) || p == g.ID || !parents.insert(p).second) return Refuse("invalid or duplicate Outcome parent");
  }
  QUILLOMAR_TRY(ValidateReviewers(g));
  if ((g.Items.empty() && TrimSpace(g.Description).empty()) || g.Items.size() > kMaxOutcomeItems) {
    return Refuse("Outcome requires delivery files or a description within limits");
  }
  std::set<std::string_view> itemIDs;
  std::set<std::string_view> changed;
  for (const ItemContent& item : g.Items) {
    QUILLOMAR_TRY(ValidateItemContent(item));
    if (item.DeliveryID != g.DeliveryID || !itemIDs.insert(item.ID).second) {
      return Refuse("Outcome Items must share one Delivery owner and be unique");
    }
    for (const ItemFileChange& c : item.FileChanges) changed.insert(c.Path);
  }
  QUILLOMAR_TRY(validateGroupMoves(g));
  QUILLOMAR_TRY(ValidateOverlappingEdits(changed));
  auto encoded = EncodeCanonical(g);
  if (!encoded) return Fail(encoded.error());
  return validatePayloadLimits("Outcome", *encoded);
}

Status ValidateOutcomeDecision(const OutcomeGroupDefinition& group, const OutcomeDecision& d) {
  if (!d.AppliedFiles.empty()) {
    if (d.Kind != "confirmed") return Fail(Error("only confirmation can record applied files"));
    QUILLOMAR_TRY(ValidateOutcomeAppliedFiles(d.AppliedFiles, group));
  }
  if (!d.Playbooks.empty()) {
    if (d.Kind != "confirmed") return Fail(Error("only confirmation can save playbooks"));
    QUILLOMAR_TRY(ValidateOutcomePlaybookSaves(d.Playbooks, group));
  }
  if (group.ReviewerID.empty() || !ValidEntityID(d.ActorID) || d.OutcomeID != group.ID ||
      !ValidDigest(d.ExpectedRevisionID)) {
    return Fail(Error("review decision requires an identified collaborator and the exact Outcome revision"));
  }
  if (!d.ExpectedDecisionID.empty() && !ValidDigest(d.ExpectedDecisionID)) {
    return Fail(Error("invalid expected review state"));
  }
  if (d.Kind != "confirmed" && d.Kind != "changes_requested" && d.Kind != "reopened") {
    return Fail(Error("invalid Outcome decision"));
  }
  if (!ValidText(d.Feedback, 1048576, false) || (d.Kind == "changes_requested" && TrimSpace(d.Feedback).empty())) {
    return Fail(Error("provide feedback for requested changes"));
  }
  if (!ValidTime(d.DecidedAt, true)) return Fail(Error("invalid Outcome decision time"));
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeAppDataRecord)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeGroupDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeDecision)

}  // namespace quillomar::portable
