// Fact Artifacts: what a document Parser produced for one version of one document (the Facts, the evidence tying each
// Fact to a place in the source, and warnings), with the rule that every Fact leaf is covered by evidence.
//
// Evidence paths are JSON Pointers (RFC 6901) into the Facts that begin with "/" and have a non-empty first token;
// "~0" is "~" and "~1" is "/" inside a token. A leaf (text, number or boolean) is covered when the canonical form of
// its path, or of one of its ancestors down to its top-level Fact, is the canonical form of some evidence path;
// coverage compares canonical text, so "/lines/01" resolves but covers nothing of "/lines/1".
//
// The evidence failure is structured: FactEvidenceValidationError lists up to 4096 problems in the order found and
// counts the rest, and a missing-evidence problem names the uncovered leaf and its top-level Fact. It survives
// wrapping (read it with As<FactEvidenceValidationError>). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

inline constexpr size_t kMaxFactEvidence = 4096;
inline constexpr size_t kMaxFactWarnings = 256;
inline constexpr size_t kMaxFactEvidenceProblems = 4096;

struct FactEvidence {
  std::string FactPath;
  std::string Page;
  std::string Sheet;
  std::string Cell;
  std::string Quote;
  std::vector<double> BoundingBox;  // empty, or x, y, width, height within 0..1
};
constexpr auto FieldsOf(RecordTag<FactEvidence>) {
  return FieldTable{Field("factPath", &FactEvidence::FactPath), FieldOmitEmpty("page", &FactEvidence::Page),
                    FieldOmitEmpty("sheet", &FactEvidence::Sheet), FieldOmitEmpty("cell", &FactEvidence::Cell),
                    FieldOmitEmpty("quote", &FactEvidence::Quote),
                    FieldOmitEmpty("boundingBox", &FactEvidence::BoundingBox)};
}

struct FactArtifact {
  int64_t FormatVersion = 0;
  std::string ParserID;
  std::string ParserDefinitionHash;
  std::string SchemaVersion;
  std::string SourceContentHash;
  std::string Status;  // "valid", "failed", "ambiguous" or "unsupported"
  json::Value Facts;   // a JSON object; null when absent
  std::vector<FactEvidence> Evidence;
  std::vector<std::string> Warnings;
};
constexpr auto FieldsOf(RecordTag<FactArtifact>) {
  return FieldTable{Field("formatVersion", &FactArtifact::FormatVersion),
                    Field("parserId", &FactArtifact::ParserID),
                    Field("parserDefinitionHash", &FactArtifact::ParserDefinitionHash),
                    Field("schemaVersion", &FactArtifact::SchemaVersion),
                    Field("sourceContentHash", &FactArtifact::SourceContentHash),
                    Field("status", &FactArtifact::Status),
                    Field("facts", &FactArtifact::Facts),
                    Field("evidence", &FactArtifact::Evidence),
                    Field("warnings", &FactArtifact::Warnings)};
}

// A Fact leaf without evidence: "fact %q has no source evidence" with FactPath.
struct MissingFactEvidenceError {
  std::string FactPath;      // canonical path of the uncovered leaf
  std::string RootFactPath;  // canonical path of its top-level Fact
  std::string Message() const;
};

// One problem of the evidence: a message, or a missing-evidence problem (whose message is its Message()).
struct FactEvidenceProblem {
  std::string Message;
  std::optional<MissingFactEvidenceError> Missing;
};

struct FactEvidenceValidationError : ErrorDetail {
  std::vector<FactEvidenceProblem> Problems;  // at most 4096, in the order found
  int64_t Omitted = 0;                        // problems found beyond those listed
  // The problems' messages joined with "; ", then "%d additional Fact evidence problems omitted" when any were
  // omitted; "invalid Fact evidence" when there are none.
  std::string Message() const;
};

// The canonical text of a token list: "/" and the tokens joined by "/", each with "~" written "~0" and "/" "~1".
std::string canonicalFactEvidencePath(const std::vector<std::string>& tokens);
// The tokens of an evidence path: "evidence factPath %q must be a JSON Pointer beginning with /", "evidence factPath
// %q does not identify a fact", "evidence factPath %q contains an invalid JSON Pointer escape".
Result<std::vector<std::string>> decodeFactEvidencePath(std::string_view path);

// Success, or a failure carrying a FactEvidenceValidationError.
Status ValidateFactEvidence(const json::Value& facts, const std::vector<FactEvidence>& evidence);

// The first broken rule: "invalid Fact Artifact identity", "Fact Artifact exceeds limits", "failed Fact Artifact must
// contain only failure warnings", "invalid Fact Artifact facts: %w", "invalid Fact Artifact evidence[%d].<field>",
// "Fact Artifact evidence[%d] has no source anchor", "invalid Fact Artifact warning", "invalid Fact Artifact
// evidence: %w".
Status ValidateFactArtifact(const FactArtifact& artifact);

// ValidateFactArtifact, then a "valid" artifact of this Parser and schema version ("Fact Artifact does not match its
// Parser") whose Facts satisfy the Fact schema ("Fact Artifact does not match its schema: %w").
Status ValidateReadyFact(const ParserExtractionVersion& parser, const FactArtifact& artifact);

QUILLOMAR_PORTABLE_RECORD_EXTERN(FactEvidence)
QUILLOMAR_PORTABLE_RECORD_EXTERN(FactArtifact)

}  // namespace quillomar::portable
