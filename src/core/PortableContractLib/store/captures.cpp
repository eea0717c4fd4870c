// Capture keys, the two capture listings and pinned capture texts.
#include "core/PortableContractLib/store/captures.h"

#include <utility>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/deliveries.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/attachments/attachments.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"

namespace quillomar::store {

namespace captures_cpp {

constexpr Base64Options cursorEncoding{Base64Alphabet::kURL, false};
// Character 40 of a key, counting from 1: "ordered:" (8) + prefix (8) + inverted time (23) come before it.
constexpr size_t keyKindOffset = 39;
constexpr char sourceKeyMark = '0';
constexpr char pageKeyMark = '1';

// "ordered:" + prefix + 88 zeros: a key before every key of the prefix.
std::string startOf(std::string_view prefix) {
  std::string key(stateindex::orderedKeyPrefix);
  key += prefix;
  key.append(stateindex::orderedKeyBytes - key.size(), '0');
  return key;
}

bool hasPrefix(std::string_view key, std::string_view prefix) {
  return key.size() >= stateindex::orderedKeyPrefix.size() + prefix.size() &&
         key.starts_with(stateindex::orderedKeyPrefix) &&
         key.substr(stateindex::orderedKeyPrefix.size(), prefix.size()) == prefix;
}

Result<CaptureOrderRecord> readCaptureRecord(FolderStateSnapshot& snapshot, const stateindex::IndexEntry& entry) {
  auto record = snapshot.Collections().GetEntry(kCaptureOrderCollection, entry.Key, entry.ObjectID);
  if (!record) return Fail(record.error());
  return decodeFolderStateRecord<CaptureOrderRecord>(kCaptureOrderCollection, entry.Key, kCaptureOrderKind, *record);
}

// Collects a capture text in memory and refuses, whole, any write that would take it past the limit.
class limitedBuffer final : public objects::Writer {
 public:
  explicit limitedBuffer(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    if (data.size() > limit_ - bytes.size()) return Fail(Error("capture exceeds its size limit"));
    bytes.append(data);
    return Ok();
  }
  std::string bytes;

 private:
  const size_t limit_;
};

}  // namespace captures_cpp

std::string captureSourceKind(const portable::ExternalCapture& capture) { return capture.SourceKey(); }

bool validCaptureSource(std::string_view sourceKind) {
  if (sourceKind == "web") return true;
  return sourceKind.starts_with("mcp:") && portable::ValidEntityID(sourceKind.substr(4));
}

std::string captureSourcePrefix(std::string_view sourceKind) { return Sha256Hex(sourceKind).substr(0, 8); }

std::string capturePagePrefix(std::string_view sourceKind, std::string_view source) {
  std::string text = "page\n";
  text += sourceKind;
  text += '\n';
  text += source;
  return Sha256Hex(text).substr(0, 8);
}

Result<std::string> captureInvertedTime(std::string_view fetchedAt) {
  auto t = ParseRFC3339(fetchedAt);
  if (!t) return Fail(t.error());
  return InvertedUTCDigits(*t);
}

Result<CaptureOrderKeys> captureOrderKeys(std::string_view outcomeID, const portable::ExternalCapture& capture) {
  auto inverted = captureInvertedTime(capture.FetchedAt);
  if (!inverted) return Fail(inverted.error());
  std::string identity(outcomeID);
  identity += '/';
  identity += Sha256Hex(capture.ID + "\n" + capture.Source);
  const std::string sourceKind = captureSourceKind(capture);
  auto sourceKey = stateindex::OrderedIndexKey(captureSourcePrefix(sourceKind) + *inverted + "0", identity);
  if (!sourceKey) return Fail(sourceKey.error());
  auto pageKey =
      stateindex::OrderedIndexKey(capturePagePrefix(sourceKind, capture.Source) + *inverted + "1", identity);
  if (!pageKey) return Fail(pageKey.error());
  return CaptureOrderKeys{std::move(*sourceKey), std::move(*pageKey)};
}

Result<sourceCaptureCursor> parseSourceCaptureCursor(std::string_view text, sourceCaptureCursor start) {
  auto json = Base64Decode(text, captures_cpp::cursorEncoding);
  if (!json || !portable::DecodeStrict(*json, start)) return Fail(Error("invalid or different capture cursor"));
  return start;
}

Result<std::string> sourceCaptureCursorText(const sourceCaptureCursor& cursor) {
  auto json = portable::EncodeCanonical(cursor);
  if (!json) return Fail(json.error());
  return Base64Encode(*json, captures_cpp::cursorEncoding);
}

Result<SourceCapturesPage> FolderStateSnapshot::SourceCaptures(std::string_view sourceKind, std::string_view cursor,
                                                               size_t limit) {
  if (limit < 1 || limit > kMaxCapturePageSize || !validCaptureSource(sourceKind)) {
    return Fail(Error("invalid capture page request"));
  }
  const std::string prefix = captureSourcePrefix(sourceKind);
  sourceCaptureCursor position{root_, std::string(sourceKind), captures_cpp::startOf(prefix)};
  if (!cursor.empty()) {
    auto parsed = parseSourceCaptureCursor(cursor, position);
    if (!parsed) return Fail(parsed.error());
    position = std::move(*parsed);
    if (position.Root != root_ || position.Source != sourceKind || !captures_cpp::hasPrefix(position.After, prefix)) {
      return Fail(Error("invalid or different capture cursor"));
    }
  }

  SourceCapturesPage page;
  bool done = false;
  while (!done && page.Values.size() <= limit) {
    auto entries = collections_.PageAfterKey(kCaptureOrderCollection, position.After, limit - page.Values.size() + 1);
    if (!entries) return Fail(entries.error());
    if (entries->Entries.empty()) break;
    for (const stateindex::IndexEntry& entry : entries->Entries) {
      if (!captures_cpp::hasPrefix(entry.Key, prefix)) {
        done = true;
        break;
      }
      position.After = entry.Key;
      if (entry.Key.size() <= captures_cpp::keyKindOffset ||
          entry.Key[captures_cpp::keyKindOffset] != captures_cpp::sourceKeyMark) {
        continue;
      }
      ++page.Scanned;
      auto record = captures_cpp::readCaptureRecord(*this, entry);
      if (!record) return Fail(record.error());
      // Another source whose prefix collides with this one shares the range; its records are not ours.
      if (record->SourceKey == sourceKind) page.Values.push_back(std::move(*record));
      if (page.Values.size() > limit) {
        done = true;
        break;
      }
    }
  }
  if (page.Values.size() > limit) {
    page.Values.resize(limit);
    position.After = page.Values.back().ID;
    auto text = sourceCaptureCursorText(position);
    if (!text) return Fail(text.error());
    page.Next = std::move(*text);
  }
  return page;
}

Result<store::NewerCapture> FolderStateSnapshot::NewerCapture(std::string_view sourceKind, std::string_view source,
                                                              std::string_view captureID,
                                                              std::string_view fetchedAt) {
  auto asked = ParseRFC3339(fetchedAt);
  if (!asked || source.empty() || captureID.empty() || !validCaptureSource(sourceKind)) {
    return Fail(Error("invalid newer capture request"));
  }
  const std::string prefix = capturePagePrefix(sourceKind, source);
  std::string after = captures_cpp::startOf(prefix);
  store::NewerCapture out;
  for (;;) {
    auto entries = collections_.PageAfterKey(kCaptureOrderCollection, after, kNewerCaptureReadBatch);
    if (!entries) return Fail(entries.error());
    for (const stateindex::IndexEntry& entry : entries->Entries) {
      if (!captures_cpp::hasPrefix(entry.Key, prefix)) return out;
      after = entry.Key;
      if (entry.Key.size() <= captures_cpp::keyKindOffset ||
          entry.Key[captures_cpp::keyKindOffset] != captures_cpp::pageKeyMark) {
        continue;
      }
      ++out.Scanned;
      auto record = captures_cpp::readCaptureRecord(*this, entry);
      if (!record) return Fail(record.error());
      if (record->SourceKey != sourceKind || record->Source != source) continue;
      // The first record of the page is its newest capture: it alone decides.
      auto newest = ParseRFC3339(record->FetchedAt);
      if (!newest) return Fail(newest.error());
      if (record->CaptureID != captureID && *newest > *asked) out.Newer = std::move(*record);
      return out;
    }
    if (entries->Entries.size() < kNewerCaptureReadBatch) return out;
  }
}

Result<std::string> captureText(std::string_view objectID, const ObjectResolver& resolver,
                                const portable::ExternalCapture& capture) {
  if (!resolver) return Fail(Error("captures require an object resolver"));
  captures_cpp::limitedBuffer text(kMaxCaptureTextBytes);
  auto copied = chunking::CopyFileObject(objectID, fileObjectResolver(resolver, true), &text);
  if (!copied) return Fail(copied.error());
  auto identity = attachments::AttachmentHash(text.bytes, static_cast<int64_t>(kMaxCaptureTextBytes));
  if (!identity || *identity != capture.ID || static_cast<int64_t>(text.bytes.size()) != capture.SizeBytes) {
    return Failf("capture text differs: %s", capture.Title);
  }
  return std::move(text.bytes);
}

}  // namespace quillomar::store
