// File metadata: the small optional record a saved file may carry (a schema name, a JSON payload kept as the exact
// text given, and the ids of the objects the payload refers to). Document data that Parsers extract for a file travels
// this way; it is stored with every file version, in directory tree entries and in portable file tree entries.
//
// Empty metadata (all three fields empty) and absent metadata mean the same everywhere: no metadata.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace quillomar::filetree {

// Bounds of a valid record.
inline constexpr size_t maxFileMetadataSchemaBytes = 128;
inline constexpr size_t maxFileMetadataPayloadBytes = 65536;
inline constexpr size_t maxFileMetadataObjects = 32;
// Deepest nesting of a payload. Every record that carries metadata nests it a few levels down (a directory tree puts
// it four levels deep), and the JSON reader stops at json::kMaxDepth levels; a payload accepted here must always be
// readable back inside those records.
inline constexpr size_t maxFileMetadataPayloadDepth = 900;

struct FileMetadata {
  std::string Schema;                // "schema", left out when empty
  std::string Data;                  // "data", left out when empty: raw JSON text, kept exactly as given
  std::vector<std::string> Objects;  // "objects", left out when empty: object ids the payload refers to

  bool Empty() const { return Schema.empty() && Data.empty() && Objects.empty(); }

  // Decodes one JSON value into the record and validates it; the record changes only on success. Members other
  // than "schema", "data" and "objects" are refused (a member matches its field exactly or, failing that, ignoring
  // ASCII letter case, as every record of the JSON module), null leaves a field empty, and the last of repeated
  // members wins. Failures: "decode file metadata: %w" (the JSON failure), "file metadata has trailing JSON", then
  // the messages of ValidateFileMetadata.
  Status UnmarshalJSON(std::string_view text);

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// Metadata that is absent or has all three fields empty.
inline bool emptyFileMetadata(const FileMetadata* m) { return m == nullptr || m->Empty(); }
inline bool emptyFileMetadata(const std::optional<FileMetadata>& m) { return !m || m->Empty(); }

// Validity, in this order: empty metadata is valid; "invalid file metadata schema" (the schema empty, above 128
// bytes, with leading or trailing Unicode white space, a control character U+0000-U+001F or U+007F-U+009F, or
// invalid UTF-8); "invalid file metadata payload" (the payload empty, above 65536 bytes, invalid UTF-8, not exactly
// one well-formed JSON value with optional white space around it, or nested deeper than maxFileMetadataPayloadDepth);
// "file metadata reference count exceeds limit" (more than 32 objects); "file metadata references must be valid,
// unique and sorted" (an object id that is not 64 hexadecimal digits of either case, or not strictly after the one
// before it in byte order).
Status ValidateFileMetadata(const FileMetadata* m);
inline Status ValidateFileMetadata(const std::optional<FileMetadata>& m) {
  return ValidateFileMetadata(m ? &*m : nullptr);
}

// Whether two records are the same metadata: both empty; or both non-empty with equal schemas, equal object lists and
// equal canonical JSON forms of their payloads (so white space and key order do not matter). A payload that has no
// canonical form makes them differ.
bool sameFileMetadata(const FileMetadata* a, const FileMetadata* b);
inline bool sameFileMetadata(const std::optional<FileMetadata>& a, const std::optional<FileMetadata>& b) {
  return sameFileMetadata(a ? &*a : nullptr, b ? &*b : nullptr);
}

// The canonical JSON text of a payload (members sorted, no white space), or the failure that prevents it: the payload
// is not one JSON value, or an object repeats a key.
Result<std::string> canonicalFileMetadataPayload(std::string_view data);

// Reads a value whose first token the caller has just taken from the reader into `out` as UnmarshalJSON does,
// without the trailing-data check and without validation: an object of the three members, or null (an empty
// record). For records that carry metadata; the payload is cut from the reader's input by offsets.
Status readFileMetadata(json::RecordReader& in, const json::Token& first, FileMetadata& out);

// {"schema", "data", "objects"}, each left out when empty, the payload written as the JSON value it holds (a payload
// that is not one JSON value fails the writer).
void ToJSON(json::Writer& w, const FileMetadata& m);

}  // namespace quillomar::filetree
