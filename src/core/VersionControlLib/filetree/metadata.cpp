#include "core/VersionControlLib/filetree/metadata.h"

#include <utility>

#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/utf8.h"

namespace quillomar::filetree {

namespace metadata_detail {

bool ValidSchema(std::string_view s) {
  if (s.empty() || s.size() > maxFileMetadataSchemaBytes) return false;
  if (!ValidUTF8(s)) return false;
  if (TrimSpace(s).size() != s.size()) return false;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (IsControl(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

json::TokenizerOptions PayloadTokenizerOptions() {
  json::TokenizerOptions o;
  o.limits.maxDepth = maxFileMetadataPayloadDepth;
  return o;
}

bool ValidPayload(std::string_view data) {
  if (data.empty() || data.size() > maxFileMetadataPayloadBytes) return false;
  if (!ValidUTF8(data)) return false;
  // Exactly one well-formed JSON value with optional white space around it; only the tokens are read.
  return static_cast<bool>(json::Validate(data, PayloadTokenizerOptions()));
}

// "<key>: <message>", keeping the failure as the cause.
Error AtKey(std::string_view key, const Error& err) { return Errorf("%s: %w", key, err); }

constexpr std::string_view kFieldNames[] = {"schema", "data", "objects"};

Status ReadObjects(json::RecordReader& in, const json::Token& first, std::vector<std::string>& out) {
  out.clear();
  return in.Elements(first, "[]string", [&](size_t i) -> Status {
    auto t = in.Next();
    if (!t) return Fail(t.error());
    if (t->kind == json::TokenKind::kNull) {
      out.emplace_back();
    } else if (t->kind == json::TokenKind::kString) {
      out.emplace_back(t->text);
    } else {
      return Fail(Error::Wrap(Format("[%d]: %s", i, json::KindError(t->kind, "string").Message()), {json::ErrType()}));
    }
    // A list far beyond the limit is refused by validation whatever its length; keeping it would only cost memory
    // (one entry more than allowed is enough for the count check).
    if (out.size() > maxFileMetadataObjects + 1) out.pop_back();
    return Ok();
  });
}

}  // namespace metadata_detail

Status readFileMetadata(json::RecordReader& in, const json::Token& first, FileMetadata& out) {
  using namespace metadata_detail;
  if (first.kind == json::TokenKind::kNull) {
    out = FileMetadata{};
    return Ok();
  }
  FileMetadata m;
  QUILLOMAR_TRY(in.Members(first, "FileMetadata", [&](const std::string& key) -> Status {
    const int field = json::MatchField(key, kFieldNames);
    if (field < 0) return Fail(json::UnknownFieldError(key));
    auto v = in.Next();
    if (!v) return Fail(v.error());
    switch (field) {
      case 0:
        if (auto st = in.Text(*v, m.Schema); !st) return Fail(AtKey(key, st.error()));
        return Ok();
      case 1: {
        // The payload is kept as the exact text of the value, whatever it is (null included).
        auto raw = in.Raw(*v);
        if (!raw) return Fail(raw.error());
        m.Data = std::string(*raw);
        return Ok();
      }
      default:
        if (auto st = ReadObjects(in, *v, m.Objects); !st) return Fail(AtKey(key, st.error()));
        return Ok();
    }
  }));
  out = std::move(m);
  return Ok();
}

Status FileMetadata::UnmarshalJSON(std::string_view text) {
  json::RecordReader in(text);  // nesting stops at json::kMaxDepth
  FileMetadata m;
  auto first = in.Next();
  if (!first) return Failf("decode file metadata: %w", first.error());
  if (auto st = readFileMetadata(in, *first, m); !st) return Failf("decode file metadata: %w", st.error());
  if (!in.AtEnd()) return Failf("file metadata has trailing JSON");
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
    if (!objects::ValidObjectID(m->Objects[i]) || (i > 0 && !(m->Objects[i - 1] < m->Objects[i]))) {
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
