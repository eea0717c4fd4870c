// Data & skills permissions: what one item may be used for (database tables and columns, tools with argument limits,
// sandbox files, network and secrets), its validation, the narrowing of an approved record to a requested one, and
// the test of one tool-call argument against its constraint. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

// The evidence a column's digest was computed from.
struct CapabilityColumnContract {
  std::string Name;
  std::string Type;
  bool Nullable = false;
};
constexpr auto FieldsOf(RecordTag<CapabilityColumnContract>) {
  return FieldTable{Field("name", &CapabilityColumnContract::Name), Field("type", &CapabilityColumnContract::Type),
                    Field("nullable", &CapabilityColumnContract::Nullable)};
}

struct CapabilityColumnPermission {
  std::optional<CapabilityColumnContract> Contract;
  std::string Name;
  std::string ContractDigest;
};
constexpr auto FieldsOf(RecordTag<CapabilityColumnPermission>) {
  return FieldTable{FieldOmitEmpty("contract", &CapabilityColumnPermission::Contract),
                    Field("name", &CapabilityColumnPermission::Name),
                    Field("contractDigest", &CapabilityColumnPermission::ContractDigest)};
}

struct CapabilityTablePermission {
  std::string Schema;
  std::string Table;
  std::optional<std::vector<CapabilityColumnPermission>> Columns;
};
constexpr auto FieldsOf(RecordTag<CapabilityTablePermission>) {
  return FieldTable{Field("schema", &CapabilityTablePermission::Schema),
                    Field("table", &CapabilityTablePermission::Table),
                    Field("columns", &CapabilityTablePermission::Columns)};
}

struct CapabilityDatabasePermissions {
  std::optional<std::vector<CapabilityTablePermission>> Tables;
};
constexpr auto FieldsOf(RecordTag<CapabilityDatabasePermissions>) {
  return FieldTable{Field("tables", &CapabilityDatabasePermissions::Tables)};
}

struct CapabilityArgumentConstraint {
  std::string Argument;
  std::string Type;  // "number", "string" or "boolean"
  std::vector<std::string> Strings;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  bool AllowTrue = false;
  bool AllowFalse = false;

  // Whether one argument value of a tool call satisfies the constraint; JSON null never does.
  bool AllowsValue(const json::Value& value) const;
};
constexpr auto FieldsOf(RecordTag<CapabilityArgumentConstraint>) {
  return FieldTable{Field("argument", &CapabilityArgumentConstraint::Argument),
                    Field("type", &CapabilityArgumentConstraint::Type),
                    FieldOmitEmpty("strings", &CapabilityArgumentConstraint::Strings),
                    FieldOmitEmpty("minimum", &CapabilityArgumentConstraint::Minimum),
                    FieldOmitEmpty("maximum", &CapabilityArgumentConstraint::Maximum),
                    FieldOmitEmpty("allowTrue", &CapabilityArgumentConstraint::AllowTrue),
                    FieldOmitEmpty("allowFalse", &CapabilityArgumentConstraint::AllowFalse)};
}

struct CapabilityToolPermission {
  std::optional<std::map<std::string, json::Value>> InputSchema;  // evidence; an empty object is present
  std::string Name;
  std::string ContractDigest;  // HashJSON of the input schema
  std::optional<std::vector<CapabilityArgumentConstraint>> Arguments;
};
constexpr auto FieldsOf(RecordTag<CapabilityToolPermission>) {
  return FieldTable{FieldOmitEmpty("inputSchema", &CapabilityToolPermission::InputSchema),
                    Field("name", &CapabilityToolPermission::Name),
                    Field("contractDigest", &CapabilityToolPermission::ContractDigest),
                    Field("arguments", &CapabilityToolPermission::Arguments)};
}

struct CapabilitySandboxPermissions {
  std::optional<std::vector<ScopeRef>> ReadFiles;
  std::optional<std::vector<ScopeRef>> WriteFiles;
  std::string Network;  // "off" or "internet"
  std::optional<std::vector<std::string>> SecretNames;
};
constexpr auto FieldsOf(RecordTag<CapabilitySandboxPermissions>) {
  return FieldTable{Field("readFiles", &CapabilitySandboxPermissions::ReadFiles),
                    Field("writeFiles", &CapabilitySandboxPermissions::WriteFiles),
                    Field("network", &CapabilitySandboxPermissions::Network),
                    Field("secretNames", &CapabilitySandboxPermissions::SecretNames)};
}

// The same four fields as the sandbox permissions; the two convert into each other field by field.
struct CapabilitySkillPermissions {
  std::optional<std::vector<ScopeRef>> ReadFiles;
  std::optional<std::vector<ScopeRef>> WriteFiles;
  std::string Network;
  std::optional<std::vector<std::string>> SecretNames;

  CapabilitySandboxPermissions AsSandbox() const { return {ReadFiles, WriteFiles, Network, SecretNames}; }
};
constexpr auto FieldsOf(RecordTag<CapabilitySkillPermissions>) {
  return FieldTable{Field("readFiles", &CapabilitySkillPermissions::ReadFiles),
                    Field("writeFiles", &CapabilitySkillPermissions::WriteFiles),
                    Field("network", &CapabilitySkillPermissions::Network),
                    Field("secretNames", &CapabilitySkillPermissions::SecretNames)};
}

struct CapabilityToolPermissions {
  std::optional<CapabilitySandboxPermissions> Sandbox;
  std::optional<std::vector<CapabilityToolPermission>> Tools;
};
constexpr auto FieldsOf(RecordTag<CapabilityToolPermissions>) {
  return FieldTable{FieldOmitEmpty("sandbox", &CapabilityToolPermissions::Sandbox),
                    Field("tools", &CapabilityToolPermissions::Tools)};
}

struct CapabilityPermissions {
  std::string Kind;  // "database", "tools" or "skill"
  std::optional<CapabilityDatabasePermissions> Database;
  std::optional<CapabilityToolPermissions> Tools;
  std::optional<CapabilitySkillPermissions> Skill;
};
constexpr auto FieldsOf(RecordTag<CapabilityPermissions>) {
  return FieldTable{Field("kind", &CapabilityPermissions::Kind),
                    FieldOmitEmpty("database", &CapabilityPermissions::Database),
                    FieldOmitEmpty("tools", &CapabilityPermissions::Tools),
                    FieldOmitEmpty("skill", &CapabilityPermissions::Skill)};
}

// At most 10000 of each: permission atoms of a record, tables, columns of a table, tools, argument constraints of a
// tool, allowed strings of a constraint, read and write file references, secret names.
inline constexpr size_t kMaxPermissionEntries = 10000;

// The digest of a column's evidence: DigestJSONValue of {"Schema", "Table", "Column": {name, type, nullable}}.
Result<std::string> ColumnContractDigest(std::string_view schema, std::string_view table,
                                         const CapabilityColumnContract& column);

// The whole record, the first failure deciding (budget, one typed scope, then by kind).
Status ValidateCapabilityPermissions(const CapabilityPermissions& permissions);
Status ValidateSandboxPermissions(const CapabilitySandboxPermissions& sandbox);
Status ValidateSandboxFileReferences(const std::vector<ScopeRef>& refs);

// Both records validated (approved first), equal kinds, and the requested one inside the approved one; returns an
// independent copy of the requested record (by encoding and decoding it), or an empty record and the error.
Result<CapabilityPermissions> NarrowCapabilityPermissions(const CapabilityPermissions& approved,
                                                          const CapabilityPermissions& requested);

// Internal steps, exposed for their tests.
size_t capabilityPermissionAtoms(const CapabilityPermissions& permissions);
bool argumentConstraintSubset(const CapabilityArgumentConstraint& requested,
                              const CapabilityArgumentConstraint& approved);

QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityColumnContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityColumnPermission)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityTablePermission)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityDatabasePermissions)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityArgumentConstraint)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityToolPermission)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilitySandboxPermissions)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilitySkillPermissions)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityToolPermissions)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityPermissions)

}  // namespace quillomar::portable
