// The contract every portable record shares: the limits of a payload and the check that enforces them before
// anything is decoded, strict decoding, the identity and text rules, the content digest, and the summary that a
// definition validator returns.
//
// Payload limits (validatePayloadLimits), checked in this order, the first failure deciding:
//   size        1 to 16,777,216 bytes        "portable %s payload exceeds its size boundary"
//   encoding    valid UTF-8                  "JSON must be valid UTF-8"
//   tokens      at most 200,000              every { } [ ], key, string, number, true, false, null
//   strings     at most 1,048,576 bytes      after unescaping; keys count too
//   nesting     at most 64 open containers
//   keys        no key twice in one object   compared after unescaping, byte for byte
//   values      exactly one JSON value       "portable payload has trailing JSON"
// Failures after the size check read "portable <label> payload: <cause>".
//
// Everything here is a pure function of its arguments and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/base/sha256.h"
#include "core/json/json.h"

namespace quillomar::portable {

inline constexpr size_t kMaxPayloadBytes = 16777216;
inline constexpr size_t kMaxPayloadTokens = 200000;
inline constexpr size_t kMaxPayloadStringBytes = 1048576;
inline constexpr size_t kMaxPayloadDepth = 64;
inline constexpr size_t kMaxEntityIDBytes = 240;

// ---------------------------------------------------------------------------------------------------------------
// Payload limits and strict decoding
// ---------------------------------------------------------------------------------------------------------------

// The whole limit check; `label` names the payload in messages ("apps", "Item").
Status validatePayloadLimits(std::string_view label, std::string_view payload);
// The UTF-8, token, string, nesting and duplicate-key checks without the size check (and without the label).
Status scanJSONLimits(std::string_view payload);
// The duplicate-key walk over the first value and the check that nothing but white space follows it. Failures of
// the walk read "invalid JSON: <cause>".
Status rejectDuplicateObjectKeys(std::string_view payload);

namespace contract_detail {
// Reads the single value of a payload for DecodeStrict: repeated keys are allowed (the last one wins, in free-form
// values too), there is no size limit, and anything after the value, JSON or not, is "portable payload has trailing
// JSON". A reading failure reads "decode portable payload: <cause>".
Result<json::Value> readStrictValue(std::string_view payload);
Error decodeFailure(const Error& cause);
}  // namespace contract_detail

// Fills `target` from the payload: members no field declares are refused (maps and free-form values take any key),
// numbers in free-form positions keep their exact text, typed numbers must fit their type, null leaves a field as it
// is. Failures: "decode portable payload: %w", "portable payload has trailing JSON". The payload limits are a
// separate step.
template <class T>
Status DecodeStrict(std::string_view payload, T& target) {
  auto value = contract_detail::readStrictValue(payload);
  if (!value) return Fail(value.error());
  if (auto st = json::Decode(*value, target); !st) return Fail(contract_detail::decodeFailure(st.error()));
  return Ok();
}

// ---------------------------------------------------------------------------------------------------------------
// Identity and text rules
// ---------------------------------------------------------------------------------------------------------------

// A portable identity: not empty, no surrounding white space, at most 240 bytes, not "." or "..", no "/" or "\", no
// control character (U+0000-U+001F, U+007F-U+009F; an invalid byte is none). Unlike the ref-name rule of the commit
// history (commit::validEntityID), surrounding white space is refused rather than trimmed.
bool ValidEntityID(std::string_view id);
// Both valid and equal byte for byte, else "portable identity does not match ref %s" (the ref).
Status ValidateIdentity(std::string_view identity, std::string_view ref);
// At most maxBytes bytes, no control character but newline and tab, and when required not blank.
bool ValidText(std::string_view text, size_t maxBytes, bool required);
// ValidText of 128 bytes, required, no surrounding white space, no newline and no tab.
bool ValidExternalAssistantName(std::string_view name);
// Exactly 64 characters from 0-9 and a-f: an object identity or a content digest.
bool ValidDigest(std::string_view text);
// Exactly 64 hexadecimal digits of either letter case.
bool ValidHexDigest(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------------------------------------------

// The lower-case hexadecimal SHA-256 of the canonical JSON encoding (EncodeCanonical) of a value; an encoding
// failure is returned unchanged.
template <class T>
Result<std::string> DigestJSONValue(const T& value) {
  auto text = EncodeCanonical(value);
  if (!text) return Fail(text.error());
  return Sha256Hex(*text);
}

// ---------------------------------------------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------------------------------------------

struct SummaryDependency {
  std::string ID;
  std::string Kind;
};
constexpr auto FieldsOf(RecordTag<SummaryDependency>) {
  return FieldTable{Field("id", &SummaryDependency::ID), Field("kind", &SummaryDependency::Kind)};
}

struct SemanticRelation {
  std::string CapabilityID;
  std::string ModelID;
};
constexpr auto FieldsOf(RecordTag<SemanticRelation>) {
  return FieldTable{Field("capabilityId", &SemanticRelation::CapabilityID),
                    FieldOmitEmpty("modelId", &SemanticRelation::ModelID)};
}

// A file a document Scope acknowledges as an exception.
struct ParserException {
  std::string RelativePath;
  std::string SourceContentHash;
  std::string Reason;
  std::string AcknowledgedBy;
  std::string AcknowledgedAt;
};
constexpr auto FieldsOf(RecordTag<ParserException>) {
  return FieldTable{Field("relativePath", &ParserException::RelativePath),
                    Field("sourceContentHash", &ParserException::SourceContentHash),
                    Field("reason", &ParserException::Reason), Field("acknowledgedBy", &ParserException::AcknowledgedBy),
                    Field("acknowledgedAt", &ParserException::AcknowledgedAt)};
}

// The contract summary of one validated definition.
struct Summary {
  std::vector<std::string> CapabilityIDs;
  std::vector<SummaryDependency> Dependencies;
  std::string CapabilityID;
  std::string CapabilityKind;
  std::string CapabilityContentRef;
  std::vector<std::string> CapabilityObjectDependencies;
  bool ScopeSuspended = false;
  std::string Domain;
  std::string Identity;
  std::string Kind;
  bool Enabled = false;
  std::string PrimaryCapabilityID;
  std::vector<SemanticRelation> SemanticRelations;
  std::string SkillBundleTreeHash;
  std::string PinnedDomain;
  std::string PinnedID;
  std::string PinnedRevisionID;
  std::string ScopeRootPath;
  std::vector<ParserException> ScopeExceptions;
  std::string Name;
  std::string SQLNamespace;
};
constexpr auto FieldsOf(RecordTag<Summary>) {
  return FieldTable{FieldOmitEmpty("capabilityIds", &Summary::CapabilityIDs),
                    FieldOmitEmpty("dependencies", &Summary::Dependencies),
                    FieldOmitEmpty("capabilityId", &Summary::CapabilityID),
                    FieldOmitEmpty("capabilityKind", &Summary::CapabilityKind),
                    FieldOmitEmpty("capabilityContentRef", &Summary::CapabilityContentRef),
                    FieldOmitEmpty("capabilityObjectDependencies", &Summary::CapabilityObjectDependencies),
                    FieldOmitEmpty("scopeSuspended", &Summary::ScopeSuspended),
                    Field("domain", &Summary::Domain),
                    Field("identity", &Summary::Identity),
                    Field("kind", &Summary::Kind),
                    FieldOmitEmpty("enabled", &Summary::Enabled),
                    FieldOmitEmpty("primaryCapabilityId", &Summary::PrimaryCapabilityID),
                    FieldOmitEmpty("semanticRelations", &Summary::SemanticRelations),
                    FieldOmitEmpty("skillBundleTreeHash", &Summary::SkillBundleTreeHash),
                    FieldOmitEmpty("pinnedDomain", &Summary::PinnedDomain),
                    FieldOmitEmpty("pinnedId", &Summary::PinnedID),
                    FieldOmitEmpty("pinnedRevisionId", &Summary::PinnedRevisionID),
                    FieldOmitEmpty("scopeRootPath", &Summary::ScopeRootPath),
                    FieldOmitEmpty("scopeExceptions", &Summary::ScopeExceptions),
                    FieldOmitEmpty("name", &Summary::Name),
                    FieldOmitEmpty("sqlNamespace", &Summary::SQLNamespace)};
}

QUILLOMAR_PORTABLE_RECORD_EXTERN(SummaryDependency)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticRelation)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ParserException)
QUILLOMAR_PORTABLE_RECORD_EXTERN(Summary)

}  // namespace quillomar::portable
