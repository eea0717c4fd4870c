#include "core/PortableContractLib/model/documentparser.h"

#include <array>
#include <set>
#include <utility>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/factschema.h"
#include "core/PortableContractLib/model/namepatterns.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace documentparser_impl {

constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kExtensionMIMETypes = {{
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".txt", "text/plain"},
    {".text", "text/plain"},
    {".log", "text/plain"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".zip", "application/zip"},
    {".epub", "application/epub+zip"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
}};

// Refuses nesting deeper than the portable limit before the strict reader builds a value tree from the blob: the
// strict reader alone would accept a thousand levels, and each level costs stack in every recursive walk that follows
// (encoding, comparing, schema compilation). Other faults are left to the strict reader, which words them.
Status RefuseDeepNesting(std::string_view payload) {
  json::TokenizerOptions options;
  options.limits.maxDepth = kMaxPayloadDepth;
  options.multipleValues = true;
  json::Tokenizer tokens(payload, options);
  for (;;) {
    auto t = tokens.Next();
    if (!t) {
      if (Is(t.error(), json::ErrDepthLimit())) {
        return Fail(contract_detail::decodeFailure(Error("JSON nesting exceeds portable limit")));
      }
      return Ok();
    }
    if (t->kind == json::TokenKind::kEnd) return Ok();
  }
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool ASCIIIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool ValidModulePath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  if (platform::CleanPath(path) != path) return false;
  if (!path.starts_with("src/") || !path.ends_with(".py")) return false;
  std::string_view rest = path.substr(4, path.size() - 4 - 3);
  for (;;) {
    const size_t slash = rest.find('/');
    if (!ASCIIIdentifier(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value TypeOnly(std::string_view type) { return json::Value::Object({{"type", Str(type)}}); }

json::Value ResultVariant(bool refusal) {
  json::Value statuses = json::Value::Array();
  if (refusal) {
    statuses.Append(Str("ambiguous"));
    statuses.Append(Str("unsupported"));
  } else {
    statuses.Append(Str("ready_for_review"));
  }
  json::Value facts = TypeOnly("object");
  if (refusal) facts.Add("maxProperties", json::Value::Int(0));
  json::Value boundingBox = TypeOnly("array");
  boundingBox.Add("items", TypeOnly("number"));
  json::Value item = TypeOnly("object");
  item.Add("additionalProperties", json::Value::Bool(false));
  item.Add("required", json::Value::Array({Str("factPath")}));
  item.Add("properties", json::Value::Object({{"factPath", TypeOnly("string")},
                                              {"page", TypeOnly("string")},
                                              {"sheet", TypeOnly("string")},
                                              {"cell", TypeOnly("string")},
                                              {"quote", TypeOnly("string")},
                                              {"boundingBox", std::move(boundingBox)}}));
  json::Value evidence = TypeOnly("array");
  if (refusal) evidence.Add("maxItems", json::Value::Int(0));
  evidence.Add("items", std::move(item));
  json::Value warnings = TypeOnly("array");
  warnings.Add("items", TypeOnly("string"));
  json::Value status = TypeOnly("string");
  status.Add("enum", std::move(statuses));

  json::Value variant = TypeOnly("object");
  variant.Add("additionalProperties", json::Value::Bool(false));
  variant.Add("required",
              json::Value::Array({Str("parserStatus"), Str("facts"), Str("evidence"), Str("warnings")}));
  variant.Add("properties", json::Value::Object({{"parserStatus", std::move(status)},
                                                 {"facts", std::move(facts)},
                                                 {"evidence", std::move(evidence)},
                                                 {"warnings", std::move(warnings)}}));
  return variant;
}

bool IsFalse(const json::Value* v) { return v != nullptr && v->IsBool() && !v->AsBool(); }
bool TypeIsObject(const json::Value& schema) {
  const json::Value* type = schema.Find("type");
  return type != nullptr && type->IsString() && type->Text() == "object";
}

bool ValidLLMPolicy(const std::optional<definitioncore::LLMExecutionPolicy>& policy) {
  if (!policy || !definitioncore::ValidateLLMExecutionPolicyLimits(policy)) return false;
  const json::Value& schema = policy->ResponseSchema;
  return schema.IsObject() && TypeIsObject(schema) && ValidateJSONValue(schema, 0) &&
         jsonschema::resolveJSONSchema(schema).has_value();
}

// Every entry non-empty, already lower case, free of space and "\", not seen before (in either list), and of the
// list's own shape.
bool ValidInputType(const std::string& entry, bool extension, std::set<std::string>& seen) {
  if (entry.empty() || unicode::ToLower(entry) != entry) return false;
  if (entry.find_first_of(" \\") != std::string::npos) return false;
  if (extension) {
    if (entry.front() != '.' || entry.find('/') != std::string::npos) return false;
  } else if (entry.find('/') == std::string::npos) {
    return false;
  }
  return seen.insert(entry).second;
}

}  // namespace documentparser_impl

json::Value DocumentParserResultSchema() {
  using namespace documentparser_impl;
  return json::Value::Object({{"oneOf", json::Value::Array({ResultVariant(false), ResultVariant(true)})}});
}

std::string_view DocumentParserMIMEType(std::string_view extension) {
  if (extension.empty()) return {};
  for (const auto& [ext, mime] : documentparser_impl::kExtensionMIMETypes) {
    if (ext == extension) return mime;
  }
  return {};
}

Status ValidateDocumentParserPythonSourceBundle(std::string_view pythonCode,
                                                const std::map<std::string, std::string>& pythonFiles) {
  using namespace documentparser_impl;
  size_t total = pythonCode.size();
  for (const auto& [path, source] : pythonFiles) {
    const bool mayBeBlank = BaseName(path) == "__init__.py";
    if (!ValidModulePath(path) || !ValidText(source, kMaxParserSourceBundleBytes, !mayBeBlank)) {
      return Failf("portable document Parser Python module is invalid: %s", path);
    }
    total += path.size() + source.size();
    if (total > kMaxParserSourceBundleBytes) {
      return Fail(Error("portable document Parser Python source bundle is too large"));
    }
  }
  return Ok();
}

Result<Summary> ValidateParserExtraction(std::string_view expectedParserID, const ParserExtractionVersion& version) {
  using namespace documentparser_impl;
  const definitioncore::DefinitionCore& d = version.Definition;
  QUILLOMAR_TRY(ValidateIdentity(version.ParserID, expectedParserID));
  if (version.FormatVersion != 1 || version.RuntimeVersion != 1 || !ValidText(version.SchemaVersion, 128, true)) {
    return Fail(Error("portable document Parser identity is invalid"));
  }
  if ((d.Kind != "python" && d.Kind != "llm") || Blank(d.PythonCode) || Blank(d.Prompt) ||
      !d.PythonFunctions.empty() || d.CapabilityPolicy != "read_only" || d.Policy.InteractionMode != "structured" ||
      d.Policy.Filesystem != "read_only" || d.Policy.Approval != "none") {
    return Fail(Error("portable document Parser runtime is invalid"));
  }
  if (d.TimeoutSeconds < 1 || d.TimeoutSeconds > kMaxParserTimeoutSeconds) {
    return Failf("document Parser runtime.timeoutSeconds must be between %d and %d (got %d)", 1,
                 kMaxParserTimeoutSeconds, d.TimeoutSeconds);
  }
  QUILLOMAR_TRY(ValidateDocumentParserPythonSourceBundle(d.PythonCode, d.PythonFiles));
  if (d.Kind == "python" && d.LLMPolicy) {
    return Fail(Error("portable Python document Parser cannot declare an LLM policy"));
  }
  if (d.Kind == "llm" && !ValidLLMPolicy(d.LLMPolicy)) {
    return Fail(Error("portable document Parser LLM policy is invalid"));
  }
  const json::Value& facts = version.FactSchema;
  if (!facts.IsObject() || !ValidateJSONValue(facts, 0) || !TypeIsObject(facts) ||
      !IsFalse(facts.Find("additionalProperties")) || !jsonschema::resolveJSONSchema(facts)) {
    return Fail(Error("portable document Parser Fact schema is invalid"));
  }
  if (auto st = ValidateClosedParserSchema(facts); !st) {
    return Failf("portable document Parser Fact schema is invalid: %w", st.error());
  }
  auto given = EncodeCanonical(d.ResultSchema);
  auto fixed = EncodeCanonical(DocumentParserResultSchema());
  if (!given || !fixed || *given != *fixed) {
    return Fail(Error("portable document Parser result schema is invalid"));
  }
  const ParserInputPolicy& input = version.InputPolicy;
  const std::vector<std::string> none;
  const std::vector<std::string>& extensions = input.Extensions ? *input.Extensions : none;
  const std::vector<std::string>& mimeTypes = input.MIMETypes ? *input.MIMETypes : none;
  if (extensions.empty() || extensions.size() > kMaxParserInputTypes || mimeTypes.size() > kMaxParserInputTypes) {
    return Fail(Error("portable document Parser input policy is invalid"));
  }
  std::set<std::string> seen;
  for (const std::string& ext : extensions) {
    if (!ValidInputType(ext, true, seen)) return Fail(Error("portable document Parser extension is invalid"));
  }
  for (const std::string& mime : mimeTypes) {
    if (!ValidInputType(mime, false, seen)) return Fail(Error("portable document Parser MIME type is invalid"));
  }
  QUILLOMAR_TRY(ValidateParserNamePatterns(input.NamePatterns));
  Summary summary;
  summary.Domain = "document-parsers";
  summary.Identity = version.ParserID;
  summary.Kind = "definition";
  summary.Enabled = true;
  return summary;
}

Result<ParserExtractionVersion> DecodeParserExtraction(std::string_view payload, std::string_view expectedParserID) {
  QUILLOMAR_TRY(documentparser_impl::RefuseDeepNesting(payload));
  ParserExtractionVersion decoded;
  QUILLOMAR_TRY(DecodeStrict(payload, decoded));
  // The record is checked as it reads back from its own encoding, so what is validated is exactly what a later
  // writer of this record would store.
  auto encoded = json::Marshal(decoded);
  if (!encoded) return Fail(encoded.error());
  ParserExtractionVersion reread;
  QUILLOMAR_TRY(DecodeStrict(*encoded, reread));
  QUILLOMAR_TRY(ValidateParserExtraction(expectedParserID, reread));
  return decoded;
}

Result<Summary> validateDocumentParser(std::string_view payload, std::string_view refIdentity) {
  DocumentParserResource r;
  QUILLOMAR_TRY(DecodeStrict(payload, r));
  QUILLOMAR_TRY(ValidateIdentity(r.ID, refIdentity));
  const bool archived = !r.ArchivedAt.empty();
  if ((archived && r.ArchiveOperationID.empty()) ||
      (!r.ArchiveOperationID.empty() && !ValidEntityID(r.ArchiveOperationID)) || r.FormatVersion != 1 ||
      !ValidText(r.Title, 4096, true) || !ValidText(r.Description, 1048576, false) ||
      !ValidDigest(r.CurrentExtractionVersion) || (archived && !ValidTime(r.ArchivedAt, true)) ||
      r.ArchivedInstallationIDs.size() > kMaxArchivedInstallations ||
      (!r.LifecycleRequestDigest.empty() && !ValidDigest(r.LifecycleRequestDigest))) {
    return Fail(Error("invalid Parser resource"));
  }
  std::set<std::string_view> installations;
  for (const std::string& id : r.ArchivedInstallationIDs) {
    if (!ValidEntityID(id) || !installations.insert(id).second) {
      return Fail(Error("invalid Parser archive installation"));
    }
  }
  Summary summary;
  summary.Domain = "document-parsers";
  summary.Identity = r.ID;
  summary.Kind = "definition";
  summary.Name = r.Title;
  summary.Enabled = !archived;
  summary.PinnedDomain = "document-parsers";
  summary.PinnedID = r.ID;
  summary.PinnedRevisionID = r.CurrentExtractionVersion;
  return summary;
}

bool DocumentParserAcceptsPath(const ParserInputPolicy& policy, std::string_view scopeRoot, std::string_view filePath) {
  std::string file(filePath);
  for (char& c : file) {
    if (c == '\\') c = '/';
  }
  const std::string_view trimmed = TrimSpace(file);
  const std::string_view name = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;  // no extension: never a document type
  const std::string extension = unicode::ToLower(name.substr(dot));
  bool accepted = false;
  if (policy.Extensions) {
    for (const std::string& e : *policy.Extensions) accepted = accepted || e == extension;
  }
  if (!accepted && policy.MIMETypes) {
    const std::string_view mime = DocumentParserMIMEType(extension);
    for (const std::string& m : *policy.MIMETypes) {
      accepted = accepted || (!mime.empty() && unicode::ToLower(TrimSpace(m)) == mime);
    }
  }
  if (!accepted) return false;
  auto matched = parserNamePatternsMatch(policy.NamePatterns, scopeRoot, filePath);
  return matched && *matched;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ParserInputPolicy)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ParserExtractionVersion)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DocumentParserResource)

}  // namespace quillomar::portable
