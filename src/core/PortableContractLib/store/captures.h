// The capture order of a Doveza state and the pinned texts of captures.
//
// Every capture an Outcome version newly read (one whose (id, source) none of its parents read) gets two records in
// `capture_order`, both of kind "capture_order" with the same CaptureOrderRecord data and one object reference, the
// version's `outcome_groups` record object:
//   source key  "ordered:" + sourcePrefix + invertedTime + "0" + SHA-256 hex of the capture identity
//   page key    "ordered:" + pagePrefix   + invertedTime + "1" + SHA-256 hex of the capture identity
// where
//   source kind    "web" (via "web_search"), "external-ai" (via "external_ai"), "mcp:" + serverId otherwise
//   sourcePrefix   first 8 hex digits of SHA-256(source kind)
//   pagePrefix     first 8 hex digits of SHA-256("page\n" + source kind + "\n" + capture source)
//   invertedTime   fetchedAt in UTC as YYYYMMDDhhmmss + 9 fraction digits (23 digits), each digit d written 9 - d
//   identity       Outcome identity + "/" + SHA-256 hex of (capture id + "\n" + capture source)
// so every key is 104 characters, character 40 (counting from 1) tells a source key ("0") from a page key ("1"), and
// within one prefix the newest capture comes first. Only "web" and "mcp:<identity>" are pageable; "external-ai"
// captures are recorded but never listed.
//
// Page cursor: compact JSON {"root","source","after"} in URL-safe Base64 without padding.
//
// A capture's pinned text is a file object whose content hashes (as a blob) to the capture's id and has exactly its
// sizeBytes, at most 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/externalcaptures.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/store/records.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/base/result.h"

namespace quillomar::store {

struct OutcomeGroupSnapshot;

inline constexpr size_t kMaxCaptureTextBytes = 1048576;
inline constexpr size_t kMaxCapturePageSize = 499;
inline constexpr size_t kNewerCaptureReadBatch = 8;

// The data of both records of one capture.
struct CaptureOrderRecord {
  std::string ID;
  std::string SourceKey;
  std::string OutcomeID;
  std::string DeliveryID;
  std::string DeliveryTitle;
  std::string SubmittedAt;
  std::string CaptureID;
  std::string Source;
  std::string Title;
  std::string URL;
  std::string FetchedAt;
};
constexpr auto FieldsOf(portable::RecordTag<CaptureOrderRecord>) {
  return portable::FieldTable{portable::Field("id", &CaptureOrderRecord::ID),
                              portable::Field("sourceKey", &CaptureOrderRecord::SourceKey),
                              portable::Field("outcomeId", &CaptureOrderRecord::OutcomeID),
                              portable::Field("deliveryId", &CaptureOrderRecord::DeliveryID),
                              portable::Field("deliveryTitle", &CaptureOrderRecord::DeliveryTitle),
                              portable::Field("submittedAt", &CaptureOrderRecord::SubmittedAt),
                              portable::Field("captureId", &CaptureOrderRecord::CaptureID),
                              portable::Field("source", &CaptureOrderRecord::Source),
                              portable::Field("title", &CaptureOrderRecord::Title),
                              portable::FieldOmitEmpty("url", &CaptureOrderRecord::URL),
                              portable::Field("fetchedAt", &CaptureOrderRecord::FetchedAt)};
}

// One page of a source's captures, newest first. Scanned (source records read) is not part of the JSON form.
struct SourceCapturesPage {
  std::vector<CaptureOrderRecord> Values;
  std::string Next;
  size_t Scanned = 0;
};
constexpr auto FieldsOf(portable::RecordTag<SourceCapturesPage>) {
  return portable::FieldTable{portable::Field("values", &SourceCapturesPage::Values),
                              portable::FieldOmitEmpty("next", &SourceCapturesPage::Next)};
}

// The newest capture of a page when it is newer than the one asked about. Scanned (page records read) is not part
// of the JSON form.
struct NewerCapture {
  std::optional<CaptureOrderRecord> Newer;
  size_t Scanned = 0;
};
constexpr auto FieldsOf(portable::RecordTag<NewerCapture>) {
  return portable::FieldTable{portable::FieldOmitEmpty("newer", &NewerCapture::Newer)};
}

struct sourceCaptureCursor {
  std::string Root;
  std::string Source;
  std::string After;
};
constexpr auto FieldsOf(portable::RecordTag<sourceCaptureCursor>) {
  return portable::FieldTable{portable::Field("root", &sourceCaptureCursor::Root),
                              portable::Field("source", &sourceCaptureCursor::Source),
                              portable::Field("after", &sourceCaptureCursor::After)};
}

// A cursor text over the starting values `start` (members the text leaves out keep them): "invalid or different
// capture cursor" for text that is not unpadded URL-safe Base64 of a strict cursor object. Nothing is compared here.
Result<sourceCaptureCursor> parseSourceCaptureCursor(std::string_view text, sourceCaptureCursor start);
// The cursor's text: its compact JSON in unpadded URL-safe Base64.
Result<std::string> sourceCaptureCursorText(const sourceCaptureCursor& cursor);

// The capture records one Outcome version must have: its group record object and key -> record of both records of
// every capture it newly read.
struct expectedCaptureOrder {
  std::string GroupObjectID;
  std::map<std::string, CaptureOrderRecord> Records;
};

// "web", "external-ai" or "mcp:" + serverId.
std::string captureSourceKind(const portable::ExternalCapture& capture);
// "web", or "mcp:" followed by a valid entity identity.
bool validCaptureSource(std::string_view sourceKind);
std::string captureSourcePrefix(std::string_view sourceKind);
std::string capturePagePrefix(std::string_view sourceKind, std::string_view source);
// The 23 inverted digits of an instant given as RFC 3339 text; the parse failure passes through.
Result<std::string> captureInvertedTime(std::string_view fetchedAt);

struct CaptureOrderKeys {
  std::string SourceKey;
  std::string PageKey;
};
// Both keys of a capture of the Outcome version `outcomeID`: failures of the time and of OrderedIndexKey pass through.
Result<CaptureOrderKeys> captureOrderKeys(std::string_view outcomeID, const portable::ExternalCapture& capture);

// The pinned text of a capture read from the file object `objectID`, every object proved against its identity:
// "captures require an object resolver", "capture exceeds its size limit" (past 1 MiB), CopyFileObject's failures,
// "capture text differs: %s" (the capture's title) when the text's blob identity is not the capture's id or its
// length is not sizeBytes.
Result<std::string> captureText(std::string_view objectID, const ObjectResolver& resolver,
                                const portable::ExternalCapture& capture);

// Every capture of the group has exactly one pinned text that proves out: "capture objects differ from captures",
// "capture %s has no pinned text" (title), or captureText's failure. Objects in `proved` are not read again; objects
// proved here are added to it.
Status captureReferences(const ObjectResolver& resolver, std::set<std::string>& proved,
                         const OutcomeGroupSnapshot& group);

// The text of the group's first capture with that id: "this version did not read that capture", "capture has no
// pinned text", or captureText's failure. `capture` receives the capture whenever it is found, also with a failure.
Result<std::string> ReadOutcomeCaptureText(std::string_view captureID, const ObjectResolver& resolver,
                                           const OutcomeGroupSnapshot& group,
                                           portable::ExternalCapture* capture = nullptr);

}  // namespace quillomar::store
