// The capture records an Outcome version brings, their preparation and their check against the version, and the
// pinned texts a version holds.
#include <algorithm>
#include <set>
#include <utility>

#include "core/PortableContractLib/store/captures.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {

namespace captureorder_cpp {

CaptureOrderRecord recordOf(const std::string& key, const portable::OutcomeGroupDefinition& version,
                            const portable::ExternalCapture& capture) {
  return CaptureOrderRecord{key,
                            captureSourceKind(capture),
                            version.ID,
                            version.DeliveryID,
                            version.Title,
                            version.SubmittedAt,
                            capture.ID,
                            capture.Source,
                            capture.Title,
                            capture.URL,
                            capture.FetchedAt};
}

}  // namespace captureorder_cpp

Result<std::vector<portable::ExternalCapture>> FolderStateSnapshot::newCaptures(
    const portable::OutcomeGroupDefinition& version) {
  std::vector<portable::ExternalCapture> out;
  if (version.Captures.empty()) return out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& parentID : version.ParentIDs) {
    auto parent = OutcomeGroup(parentID);
    if (!parent) return Fail(parent.error());
    if (!parent->Found) return Failf("Outcome parent %s is missing", parentID);
    for (const portable::ExternalCapture& c : parent->Group.Captures) seen.emplace(c.ID, c.Source);
  }
  for (const portable::ExternalCapture& c : version.Captures) {
    if (!seen.contains({c.ID, c.Source})) out.push_back(c);
  }
  return out;
}

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::prepareCaptureOrder(
    std::string_view groupObjectID, const portable::OutcomeGroupDefinition& version) {
  auto fresh = newCaptures(version);
  if (!fresh) return Fail(fresh.error());
  std::vector<stateindex::CollectionChange> changes;
  for (const portable::ExternalCapture& capture : *fresh) {
    auto keys = captureOrderKeys(version.ID, capture);
    if (!keys) return Fail(keys.error());
    for (const std::string& key : {keys->SourceKey, keys->PageKey}) {
      auto change = recordChange(kCaptureOrderCollection, kCaptureOrderKind, key, "",
                                 captureorder_cpp::recordOf(key, version, capture), {std::string(groupObjectID)});
      if (!change) return Fail(change.error());
      changes.push_back(std::move(*change));
    }
  }
  return changes;
}

Result<expectedCaptureOrder> FolderStateSnapshot::expectedCaptureOrders(std::string_view outcomeID) {
  const std::string id(outcomeID);
  if (auto memo = captureOrders.Load(id)) return std::move(*memo);
  auto version = OutcomeGroup(outcomeID);
  if (!version) return Fail(version.error());
  if (!version->Found) return Fail(Error("capture index names no version"));
  auto fresh = newCaptures(version->Group);
  if (!fresh) return Fail(fresh.error());
  expectedCaptureOrder expected;
  expected.GroupObjectID = version->Revision;
  for (const portable::ExternalCapture& capture : *fresh) {
    auto keys = captureOrderKeys(outcomeID, capture);
    if (!keys) return Fail(keys.error());
    for (const std::string& key : {keys->SourceKey, keys->PageKey}) {
      expected.Records.insert_or_assign(key, captureorder_cpp::recordOf(key, version->Group, capture));
    }
  }
  captureOrders.Store(id, expected);
  return expected;
}

Status FolderStateSnapshot::validateCaptureOrders(const portable::OutcomeGroupDefinition& version) {
  if (version.Captures.empty()) return Ok();
  auto expected = expectedCaptureOrders(version.ID);
  if (!expected) return Fail(expected.error());
  for (const auto& entry : expected->Records) QUILLOMAR_TRY(validateCaptureOrder(entry.first));
  return Ok();
}

Status FolderStateSnapshot::validateCaptureOrder(std::string_view key) {
  auto stored = collections_.Get(kCaptureOrderCollection, key);
  if (!stored) return Fail(stored.error());
  if (!stored->Found) return Fail(Error("missing capture index record"));
  auto record = decodeFolderStateRecord<CaptureOrderRecord>(kCaptureOrderCollection, key, kCaptureOrderKind,
                                                            stored->Record);
  if (!record) return Fail(record.error());
  auto expected = expectedCaptureOrders(record->OutcomeID);
  if (!expected) return Fail(expected.error());
  const std::vector<std::string>& objects = stored->Record.Objects;
  if (std::find(objects.begin(), objects.end(), expected->GroupObjectID) == objects.end()) {
    return Fail(Error("record omits a required immutable object reference"));
  }
  auto want = expected->Records.find(std::string(key));
  if (want == expected->Records.end()) {
    return Fail(Error("capture index names a capture its version did not newly read"));
  }
  if (!(*record == want->second)) return Fail(Error("capture index record differs from its version"));
  return Ok();
}

Result<std::string> FolderStateSnapshot::captureOrderOutcome(std::string_view key) {
  auto stored = collections_.Get(kCaptureOrderCollection, key);
  if (!stored) return Fail(stored.error());
  if (!stored->Found) return Fail(Error("missing capture index record"));
  auto record = decodeFolderStateRecord<CaptureOrderRecord>(kCaptureOrderCollection, key, kCaptureOrderKind,
                                                            stored->Record);
  if (!record) return Fail(record.error());
  return std::move(record->OutcomeID);
}

Status captureReferences(const ObjectResolver& resolver, std::set<std::string>& proved,
                         const OutcomeGroupSnapshot& group) {
  std::set<std::string> ids;
  for (const portable::ExternalCapture& c : group.Captures) ids.insert(c.ID);
  if (group.CaptureFileObjects.size() != ids.size()) return Fail(Error("capture objects differ from captures"));
  for (const portable::ExternalCapture& c : group.Captures) {
    auto pinned = group.CaptureFileObjects.find(c.ID);
    if (pinned == group.CaptureFileObjects.end()) return Failf("capture %s has no pinned text", c.Title);
    if (proved.contains(pinned->second)) continue;
    auto text = captureText(pinned->second, resolver, c);
    if (!text) return Fail(text.error());
    proved.insert(pinned->second);
  }
  return Ok();
}

Result<std::string> ReadOutcomeCaptureText(std::string_view captureID, const ObjectResolver& resolver,
                                           const OutcomeGroupSnapshot& group, portable::ExternalCapture* capture) {
  auto found = std::find_if(group.Captures.begin(), group.Captures.end(),
                            [&](const portable::ExternalCapture& c) { return c.ID == captureID; });
  if (found == group.Captures.end()) return Fail(Error("this version did not read that capture"));
  if (capture != nullptr) *capture = *found;
  auto pinned = group.CaptureFileObjects.find(found->ID);
  if (pinned == group.CaptureFileObjects.end()) return Fail(Error("capture has no pinned text"));
  return captureText(pinned->second, resolver, *found);
}

}  // namespace quillomar::store
