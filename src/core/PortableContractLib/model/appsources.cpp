#include "core/PortableContractLib/model/appsources.h"

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace appsources_impl {

// The reference with the members that do not tell sources apart emptied.
AppSourceRef MergeKeyRef(const AppSourceRef& ref) {
  AppSourceRef key = ref;
  key.Purpose.clear();
  key.At.clear();
  if (key.Kind == "file") {
    key.ID.clear();
    key.Locator.clear();
  }
  return key;
}

// An unambiguous text of every member (each prefixed by its length), for the keyed tables.
std::string KeyText(const AppSourceRef& key) {
  std::string out;
  for (const std::string* m : {&key.ID, &key.Kind, &key.Path, &key.CommitID, &key.ContentHash, &key.ParserID,
                               &key.FactPath, &key.Locator, &key.RevisionID, &key.Title, &key.Purpose, &key.At}) {
    out += std::to_string(m->size());
    out += ':';
    out += *m;
  }
  return out;
}

std::string JoinSourcePurpose(const std::string& kept, const std::string& incoming) {
  if (incoming.empty() || incoming == kept) return kept;
  if (kept.empty()) return incoming;
  size_t parts = 0;
  for (size_t start = 0;;) {
    size_t end = kept.find("; ", start);
    std::string_view part = std::string_view(kept).substr(start, end == std::string::npos ? end : end - start);
    if (part == incoming) return kept;
    ++parts;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (parts < 3) {
    std::string joined = ClipSourcePurpose(kept + "; " + incoming);
    if (joined.size() >= kept.size() + 2) return joined;
  }
  return kept;
}

AppSourceRef MergeAppSource(AppSourceRef kept, const AppSourceRef& incoming) {
  if (kept.At.empty()) kept.At = incoming.At;
  if (kept.Locator != incoming.Locator) kept.Locator.clear();
  kept.Purpose = JoinSourcePurpose(kept.Purpose, incoming.Purpose);
  return kept;
}

bool OptionalDigest(std::string_view s) { return s.empty() || ValidDigest(s); }

// "1" to "999999999999999999": a positive decimal of at most 18 digits without a leading zero.
bool ValidDraftRevision(std::string_view s) {
  if (s.empty() || s.size() > 18 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidCommon(const AppSourceRef& r) {
  return ValidText(r.ID, 4096, true) && ValidText(r.Kind, 4096, true) && ValidText(r.Path, 1048576, false) &&
         OptionalDigest(r.CommitID) && OptionalDigest(r.ContentHash) && (r.ParserID.empty() || ValidEntityID(r.ParserID)) &&
         ValidText(r.Locator, 1048576, false) && ValidText(r.Purpose, kMaxSourcePurposeBytes, false) &&
         ValidTime(r.At, false);
}

bool ValidKind(const AppSourceRef& r) {
  if (r.Kind == "datasource") return r.RevisionID.empty() && ValidText(r.Title, 4096, false);
  if (r.Kind == "external") {
    return ValidDigest(r.ID) && r.ContentHash == r.ID && ValidText(r.Title, 4096, false) && r.Path.empty() &&
           r.CommitID.empty() && r.ParserID.empty() && r.FactPath.empty() && r.RevisionID.empty();
  }
  if (r.Kind == "chat") {
    return ValidEntityID(r.ID) && r.Path.empty() && r.CommitID.empty() && r.ContentHash.empty() &&
           r.ParserID.empty() && r.FactPath.empty() && r.Locator.empty() && r.RevisionID.empty() && r.Title.empty();
  }
  if (r.Kind == "draft") {
    return ValidDeliveryFilePath(r.Path) && !r.ContentHash.empty() && ValidDraftRevision(r.RevisionID) &&
           r.CommitID.empty() && r.ParserID.empty() && r.FactPath.empty() && r.Locator.empty() && r.Title.empty();
  }
  if (r.Kind == "delivery") {
    bool whole = r.Path.empty() && r.ContentHash.empty();
    bool oneFile = !r.ContentHash.empty() && ValidDeliveryFilePath(r.Path);
    return ValidEntityID(r.ID) && ValidDigest(r.RevisionID) && ValidText(r.Title, 4096, true) && r.CommitID.empty() &&
           r.ParserID.empty() && r.FactPath.empty() && r.Locator.empty() && (whole || oneFile);
  }
  return r.RevisionID.empty() && r.Title.empty();
}

}  // namespace appsources_impl

bool ValidAppSourceRef(const AppSourceRef& ref) {
  return appsources_impl::ValidCommon(ref) && appsources_impl::ValidKind(ref);
}

std::string ClipSourcePurpose(std::string_view purpose) {
  std::string out;
  bool pendingSpace = false;
  while (!purpose.empty()) {
    DecodedRune r = DecodeRune(purpose);
    bool invalid = r.size == 1 && r.rune == kReplacementChar;
    if (!invalid && IsWhiteSpace(r.rune)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(purpose.substr(0, r.size));
    }
    purpose.remove_prefix(r.size);
  }
  if (out.size() <= kMaxSourcePurposeBytes) return out;
  size_t cut = kMaxSourcePurposeBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return std::string(TrimSpace(out));
}

std::vector<AppSourceRef> AppendAppSource(std::vector<AppSourceRef> list, const AppSourceRef& ref) {
  using namespace appsources_impl;
  const AppSourceRef key = MergeKeyRef(ref);
  for (AppSourceRef& entry : list) {
    if (MergeKeyRef(entry) == key) {
      entry = MergeAppSource(std::move(entry), ref);
      return list;
    }
  }
  list.push_back(ref);
  return list;
}

size_t AppSources::cap() const {
  return Limit >= 1 && Limit < static_cast<int>(kMaxAppSources) ? static_cast<size_t>(Limit) : kMaxAppSources;
}

void AppSources::Add(const AppSourceRef& ref) {
  using namespace appsources_impl;
  AppSourceRef key = MergeKeyRef(ref);
  std::string text = KeyText(key);
  if (auto it = positions_.find(text); it != positions_.end()) {
    kept_[it->second] = MergeAppSource(std::move(kept_[it->second]), ref);
    return;
  }
  if (kept_.size() < cap()) {
    positions_.emplace(std::move(text), kept_.size());
    kept_.push_back(ref);
    return;
  }
  omitted_.try_emplace(std::move(text), std::move(key));
}

void AppSources::AddAll(const AppSources& other) {
  for (const AppSourceRef& ref : other.kept_) Add(ref);
  for (const auto& entry : other.omitted_) {
    if (!positions_.contains(entry.first) && !ValidAppSourceRef(entry.second)) {
      omitted_.try_emplace(entry.first, entry.second);
      continue;
    }
    Add(entry.second);
  }
}

std::pair<std::vector<AppSourceRef>, size_t> CapAppSources(const std::vector<AppSourceRef>& refs) {
  AppSources sources;
  for (const AppSourceRef& ref : refs) sources.Add(ref);
  return {sources.Kept(), sources.Omitted()};
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppSourceRef)

}  // namespace quillomar::portable
