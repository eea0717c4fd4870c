#include "core/VersionControlLib/filetree/metadata.h"

#include <utility>

#include "core/base/hex.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar::filetree {

namespace metadata_detail {

bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool ValidSchema(std::string_view s) {
  if (s.empty() || s.size() > maxFileMetadataSchemaBytes) return false;
  if (!ValidUTF8(s)) return false;
  if (TrimSpace(s).size() != s.size()) return false;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (IsControlRune(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

json::TokenizerOptions PayloadTokenizerOptions() {
  json::TokenizerOptions o;
  o.limits.maxDepth = maxFileMetadataPayloadDepth;
  return o;
}

// Exactly one well-formed JSON value with optional white space around it. Only the tokens are read: no value is
// built.
bool WellFormedPayload(std::string_view data) {
  json::Tokenizer tok(data, PayloadTokenizerOptions());
  for (;;) {
    auto t = tok.Next();
    if (!t) return false;
    if (t->kind == json::TokenKind::kEnd) return true;
  }
}

bool ValidPayload(std::string_view data) {
  if (data.empty() || data.size() > maxFileMetadataPayloadBytes) return false;
  if (!ValidUTF8(data)) return false;
  return WellFormedPayload(data);
}

bool ValidObjectID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

Error TypeError(json::TokenKind got, std::string_view what) {
  std::string_view kind = json::TokenKindName(got);
  if (got == json::TokenKind::kBeginObject) kind = "object";
  if (got == json::TokenKind::kBeginArray) kind = "array";
  if (got == json::TokenKind::kTrue || got == json::TokenKind::kFalse) kind = "bool";
  return Error::Wrap(Format("cannot decode %s into %s", kind, what), {json::ErrType()});
}

Error AtKey(std::string_view key, const Error& err) { return Error::Wrap(Format("%s: %s", key, err.Message()), {err}); }

enum class Field { kNone, kSchema, kData, kObjects };

Field MatchField(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"schema", Field::kSchema}, {"data", Field::kData}, {"objects", Field::kObjects}};
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (unicode::EqualFold(key, name)) return f;
  }
  return Field::kNone;
}

// Consumes the rest of a value whose first token has been read.
Status SkipRest(json::Tokenizer& tok, const json::Token& first) {
  if (first.kind != json::TokenKind::kBeginObject && first.kind != json::TokenKind::kBeginArray) return Ok();
  const size_t depth = tok.Depth() - 1;
  while (tok.Depth() > depth) {
    auto t = tok.Next();
    if (!t) return Fail(t.error());
  }
  return Ok();
}

Status ReadObjects(json::Tokenizer& tok, const json::Token& first, std::vector<std::string>& out) {
  if (first.kind == json::TokenKind::kNull) {
    out.clear();
    return Ok();
  }
  if (first.kind != json::TokenKind::kBeginArray) return Fail(TypeError(first.kind, "[]string"));
  out.clear();
  for (size_t i = 0;; ++i) {
    auto t = tok.Next();
    if (!t) return Fail(t.error());
    if (t->kind == json::TokenKind::kEndArray) return Ok();
    if (t->kind == json::TokenKind::kNull) {
      out.emplace_back();
    } else if (t->kind == json::TokenKind::kString) {
      out.emplace_back(t->text);
    } else {
      return Fail(Error::Wrap(Format("[%d]: %s", i, TypeError(t->kind, "string").Message()), {json::ErrType()}));
    }
    // A list far beyond the limit is refused by validation whatever its length; keeping it would only cost memory
    // (one entry more than allowed is enough for the count check).
    if (out.size() > maxFileMetadataObjects + 1) out.pop_back();
  }
}

}  // namespace metadata_detail

Status readFileMetadata(json::Tokenizer& tok, const json::Token& first, FileMetadata& out) {
  using namespace metadata_detail;
  if (first.kind == json::TokenKind::kNull) {
    out = FileMetadata{};
    return Ok();
  }
  if (first.kind != json::TokenKind::kBeginObject) return Fail(TypeError(first.kind, "FileMetadata"));
  FileMetadata m;
  for (;;) {
    auto k = tok.Next();
    if (!k) return Fail(k.error());
    if (k->kind == json::TokenKind::kEndObject) break;
    const std::string key(k->text);
    const Field field = MatchField(key);
    if (field == Field::kNone) return Fail(Error::Wrap(Format("unknown field %q", key), {json::ErrUnknownField()}));
    auto v = tok.Next();
    if (!v) return Fail(v.error());
    switch (field) {
      case Field::kSchema:
        if (v->kind == json::TokenKind::kString) {
          m.Schema = std::string(v->text);
        } else if (v->kind != json::TokenKind::kNull) {
          return Fail(AtKey(key, TypeError(v->kind, "string")));
        }
        break;
      case Field::kData: {
        // The payload is kept as the exact text of the value, whatever it is (null included).
        const size_t start = v->offset;
        QUILLOMAR_TRY(SkipRest(tok, *v));
        m.Data = std::string(tok.Input().substr(start, tok.Offset() - start));
        break;
      }
      case Field::kObjects:
        if (auto st = ReadObjects(tok, *v, m.Objects); !st) return Fail(AtKey(key, st.error()));
        break;
      case Field::kNone:
        break;
    }
  }
  out = std::move(m);
  return Ok();
}

Status FileMetadata::UnmarshalJSON(std::string_view text) {
  json::TokenizerOptions o;  // nesting stops at json::kMaxDepth
  json::Tokenizer tok(text, o);
  FileMetadata m;
  auto first = tok.Next();
  if (!first) return Failf("decode file metadata: %w", first.error());
  if (auto st = readFileMetadata(tok, *first, m); !st) return Failf("decode file metadata: %w", st.error());
  if (tok.PeekByte() != -1) return Failf("file metadata has trailing JSON");
  QUILLOMAR_TRY(ValidateFileMetadata(&m));
  *this = std::move(m);
  return Ok();
}

Status ValidateFileMetadata(const FileMetadata* m) {
  using namespace metadata_detail;
  if (emptyFileMetadata(m)) return Ok();
  if (!ValidSchema(m->Schema)) return Failf("invalid file metadata schema");
  if (!ValidPayload(m->Data)) return Failf("invalid file metadata payload");
  if (m->Objects.size() > maxFileMetadataObjects) return Failf("file metadata reference count exceeds limit");
  for (size_t i = 0; i < m->Objects.size(); ++i) {
    if (!ValidObjectID(m->Objects[i]) || (i > 0 && !(m->Objects[i - 1] < m->Objects[i]))) {
      return Failf("file metadata references must be valid, unique and sorted");
    }
  }
  return Ok();
}

Result<std::string> canonicalFileMetadataPayload(std::string_view data) {
  json::ParseOptions o;
  o.allowDuplicateKeys = true;  // refused below with the canonical writer's own message
  auto v = json::Parse(data, o);
  if (!v) return Fail(v.error());
  return objects::canonicalJSON(*v);
}

bool sameFileMetadata(const FileMetadata* a, const FileMetadata* b) {
  const bool ea = emptyFileMetadata(a);
  const bool eb = emptyFileMetadata(b);
  if (ea || eb) return ea && eb;
  if (a->Schema != b->Schema || a->Objects != b->Objects) return false;
  if (a->Data == b->Data) {
    // Equal texts are equal payloads only when they have a canonical form at all.
    return canonicalFileMetadataPayload(a->Data).has_value();
  }
  auto ca = canonicalFileMetadataPayload(a->Data);
  if (!ca) return false;
  auto cb = canonicalFileMetadataPayload(b->Data);
  return cb && *ca == *cb;
}

void ToJSON(json::Writer& w, const FileMetadata& m) {
  w.BeginObject();
  w.FieldOmitEmpty("schema", m.Schema);
  if (!m.Data.empty()) {
    json::ParseOptions o;
    o.allowDuplicateKeys = true;
    auto v = json::Parse(m.Data, o);
    if (!v) {
      w.Fail(Errorf("file metadata payload: %w", v.error()));
      return;
    }
    w.Field("data", *v);
  }
  w.FieldOmitEmpty("objects", m.Objects);
  w.EndObject();
}

}  // namespace quillomar::filetree
