// Value checks that the whole portable model shares: free JSON values within the portable bounds, the digest of a
// value, portable times, Doveza-relative paths and file scopes, exact number ranges, SQL identifiers, MCP contracts
// and Skill runtime baselines. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/scalarparams.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/base/sha256.h"
#include "core/json/json.h"

namespace quillomar::portable {

// ---------------------------------------------------------------------------------------------------------------
// JSON values, digests and times
// ---------------------------------------------------------------------------------------------------------------

// Whether a free JSON value keeps within the portable bounds, `depth` being its own nesting level (0 or 1 for an
// outermost value): "JSON nesting exceeds portable limit" (above 64), "JSON object exceeds portable limit" (more than
// 10000 members), "JSON key exceeds portable limit" (a key above 1024 bytes), "JSON string exceeds portable limit"
// (above 1048576 bytes), "JSON array exceeds portable limit" (more than 10000 elements).
Status ValidateJSONValue(const json::Value& value, int depth);

// The lower-case hexadecimal SHA-256 of a value's canonical encoding. A value that cannot be encoded (a non-finite
// number, a key twice in one object, nesting beyond the writer's bound) is a failure, never the digest of nothing:
// two different unencodable values must not share one digest.
template <class T>
Result<std::string> HashJSON(const T& value) {
  auto text = EncodeCanonical(value);
  if (!text) return Fail(text.error());
  return Sha256Hex(*text);
}

// Whether a value encodes and its HashJSON equals the digest.
template <class T>
bool HashMatches(const T& value, std::string_view digest) {
  auto hash = HashJSON(value);
  return hash && *hash == digest;
}

// The comparison form of a name: trimmed, cleaned as a Windows path ("/" and "\" both separate, "." and repeated
// separators dropped, ".." removing the name before it), "\" written as "/", NFC, full case folding. A blank name
// gives ".".
std::string NormalizedName(std::string_view name);

inline constexpr size_t kMaxAppStateBytes = 4194304;
// An App state: its compact encoding at most 4 MiB ("App state value uses %d bytes; limit is %d bytes"), every
// number readable as a double (the number reader's failure otherwise), then the portable bounds of ValidateJSONValue
// from level 1.
Status ValidateAppStateValue(const std::map<std::string, json::Value>& state);

// A blank text is valid exactly when not required; any other text must be an RFC 3339 time as it stands (date, "T",
// time with optional fraction, "Z" or an offset), surrounding white space included.
bool ValidTime(std::string_view text, bool required);

// ---------------------------------------------------------------------------------------------------------------
// Numbers and names
// ---------------------------------------------------------------------------------------------------------------

// After trimming: ^[A-Za-z_][A-Za-z0-9_]*$ and, in lower case, not a reserved SQL word.
bool validSQLIdentifier(std::string_view name);

// ---------------------------------------------------------------------------------------------------------------
// MCP contracts
// ---------------------------------------------------------------------------------------------------------------

struct MCPToolIdentity {
  std::string Name;
  std::string SchemaHash;
};
constexpr auto FieldsOf(RecordTag<MCPToolIdentity>) {
  return FieldTable{Field("name", &MCPToolIdentity::Name), Field("schemaHash", &MCPToolIdentity::SchemaHash)};
}

// "none" and "bearer" with both other members empty; "header" with one of "X-API-Key", "X-Auth-Token", "Api-Key"
// and no client; "oauth" with no header name and a non-blank client of at most 512 bytes. Anything else:
// "portable MCP authentication contract is invalid".
Status validateMCPAuthentication(std::string_view kind, std::string_view headerName, std::string_view oauthClientID);
// 1 to 256 entries ("portable MCP tool snapshot count is invalid"); names of 1 to 128 bytes of [A-Za-z0-9_.-],
// distinct, with digests ("portable MCP tool snapshot is invalid"). Returns a copy sorted by name bytes.
Result<std::vector<MCPToolIdentity>> validateMCPSnapshot(const std::vector<MCPToolIdentity>& tools);

// ---------------------------------------------------------------------------------------------------------------
// Skill runtime baselines
// ---------------------------------------------------------------------------------------------------------------

struct SkillRuntimePackage {
  std::string Ecosystem;  // "npm" or "pypi"
  std::string Kind;       // "package" or "project"
  std::string Path;
  std::string Name;
  std::vector<std::string> Extras;
  std::string Requirement;
  std::string Version;
};
constexpr auto FieldsOf(RecordTag<SkillRuntimePackage>) {
  return FieldTable{Field("ecosystem", &SkillRuntimePackage::Ecosystem), Field("kind", &SkillRuntimePackage::Kind),
                    FieldOmitEmpty("path", &SkillRuntimePackage::Path),
                    FieldOmitEmpty("name", &SkillRuntimePackage::Name),
                    FieldOmitEmpty("extras", &SkillRuntimePackage::Extras),
                    FieldOmitEmpty("requirement", &SkillRuntimePackage::Requirement),
                    FieldOmitEmpty("version", &SkillRuntimePackage::Version)};
}

struct SkillRuntimeBaseline {
  std::string PlannerVersion;
  std::optional<std::vector<SkillRuntimePackage>> Packages;
  std::optional<std::vector<std::string>> SystemPackages;
};
constexpr auto FieldsOf(RecordTag<SkillRuntimeBaseline>) {
  return FieldTable{Field("plannerVersion", &SkillRuntimeBaseline::PlannerVersion),
                    Field("packages", &SkillRuntimeBaseline::Packages),
                    Field("systemPackages", &SkillRuntimeBaseline::SystemPackages)};
}

// "invalid Skill runtime baseline", "portable Skill runtime package is invalid", "portable Skill runtime package
// identity is invalid", "portable Skill runtime project path is invalid", "portable Skill runtime package extra is
// invalid", "portable Skill runtime package is duplicated", "portable Skill runtime system package is invalid".
Status ValidateSkillRuntimeBaseline(const SkillRuntimeBaseline& baseline);

QUILLOMAR_PORTABLE_RECORD_EXTERN(MCPToolIdentity)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SkillRuntimePackage)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SkillRuntimeBaseline)

}  // namespace quillomar::portable
