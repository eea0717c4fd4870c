#include "core/VersionControlLib/chunking/manifest.h"

#include <optional>

#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/json/recordreader.h"

namespace quillomar::chunking {

const Error& ErrInvalidManifestObject() {
  static const Error e = NewSentinel("invalid manifest object");
  return e;
}
const Error& ErrInvalidManifestChunkRange() {
  static const Error e = NewSentinel("invalid manifest chunk range");
  return e;
}
const Error& ErrManifestChunksDoNotCover() {
  static const Error e = NewSentinel("manifest chunks do not cover file size");
  return e;
}
const Error& ErrInvalidChunkReference() {
  static const Error e = NewSentinel("invalid chunk object reference");
  return e;
}
const Error& ErrManifestExceedsLimit() {
  static const Error e = NewSentinel("manifest object exceeds metadata limit");
  return e;
}

void ToJSON(json::Writer& w, const manifestChunk& c) {
  w.BeginObject();
  w.Field("hash", c.hash);
  w.Field("offsetEnd", c.offsetEnd);
  w.Field("offsetStart", c.offsetStart);
  w.Field("sizeBytes", c.sizeBytes);
  w.EndObject();
}

namespace manifest_detail {

// The payload record as written: members in key order, "chunks" always a list.
struct payloadRecord {
  int64_t fileSize = 0;
  std::span<const manifestChunk> chunks;
};
void ToJSON(json::Writer& w, const payloadRecord& p) {
  w.BeginObject();
  w.Key("chunks");
  w.BeginArray();
  for (const manifestChunk& c : p.chunks) w.Write(c);
  w.EndArray();
  w.Field("fileSize", p.fileSize);
  w.EndObject();
}

// Reading is streamed: a valid manifest of 100,000 chunks is about 15 MB of text, and a value tree of it would cost
// many times that. Nesting is capped far below the tokenizer's own limit. Members the record does not declare are
// skipped; every failure reads as an invalid manifest.
constexpr size_t kMaxManifestDepth = 64;

Status readChunk(json::RecordReader& in, const json::Token& first, manifestChunk& c) {
  // null reads as a chunk with nothing set.
  if (first.kind != json::TokenKind::kBeginObject && first.kind != json::TokenKind::kNull) {
    return Fail(ErrInvalidManifestObject());
  }
  return in.Members(first, "manifestChunk", [&](const std::string& key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    if (key == "hash") return in.Text(*v, c.hash);
    if (key == "sizeBytes") return in.Int(*v, c.sizeBytes);
    if (key == "offsetStart") return in.Int(*v, c.offsetStart);
    if (key == "offsetEnd") return in.Int(*v, c.offsetEnd);
    return in.Skip(*v);
  });
}

// Reads the record: the chunks, or nothing when "chunks" is absent or null.
Status readRecord(std::string_view payload, int64_t& fileSize, std::optional<std::vector<manifestChunk>>& chunks) {
  json::RecordReaderOptions options;
  options.tokens.limits.maxBytes = static_cast<size_t>(maximumManifestBytes);
  options.tokens.limits.maxDepth = kMaxManifestDepth;
  options.tokens.rejectDuplicateKeys = true;
  json::RecordReader in(payload, options);
  auto first = in.Next();
  if (!first) return Fail(first.error());
  if (first->kind != json::TokenKind::kBeginObject) return Fail(ErrInvalidManifestObject());
  QUILLOMAR_TRY(in.Members(*first, "manifest", [&](const std::string& key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    if (key == "fileSize") return in.Int(*v, fileSize);
    if (key != "chunks") return in.Skip(*v);
    if (v->kind == json::TokenKind::kNull) {
      chunks.reset();
      return Ok();
    }
    chunks.emplace();
    return in.Elements(*v, "[]manifestChunk", [&](size_t i) -> Status {
      if (static_cast<int64_t>(i) == maximumManifestChunks) return Fail(ErrInvalidManifestObject());
      auto item = in.Next();
      if (!item) return Fail(item.error());
      return readChunk(in, *item, chunks->emplace_back());
    });
  }));
  auto end = in.Next();
  if (!end || end->kind != json::TokenKind::kEnd) return Fail(ErrInvalidManifestObject());
  return Ok();
}

Status readPayload(std::string_view payload, int64_t& fileSize, std::optional<std::vector<manifestChunk>>& chunks) {
  if (!readRecord(payload, fileSize, chunks)) return Fail(ErrInvalidManifestObject());
  return Ok();
}

}  // namespace manifest_detail

Result<std::string> encodeManifestPayload(int64_t fileSize, std::span<const manifestChunk> chunks) {
  auto text = objects::canonicalJSON(manifest_detail::payloadRecord{fileSize, chunks});
  if (!text) return text;
  if (static_cast<int64_t>(text->size()) > maximumManifestBytes) return Fail(ErrManifestExceedsLimit());
  return text;
}

Result<sharedManifestPayload> decodeManifestPayload(std::string_view payload) {
  if (static_cast<int64_t>(payload.size()) > maximumManifestBytes) return Fail(ErrManifestExceedsLimit());
  int64_t fileSize = 0;
  std::optional<std::vector<manifestChunk>> chunks;
  QUILLOMAR_TRY(manifest_detail::readPayload(payload, fileSize, chunks));
  if (!chunks || fileSize < 0) return Fail(ErrInvalidManifestObject());
  int64_t end = 0;
  for (const manifestChunk& c : *chunks) {
    if (c.sizeBytes < 0 || c.offsetStart != end || c.offsetEnd < c.offsetStart ||
        c.sizeBytes != c.offsetEnd - c.offsetStart) {
      return Fail(ErrInvalidManifestChunkRange());
    }
    if (!objects::ValidObjectID(c.hash)) return Fail(ErrInvalidChunkReference());
    end = c.offsetEnd;
  }
  if (end != fileSize) return Fail(ErrManifestChunksDoNotCover());
  return sharedManifestPayload{fileSize, std::move(*chunks)};
}

Result<std::vector<objects::ObjectId>> manifestReferences(std::string_view payload) {
  auto m = decodeManifestPayload(payload);
  if (!m) return Fail(m.error());
  std::vector<objects::ObjectId> out;
  out.reserve(m->ChunkList.size());
  // Decoding has checked every hash to be 64 hexadecimal digits.
  for (const manifestChunk& c : m->ChunkList) out.push_back(objects::ObjectIdOfCheckedText(c.hash));
  return out;
}

std::string chunkStoragePath(std::string_view id) {
  std::string out = "objects/";
  if (id.size() < 3) {
    out.append(id);
    return out;
  }
  out.append(id.substr(0, 2));
  out.push_back('/');
  out.append(id);
  return out;
}

}  // namespace quillomar::chunking
