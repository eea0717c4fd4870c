#include "core/VersionControlLib/chunking/manifest.h"

#include <optional>

#include "core/VersionControlLib/objects/canonicaljson.h"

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

// Reading is streamed through the tokenizer: a valid manifest of 100,000 chunks is about 15 MB of text, and a value
// tree of it would cost many times that. Nesting is capped far below the tokenizer's own limit.
constexpr size_t kMaxManifestDepth = 64;

tl::unexpected<Error> invalid() { return Fail(ErrInvalidManifestObject()); }

// Consumes the rest of a value whose first token was just read.
Status skipValue(json::Tokenizer& tok, const json::Token& first) {
  if (first.kind != json::TokenKind::kBeginObject && first.kind != json::TokenKind::kBeginArray) return Ok();
  const size_t outer = tok.Depth() - 1;
  while (tok.Depth() > outer) {
    if (!tok.Next()) return invalid();
  }
  return Ok();
}

// An integer member: null leaves the value as it is; anything but an integer in range is invalid.
Status readInt(json::Tokenizer& tok, int64_t& out) {
  auto t = tok.Next();
  if (!t) return invalid();
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kNumber) return invalid();
  auto n = json::ParseInt64(t->text);
  if (!n) return invalid();
  out = *n;
  return Ok();
}

Status readChunk(json::Tokenizer& tok, manifestChunk& c) {
  auto first = tok.Next();
  if (!first) return invalid();
  if (first->kind == json::TokenKind::kNull) return Ok();  // reads as a chunk with nothing set
  if (first->kind != json::TokenKind::kBeginObject) return invalid();
  for (;;) {
    auto key = tok.Next();
    if (!key) return invalid();
    if (key->kind == json::TokenKind::kEndObject) return Ok();
    const std::string_view k = key->text;
    if (k == "hash") {
      auto v = tok.Next();
      if (!v) return invalid();
      if (v->kind == json::TokenKind::kString) {
        c.hash.assign(v->text);
      } else if (v->kind != json::TokenKind::kNull) {
        return invalid();
      }
    } else if (k == "sizeBytes") {
      QUILLOMAR_TRY(readInt(tok, c.sizeBytes));
    } else if (k == "offsetStart") {
      QUILLOMAR_TRY(readInt(tok, c.offsetStart));
    } else if (k == "offsetEnd") {
      QUILLOMAR_TRY(readInt(tok, c.offsetEnd));
    } else {
      auto v = tok.Next();
      if (!v) return invalid();
      QUILLOMAR_TRY(skipValue(tok, *v));
    }
  }
}

// Reads the record: the chunks, or nothing when "chunks" is absent or null.
Status readPayload(std::string_view payload, int64_t& fileSize, std::optional<std::vector<manifestChunk>>& chunks) {
  json::TokenizerOptions options;
  options.limits.maxBytes = static_cast<size_t>(maximumManifestBytes);
  options.limits.maxDepth = kMaxManifestDepth;
  options.rejectDuplicateKeys = true;
  json::Tokenizer tok(payload, options);
  auto first = tok.Next();
  if (!first) return invalid();
  if (first->kind != json::TokenKind::kBeginObject) return invalid();
  for (;;) {
    auto key = tok.Next();
    if (!key) return invalid();
    if (key->kind == json::TokenKind::kEndObject) break;
    const std::string_view k = key->text;
    if (k == "fileSize") {
      QUILLOMAR_TRY(readInt(tok, fileSize));
    } else if (k == "chunks") {
      auto v = tok.Next();
      if (!v) return invalid();
      if (v->kind == json::TokenKind::kNull) {
        chunks.reset();
        continue;
      }
      if (v->kind != json::TokenKind::kBeginArray) return invalid();
      chunks.emplace();
      for (;;) {
        if (tok.PeekByte() == ']') {
          if (!tok.Next()) return invalid();
          break;
        }
        if (static_cast<int64_t>(chunks->size()) == maximumManifestChunks) return invalid();
        QUILLOMAR_TRY(readChunk(tok, chunks->emplace_back()));
      }
    } else {
      auto v = tok.Next();
      if (!v) return invalid();
      QUILLOMAR_TRY(skipValue(tok, *v));
    }
  }
  auto end = tok.Next();
  if (!end || end->kind != json::TokenKind::kEnd) return invalid();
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

Result<std::vector<std::string>> manifestReferences(std::string_view payload) {
  auto m = decodeManifestPayload(payload);
  if (!m) return Fail(m.error());
  std::vector<std::string> out;
  out.reserve(m->ChunkList.size());
  for (manifestChunk& c : m->ChunkList) {
    for (char& ch : c.hash) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    out.push_back(std::move(c.hash));
  }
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
