// Document data metadata: the record a saved file's metadata carries when document Parsers cover it (its status, the
// scope and Parser that apply with the digests of their definitions, and the object holding its Facts), its
// validation, and its encoding into and out of file metadata. Pure functions, safe on any thread.
//
// Metadata form: schema "quillomar.document-data.v1", data the record in canonical JSON, objects the distinct
// non-empty hashes of the record sorted by bytes. No metadata, or empty metadata, means "unassigned".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/VersionControlLib/filetree/metadata.h"
#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr std::string_view kDocumentDataSchema = "quillomar.document-data.v1";

// Hexadecimal digits here may be of either letter case.
struct DocumentDataRef {
  std::string Status;  // "ready", "unsupported_acknowledged", "not_applicable" or "unassigned"
  std::string ScopeID;
  std::string ScopeDefinitionHash;
  std::string ParserID;
  std::string ParserDefinitionHash;
  std::string FactObjectHash;
};
constexpr auto FieldsOf(RecordTag<DocumentDataRef>) {
  return FieldTable{Field("status", &DocumentDataRef::Status),
                    FieldOmitEmpty("scopeId", &DocumentDataRef::ScopeID),
                    FieldOmitEmpty("scopeDefinitionHash", &DocumentDataRef::ScopeDefinitionHash),
                    FieldOmitEmpty("parserId", &DocumentDataRef::ParserID),
                    FieldOmitEmpty("parserDefinitionHash", &DocumentDataRef::ParserDefinitionHash),
                    FieldOmitEmpty("factObjectHash", &DocumentDataRef::FactObjectHash)};
}

// "document data is required" for an absent record, then the rules of its status.
Status ValidateDocumentDataRef(const std::optional<DocumentDataRef>& ref);
// The file metadata record for a valid reference.
Result<filetree::FileMetadata> EncodeDocumentData(const DocumentDataRef& ref);
// The reference a file's metadata carries ("unassigned" for none); on failure no reference.
Result<DocumentDataRef> DecodeDocumentData(const std::optional<filetree::FileMetadata>& metadata);
// The distinct non-empty hashes of the reference, sorted by bytes.
std::vector<std::string> documentObjectReferences(const DocumentDataRef& ref);

QUILLOMAR_PORTABLE_RECORD_EXTERN(DocumentDataRef)

}  // namespace quillomar::portable
