// Content from outside the Doveza: an `ExternalCapture` records one piece of outside content a run read (a web
// search, an outside AI conversation, an MCP tool's output); an `ExternalHandover` records how an outside assistant
// handed work into a Delivery, with the references it brought. Pure functions, safe on any thread.
//
// Reference keys: "url:" + url for kind "url", "folder:" + path for "folder_file", "file:" + path otherwise.
// Capture keys: (id, source); source keys: "web", "external-ai" or "mcp:" + serverId.
//
// `ExternalCaptures` is the bounded list a run fills; it keeps each capture key once and counts what does not fit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appsources.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct ExternalCapture {
  std::string ID;      // digest of the captured content
  std::string Source;  // stable source name ("websearch:" + query for a web search)
  std::string URL;
  std::string Title;
  std::string FetchedAt;
  std::string Via;  // "web_search", "external_ai" or "mcp"
  std::string Server;
  std::string ServerID;
  std::string Tool;
  int64_t SizeBytes = 0;
  bool Truncated = false;

  // The same capture: equal id and source.
  bool Same(const ExternalCapture& other) const { return ID == other.ID && Source == other.Source; }
  std::string SourceKey() const;
  // A source reference of kind "external" naming this capture.
  AppSourceRef SourceRef() const;
};
constexpr auto FieldsOf(RecordTag<ExternalCapture>) {
  return FieldTable{Field("id", &ExternalCapture::ID),
                    Field("source", &ExternalCapture::Source),
                    FieldOmitEmpty("url", &ExternalCapture::URL),
                    Field("title", &ExternalCapture::Title),
                    Field("fetchedAt", &ExternalCapture::FetchedAt),
                    Field("via", &ExternalCapture::Via),
                    FieldOmitEmpty("server", &ExternalCapture::Server),
                    FieldOmitEmpty("serverId", &ExternalCapture::ServerID),
                    FieldOmitEmpty("tool", &ExternalCapture::Tool),
                    Field("sizeBytes", &ExternalCapture::SizeBytes),
                    FieldOmitEmpty("truncated", &ExternalCapture::Truncated)};
}

struct ExternalHandoverReference {
  std::string Kind;  // "url", "path", "copied_file" or "folder_file"
  std::string Path;
  std::string URL;
  std::string Note;
  bool Declared = false;
  bool Read = false;
  std::string CommitID;
  std::string ContentHash;
  int64_t SizeBytes = 0;
  std::string Reason;  // kind "path": why it was not brought
  std::optional<ExternalCapture> Capture;

  std::string Key() const;
};
constexpr auto FieldsOf(RecordTag<ExternalHandoverReference>) {
  return FieldTable{Field("kind", &ExternalHandoverReference::Kind),
                    FieldOmitEmpty("path", &ExternalHandoverReference::Path),
                    FieldOmitEmpty("url", &ExternalHandoverReference::URL),
                    FieldOmitEmpty("note", &ExternalHandoverReference::Note),
                    FieldOmitEmpty("declared", &ExternalHandoverReference::Declared),
                    FieldOmitEmpty("read", &ExternalHandoverReference::Read),
                    FieldOmitEmpty("commitId", &ExternalHandoverReference::CommitID),
                    FieldOmitEmpty("contentHash", &ExternalHandoverReference::ContentHash),
                    FieldOmitEmpty("sizeBytes", &ExternalHandoverReference::SizeBytes),
                    FieldOmitEmpty("reason", &ExternalHandoverReference::Reason),
                    FieldOmitEmpty("capture", &ExternalHandoverReference::Capture)};
}

struct ExternalHandover {
  std::string ID;
  std::string Assistant;
  std::string At;
  std::string Summary;
  std::string ChatObjectID;
  std::string Conversation;  // "imported", "omitted" or "unavailable"
  std::string ConversationNote;
  std::vector<ExternalHandoverReference> References;
  int64_t OmittedReferences = 0;
};
constexpr auto FieldsOf(RecordTag<ExternalHandover>) {
  return FieldTable{Field("id", &ExternalHandover::ID),
                    Field("assistant", &ExternalHandover::Assistant),
                    Field("at", &ExternalHandover::At),
                    Field("summary", &ExternalHandover::Summary),
                    FieldOmitEmpty("chatObjectId", &ExternalHandover::ChatObjectID),
                    Field("conversation", &ExternalHandover::Conversation),
                    FieldOmitEmpty("conversationNote", &ExternalHandover::ConversationNote),
                    Field("references", &ExternalHandover::References),
                    FieldOmitEmpty("omittedReferences", &ExternalHandover::OmittedReferences)};
}

inline constexpr size_t kMaxExternalCaptures = 500;
inline constexpr size_t kMaxExternalHandovers = 64;
inline constexpr size_t kMaxExternalHandoverReferences = 200;

Status ValidateExternalCapture(const ExternalCapture& capture);
// More than 500: "too many external captures"; then each capture, and a repeated capture key "duplicate external
// capture".
Status ValidateExternalCaptures(const std::vector<ExternalCapture>& captures);
// More than 64: "too many external handovers"; a repeated id "duplicate external handover" (before that handover
// is validated itself); then each handover.
Status ValidateExternalHandovers(const std::vector<ExternalHandover>& handovers);
Status ValidateExternalHandover(const ExternalHandover& handover);
Status validateHandoverReference(const ExternalHandoverReference& reference);

class ExternalCaptures {
 public:
  // 1 to 499 is the cap itself; anything else means 500.
  int Limit = 0;

  // Keeps a capture whose key is new while there is room; a key that did not fit stays omitted for good.
  void Add(const ExternalCapture& capture);
  // Records the capture as left out unless it is kept.
  void Leave(const ExternalCapture& capture);
  // Raises the group's counted omissions to `count` (counts of 0 or less change nothing).
  void AddOmitted(const std::string& group, int64_t count);
  void AddInheritedOmitted(int64_t count);

  const std::vector<ExternalCapture>& Values() const { return kept_; }
  // Omitted keys plus the counted omissions, or the inherited count when that is larger.
  int64_t Omitted() const;

 private:
  using CaptureKey = std::pair<std::string, std::string>;

  std::vector<ExternalCapture> kept_;
  std::set<CaptureKey> keptKeys_;
  std::set<CaptureKey> omittedKeys_;
  std::map<std::string, int64_t> counted_;
  int64_t inherited_ = 0;
};

QUILLOMAR_PORTABLE_RECORD_EXTERN(ExternalCapture)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ExternalHandoverReference)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ExternalHandover)

}  // namespace quillomar::portable
