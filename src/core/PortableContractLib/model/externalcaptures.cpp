#include "core/PortableContractLib/model/externalcaptures.h"

#include <algorithm>
#include <set>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/PortableContractLib/model/url.h"

namespace quillomar::portable {
namespace externalcaptures_impl {

constexpr int64_t kMaxCaptureBytes = 1048576;

bool SingleLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// A web address a record may keep: parses, at most 2048 bytes, "http" or "https", a host.
bool ValidWebAddress(std::string_view text) {
  if (text.size() > 2048) return false;
  auto url = ParseURL(text);
  return url && (url->Scheme == "http" || url->Scheme == "https") && !url->Host.empty();
}

}  // namespace externalcaptures_impl

std::string ExternalHandoverReference::Key() const {
  if (Kind == "url") return "url:" + URL;
  if (Kind == "folder_file") return "folder:" + Path;
  return "file:" + Path;
}

Status ValidateExternalCapture(const ExternalCapture& c) {
  using namespace externalcaptures_impl;
  if (!ValidDigest(c.ID) || !ValidText(c.Source, 2048, true) || !ValidText(c.Title, 4096, true) ||
      !SingleLine(c.Title) || c.SizeBytes < 1 || c.SizeBytes > kMaxCaptureBytes) {
    return Fail(Error("invalid external capture"));
  }
  if (!ValidTime(c.FetchedAt, true)) return Fail(Error("invalid external capture time"));
  if (!c.URL.empty() && !ValidWebAddress(c.URL)) return Fail(Error("invalid external capture URL"));
  if (c.Via == "web_search") {
    if (!c.Server.empty() || !c.ServerID.empty() || !c.Tool.empty()) {
      return Fail(Error("invalid web search capture source"));
    }
  } else if (c.Via == "external_ai") {
    if (!c.ServerID.empty() || !c.URL.empty() || !c.Tool.empty() || !ValidExternalAssistantName(c.Server)) {
      return Fail(Error("invalid external AI capture source"));
    }
  } else if (c.Via == "mcp") {
    if (!ValidEntityID(c.ServerID) || !ValidText(c.Server, 4096, true) || !ValidText(c.Tool, 4096, true)) {
      return Fail(Error("invalid MCP capture source"));
    }
  } else {
    return Fail(Error("invalid external capture kind"));
  }
  return Ok();
}

std::string ExternalCapture::SourceKey() const {
  if (Via == "web_search") return "web";
  if (Via == "external_ai") return "external-ai";
  return "mcp:" + ServerID;
}

AppSourceRef ExternalCapture::SourceRef() const {
  AppSourceRef ref;
  ref.ID = ID;
  ref.Kind = "external";
  ref.ContentHash = ID;
  ref.Title = Title;
  return ref;
}

Status ValidateExternalCaptures(const std::vector<ExternalCapture>& captures) {
  if (captures.size() > kMaxExternalCaptures) return Fail(Error("too many external captures"));
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const ExternalCapture& c : captures) {
    QUILLOMAR_TRY(ValidateExternalCapture(c));
    if (!keys.emplace(c.ID, c.Source).second) return Fail(Error("duplicate external capture"));
  }
  return Ok();
}

void ExternalCaptures::Add(const ExternalCapture& capture) {
  CaptureKey key{capture.ID, capture.Source};
  if (keptKeys_.contains(key) || omittedKeys_.contains(key)) return;
  const size_t cap = Limit >= 1 && Limit < static_cast<int>(kMaxExternalCaptures) ? static_cast<size_t>(Limit)
                                                                                  : kMaxExternalCaptures;
  if (kept_.size() < cap) {
    keptKeys_.insert(std::move(key));
    kept_.push_back(capture);
  } else {
    omittedKeys_.insert(std::move(key));
  }
}

void ExternalCaptures::Leave(const ExternalCapture& capture) {
  CaptureKey key{capture.ID, capture.Source};
  if (!keptKeys_.contains(key)) omittedKeys_.insert(std::move(key));
}

void ExternalCaptures::AddOmitted(const std::string& group, int64_t count) {
  if (count <= 0) return;
  int64_t& current = counted_[group];
  current = std::max(current, count);
}

void ExternalCaptures::AddInheritedOmitted(int64_t count) { inherited_ = std::max(inherited_, count); }

int64_t ExternalCaptures::Omitted() const {
  int64_t total = static_cast<int64_t>(omittedKeys_.size());
  for (const auto& group : counted_) total += group.second;
  return std::max(total, inherited_);
}

Status ValidateExternalHandovers(const std::vector<ExternalHandover>& handovers) {
  if (handovers.size() > kMaxExternalHandovers) return Fail(Error("too many external handovers"));
  std::set<std::string_view> ids;
  for (const ExternalHandover& h : handovers) {
    if (!ids.insert(h.ID).second) return Fail(Error("duplicate external handover"));
    QUILLOMAR_TRY(ValidateExternalHandover(h));
  }
  return Ok();
}

Status ValidateExternalHandover(const ExternalHandover& h) {
  if (!ValidEntityID(h.ID) || !ValidExternalAssistantName(h.Assistant) || !ValidText(h.Summary, 32768, true)) {
    return Fail(Error("invalid external handover"));
  }
  if (!h.ChatObjectID.empty() && !ValidEntityID(h.ChatObjectID)) return Fail(Error("invalid external handover chat"));
  if (!ValidTime(h.At, true)) return Fail(Error("invalid external handover time"));
  if (h.Conversation != "omitted" && h.Conversation != "imported" && h.Conversation != "unavailable") {
    return Fail(Error("invalid external handover conversation"));
  }
  if (!ValidText(h.ConversationNote, 400, false) || h.OmittedReferences < 0) {
    return Fail(Error("invalid external handover note"));
  }
  if (h.References.size() > kMaxExternalHandoverReferences) {
    return Fail(Error("too many external handover references"));
  }
  std::set<std::string> keys;
  for (const ExternalHandoverReference& r : h.References) {
    QUILLOMAR_TRY(validateHandoverReference(r));
    if (!keys.insert(r.Key()).second) return Fail(Error("duplicate external handover reference"));
  }
  return Ok();
}

Status validateHandoverReference(const ExternalHandoverReference& r) {
  using namespace externalcaptures_impl;
  if (!ValidText(r.Note, 400, false) || (!r.Declared && !r.Read) || r.SizeBytes < 0) {
    return Fail(Error("invalid external handover reference"));
  }
  if (r.Kind != "url" && (!r.URL.empty() || !ValidText(r.Path, 2048, true) || !SingleLine(r.Path))) {
    return Fail(Error("invalid external handover reference path"));
  }
  if (r.Kind == "path") {
    const bool known = std::find(kHandoverProblemReasons.begin(), kHandoverProblemReasons.end(), r.Reason) !=
                       kHandoverProblemReasons.end();
    if (!known || r.Capture || !r.CommitID.empty()) return Fail(Error("invalid external handover path"));
  } else if (r.Kind == "copied_file") {
    if (!r.Capture || !r.Reason.empty() || !r.CommitID.empty() || !ValidateExternalCapture(*r.Capture) ||
        r.Capture->Via != "external_ai" || r.ContentHash != r.Capture->ID) {
      return Fail(Error("invalid external handover copied file"));
    }
  } else if (r.Kind == "folder_file") {
    if (!ValidDeliveryFilePath(r.Path) || !ValidText(r.CommitID, 2048, true) || r.ContentHash.empty() ||
        !r.Reason.empty() || r.Capture) {
      return Fail(Error("invalid external handover Doveza file"));
    }
  } else if (r.Kind == "url") {
    if (!ValidWebAddress(r.URL) || !r.Path.empty() || !r.CommitID.empty() || !r.ContentHash.empty() ||
        !r.Reason.empty() || r.Capture) {
      return Fail(Error("invalid external handover URL"));
    }
  } else {
    return Fail(Error("invalid external handover reference kind"));
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ExternalCapture)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ExternalHandoverReference)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ExternalHandover)

}  // namespace quillomar::portable
