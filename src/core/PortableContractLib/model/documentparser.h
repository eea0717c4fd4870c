// Document Parser definition records (definition domain "document-parsers"): the Parser resource, the head record with
// title, archive state and the object identity of the current extraction version, and the extraction version itself,
// what the Parser runs (its runnable definition, Fact schema, schema version and input policy), stored as a blob.
//
// Every Parser run answers with DocumentParserResultSchema, a fixed schema of two variants: the ready answer (parser
// status "ready_for_review") and the refusal ("ambiguous" or "unsupported", with no Facts and no evidence). A stored
// definition must carry exactly that schema, compared by canonical encoding, so even 0.0 for 0 is a different schema.
//
// Extraction blobs arrive from peers and are decoded with repeated keys allowed (the last wins) but never nested
// deeper than the portable limit of 64 levels. Pure functions, safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DefinitionCoreLib/definitioncore.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

inline constexpr int64_t kMaxParserTimeoutSeconds = 7200;
inline constexpr size_t kMaxParserSourceBundleBytes = 1048576;
inline constexpr size_t kMaxParserInputTypes = 128;
inline constexpr size_t kMaxArchivedInstallations = 10000;

struct ParserInputPolicy {
  std::optional<std::vector<std::string>> Extensions;
  std::optional<std::vector<std::string>> MIMETypes;
  std::vector<std::string> NamePatterns;
};
constexpr auto FieldsOf(RecordTag<ParserInputPolicy>) {
  return FieldTable{Field("extensions", &ParserInputPolicy::Extensions),
                    Field("mimeTypes", &ParserInputPolicy::MIMETypes),
                    FieldOmitEmpty("namePatterns", &ParserInputPolicy::NamePatterns)};
}

struct ParserExtractionVersion {
  int64_t FormatVersion = 0;
  int64_t RuntimeVersion = 0;
  std::string ParserID;
  definitioncore::DefinitionCore Definition;
  json::Value FactSchema;  // a JSON object; null when absent
  std::string SchemaVersion;
  ParserInputPolicy InputPolicy;
};
constexpr auto FieldsOf(RecordTag<ParserExtractionVersion>) {
  return FieldTable{Field("formatVersion", &ParserExtractionVersion::FormatVersion),
                    Field("runtimeVersion", &ParserExtractionVersion::RuntimeVersion),
                    Field("parserId", &ParserExtractionVersion::ParserID),
                    Field("definition", &ParserExtractionVersion::Definition),
                    Field("factSchema", &ParserExtractionVersion::FactSchema),
                    Field("schemaVersion", &ParserExtractionVersion::SchemaVersion),
                    Field("inputPolicy", &ParserExtractionVersion::InputPolicy)};
}

struct DocumentParserResource {
  std::string ArchiveOperationID;
  int64_t FormatVersion = 0;
  std::string ID;
  std::string Title;
  std::string Description;
  std::string CurrentExtractionVersion;
  std::string ArchivedAt;
  std::vector<std::string> ArchivedInstallationIDs;
  std::string LifecycleRequestDigest;
};
constexpr auto FieldsOf(RecordTag<DocumentParserResource>) {
  return FieldTable{FieldOmitEmpty("archiveOperationId", &DocumentParserResource::ArchiveOperationID),
                    Field("formatVersion", &DocumentParserResource::FormatVersion),
                    Field("id", &DocumentParserResource::ID),
                    Field("title", &DocumentParserResource::Title),
                    FieldOmitEmpty("description", &DocumentParserResource::Description),
                    Field("currentExtractionVersion", &DocumentParserResource::CurrentExtractionVersion),
                    FieldOmitEmpty("archivedAt", &DocumentParserResource::ArchivedAt),
                    FieldOmitEmpty("archivedInstallationIds", &DocumentParserResource::ArchivedInstallationIDs),
                    FieldOmitEmpty("lifecycleRequestDigest", &DocumentParserResource::LifecycleRequestDigest)};
}

// Decodes a stored extraction-version blob: nesting beyond 64 levels is refused ("decode portable payload: JSON
// nesting exceeds portable limit"), then strict decoding, a round trip through the encoding, and
// ValidateParserExtraction. No size limit applies and repeated keys are allowed.
Result<ParserExtractionVersion> DecodeParserExtraction(std::string_view payload, std::string_view expectedParserID);

// The first broken rule of an extraction version, in the order: identity, format ("portable document Parser identity
// is invalid"), runtime, timeout, Python sources, LLM policy, Fact schema, result schema, input policy, name patterns.
Result<Summary> ValidateParserExtraction(std::string_view expectedParserID, const ParserExtractionVersion& version);

// The validator of the domain "document-parsers" (the resource record).
Result<Summary> validateDocumentParser(std::string_view payload, std::string_view refIdentity);

// pythonCode plus the module table: modules under "src/" with ASCII identifier elements, each source valid text
// (blank only for "__init__.py"), at most 1 MiB in all counting code, module paths and sources.
Status ValidateDocumentParserPythonSourceBundle(std::string_view pythonCode,
                                                const std::map<std::string, std::string>& pythonFiles);

// The result schema every Parser run must satisfy, built fresh.
json::Value DocumentParserResultSchema();

// Whether the Parser accepts the file (Doveza-relative) in a Scope at the root: by extension, or by the MIME type of
// the extension, then by the name patterns. A file without an extension is never accepted.
bool DocumentParserAcceptsPath(const ParserInputPolicy& policy, std::string_view scopeRoot, std::string_view filePath);

// The MIME type of a lower-case extension (".pdf"), or empty.
std::string_view DocumentParserMIMEType(std::string_view extension);

QUILLOMAR_PORTABLE_RECORD_EXTERN(ParserInputPolicy)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ParserExtractionVersion)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DocumentParserResource)

}  // namespace quillomar::portable
