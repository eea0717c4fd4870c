#include "core/PortableContractLib/model/permissions.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/PortableContractLib/model/contract.h"

namespace quillomar::portable {
namespace permissions_impl {

template <class T>
const std::vector<T>& List(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

// A table, schema, column, tool or argument name: non-blank valid text of at most 240 bytes (no NUL, which ValidText
// refuses as a control character).
bool permissionName(std::string_view name) { return ValidText(name, 240, true); }

struct ColumnEvidence {
  std::string Schema;
  std::string Table;
  CapabilityColumnContract Column;
};
constexpr auto FieldsOf(RecordTag<ColumnEvidence>) {
  return FieldTable{Field("Schema", &ColumnEvidence::Schema), Field("Table", &ColumnEvidence::Table),
                    Field("Column", &ColumnEvidence::Column)};
}
using portable::ToJSON;

size_t SandboxAtoms(const std::optional<std::vector<ScopeRef>>& read, const std::optional<std::vector<ScopeRef>>& write,
                    const std::optional<std::vector<std::string>>& secrets) {
  return List(read).size() + List(write).size() + List(secrets).size();
}

Status validateTables(const std::vector<CapabilityTablePermission>& tables) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const CapabilityTablePermission& t : tables) {
    const auto& columns = List(t.Columns);
    if (!permissionName(t.Schema) || !permissionName(t.Table) || !seen.emplace(t.Schema, t.Table).second ||
        columns.size() > kMaxPermissionEntries) {
      return Fail(Error("invalid or duplicate permission table"));
    }
    std::set<std::string_view> names;
    for (const CapabilityColumnPermission& c : columns) {
      if (!permissionName(c.Name) || !ValidDigest(c.ContractDigest) || !names.insert(c.Name).second) {
        return Fail(Error("invalid or duplicate permission column"));
      }
      if (c.Contract) {
        auto digest = ColumnContractDigest(t.Schema, t.Table, *c.Contract);
        if (!digest || c.Contract->Name != c.Name || c.Contract->Type.empty() || *digest != c.ContractDigest) {
          return Fail(Error("column contract evidence differs from its digest"));
        }
      }
    }
  }
  return Ok();
}

Status validateArgumentConstraint(const CapabilityArgumentConstraint& c) {
  if (c.Type == "number") {
    if (!c.Strings.empty() || c.AllowTrue || c.AllowFalse) return Fail(Error("invalid numeric permission constraint"));
    if ((c.Minimum && !std::isfinite(*c.Minimum)) || (c.Maximum && !std::isfinite(*c.Maximum))) {
      return Fail(Error("invalid numeric permission bound"));
    }
    if (c.Minimum && c.Maximum && *c.Minimum > *c.Maximum) return Fail(Error("invalid numeric permission interval"));
    return Ok();
  }
  if (c.Type == "string") {
    if (c.Minimum || c.Maximum || c.AllowTrue || c.AllowFalse || c.Strings.size() > kMaxPermissionEntries) {
      return Fail(Error("invalid string permission constraint"));
    }
    std::set<std::string_view> seen;
    for (const std::string& s : c.Strings) {
      if (!ValidText(s, 1048576, false) || !seen.insert(s).second) {
        return Fail(Error("invalid string permission value"));
      }
    }
    return Ok();
  }
  if (c.Type == "boolean") {
    if (!c.Strings.empty() || c.Minimum || c.Maximum) return Fail(Error("invalid boolean permission constraint"));
    return Ok();
  }
  return Fail(Error("unsupported argument permission constraint"));
}

Status validatePermissionTools(const std::vector<CapabilityToolPermission>& tools) {
  if (tools.size() > kMaxPermissionEntries) return Fail(Error("too many permitted tools"));
  std::set<std::string_view> names;
  for (const CapabilityToolPermission& t : tools) {
    const auto& arguments = List(t.Arguments);
    if (!permissionName(t.Name) || !ValidDigest(t.ContractDigest) || !names.insert(t.Name).second ||
        arguments.size() > kMaxPermissionEntries) {
      return Fail(Error("invalid or duplicate permitted tool"));
    }
    if (t.InputSchema && !HashMatches(*t.InputSchema, t.ContractDigest)) {
      return Fail(Error("tool contract evidence differs from its digest"));
    }
    std::set<std::string_view> argumentNames;
    for (const CapabilityArgumentConstraint& c : arguments) {
      if (!permissionName(c.Argument) || !argumentNames.insert(c.Argument).second) {
        return Fail(Error("invalid or duplicate argument constraint"));
      }
      QUILLOMAR_TRY(validateArgumentConstraint(c));
    }
  }
  return Ok();
}

const CapabilityTablePermission* FindTable(const std::vector<CapabilityTablePermission>& tables,
                                           std::string_view schema, std::string_view table) {
  for (const auto& t : tables) {
    if (t.Schema == schema && t.Table == table) return &t;
  }
  return nullptr;
}

Status narrowDatabasePermissions(const CapabilityDatabasePermissions& approved,
                                 const CapabilityDatabasePermissions& requested) {
  for (const CapabilityTablePermission& want : List(requested.Tables)) {
    const CapabilityTablePermission* have = FindTable(List(approved.Tables), want.Schema, want.Table);
    if (have == nullptr) return Failf("table %s.%s is outside Doveza approval", want.Schema, want.Table);
    for (const CapabilityColumnPermission& column : List(want.Columns)) {
      const auto& haveColumns = List(have->Columns);
      const bool ok = std::any_of(haveColumns.begin(), haveColumns.end(), [&](const CapabilityColumnPermission& c) {
        return c.Name == column.Name && c.ContractDigest == column.ContractDigest;
      });
      if (!ok) return Failf("column %s.%s.%s is unavailable or changed", want.Schema, want.Table, column.Name);
    }
  }
  return Ok();
}

Status narrowToolPermissions(const CapabilityToolPermissions& approved, const CapabilityToolPermissions& requested) {
  for (const CapabilityToolPermission& want : List(requested.Tools)) {
    const auto& approvedTools = List(approved.Tools);
    const auto have = std::find_if(approvedTools.begin(), approvedTools.end(), [&](const CapabilityToolPermission& t) {
      return t.Name == want.Name && t.ContractDigest == want.ContractDigest;
    });
    if (have == approvedTools.end()) return Failf("tool %q is unavailable or changed", want.Name);
    for (const CapabilityArgumentConstraint& limit : List(have->Arguments)) {
      const auto& wantArguments = List(want.Arguments);
      const auto match = std::find_if(wantArguments.begin(), wantArguments.end(),
                                      [&](const CapabilityArgumentConstraint& c) { return c.Argument == limit.Argument; });
      if (match == wantArguments.end() || !argumentConstraintSubset(*match, limit)) {
        return Failf("tool %q argument %q exceeds approval", want.Name, limit.Argument);
      }
    }
  }
  return Ok();
}

bool SecretsCovered(const std::vector<std::string>& requested, const std::vector<std::string>& approved) {
  return std::all_of(requested.begin(), requested.end(), [&](const std::string& s) {
    return std::find(approved.begin(), approved.end(), s) != approved.end();
  });
}

// Whether the requested sandbox lies inside the approved one.
bool SandboxCovered(const CapabilitySandboxPermissions& approved, const CapabilitySandboxPermissions& requested) {
  return ScopeIsSubset(List(requested.ReadFiles), List(approved.ReadFiles)) &&
         ScopeIsSubset(List(requested.WriteFiles), List(approved.WriteFiles)) &&
         (requested.Network != "internet" || approved.Network == "internet") &&
         SecretsCovered(List(requested.SecretNames), List(approved.SecretNames));
}

Status narrowSandboxPermissions(const std::optional<CapabilitySandboxPermissions>& approved,
                                const std::optional<CapabilitySandboxPermissions>& requested) {
  if (!requested) return Ok();
  CapabilitySandboxPermissions none;
  none.Network = "off";
  if (!SandboxCovered(approved ? *approved : none, *requested)) {
    return Fail(Error("sandbox permissions exceed approval"));
  }
  return Ok();
}

}  // namespace permissions_impl

Result<std::string> ColumnContractDigest(std::string_view schema, std::string_view table,
                                         const CapabilityColumnContract& column) {
  return DigestJSONValue(permissions_impl::ColumnEvidence{std::string(schema), std::string(table), column});
}

size_t capabilityPermissionAtoms(const CapabilityPermissions& p) {
  using namespace permissions_impl;
  size_t atoms = 0;
  if (p.Database) {
    for (const auto& t : List(p.Database->Tables)) atoms += 1 + List(t.Columns).size();
  }
  if (p.Tools) {
    for (const auto& t : List(p.Tools->Tools)) {
      atoms += 1;
      for (const auto& c : List(t.Arguments)) atoms += 1 + c.Strings.size();
    }
    if (p.Tools->Sandbox) {
      atoms += SandboxAtoms(p.Tools->Sandbox->ReadFiles, p.Tools->Sandbox->WriteFiles, p.Tools->Sandbox->SecretNames);
    }
  }
  if (p.Skill) atoms += SandboxAtoms(p.Skill->ReadFiles, p.Skill->WriteFiles, p.Skill->SecretNames);
  return atoms;
}

Status ValidateSandboxFileReferences(const std::vector<ScopeRef>& refs) {
  if (refs.size() > kMaxPermissionEntries) return Fail(Error("too many sandbox file permissions"));
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const ScopeRef& r : refs) {
    if ((r.Kind != "file" && r.Kind != "folder") || !validRelativePath(r.Ref) || !ValidEntityID(r.ID) ||
        !seen.emplace(r.Kind, r.Ref).second) {
      return Fail(Error("invalid sandbox file permission"));
    }
  }
  return Ok();
}

Status ValidateSandboxPermissions(const CapabilitySandboxPermissions& sandbox) {
  using permissions_impl::List;
  if (sandbox.Network != "off" && sandbox.Network != "internet") {
    return Fail(Error("unsupported sandbox network restriction"));
  }
  QUILLOMAR_TRY(ValidateSandboxFileReferences(List(sandbox.ReadFiles)));
  QUILLOMAR_TRY(ValidateSandboxFileReferences(List(sandbox.WriteFiles)));
  const auto& secrets = List(sandbox.SecretNames);
  if (secrets.size() > kMaxPermissionEntries) return Fail(Error("too many sandbox secret permissions"));
  std::set<std::string_view> seen;
  for (const std::string& name : secrets) {
    if (!ValidEntityID(name) || !seen.insert(name).second) return Fail(Error("invalid sandbox secret permission"));
  }
  return Ok();
}

Status ValidateCapabilityPermissions(const CapabilityPermissions& p) {
  using namespace permissions_impl;
  if (capabilityPermissionAtoms(p) > kMaxPermissionEntries) {
    return Fail(Error("Data & skills permissions exceed their record budget"));
  }
  const int scopes = (p.Database ? 1 : 0) + (p.Tools ? 1 : 0) + (p.Skill ? 1 : 0);
  if (scopes != 1) return Fail(Error("Data & skills permissions require exactly one typed scope"));
  if (p.Kind == "skill") {
    if (!p.Skill) return Fail(Error("Skill scope is missing"));
    return ValidateSandboxPermissions(p.Skill->AsSandbox());
  }
  if (p.Kind == "tools") {
    if (!p.Tools) return Fail(Error("tool scope is missing"));
    QUILLOMAR_TRY(validatePermissionTools(List(p.Tools->Tools)));
    if (p.Tools->Sandbox) QUILLOMAR_TRY(ValidateSandboxPermissions(*p.Tools->Sandbox));
    return Ok();
  }
  if (p.Kind == "database") {
    if (!p.Database) return Fail(Error("database scope is missing"));
    if (List(p.Database->Tables).size() > kMaxPermissionEntries) return Fail(Error("too many permission tables"));
    return validateTables(List(p.Database->Tables));
  }
  return Fail(Error("unsupported Data & skills permission type"));
}

bool argumentConstraintSubset(const CapabilityArgumentConstraint& requested,
                              const CapabilityArgumentConstraint& approved) {
  if (requested.Type != approved.Type) return false;
  if (requested.Type == "number") {
    if (approved.Minimum && (!requested.Minimum || *requested.Minimum < *approved.Minimum)) return false;
    if (approved.Maximum && (!requested.Maximum || *requested.Maximum > *approved.Maximum)) return false;
    return true;
  }
  if (requested.Type == "string") {
    return std::all_of(requested.Strings.begin(), requested.Strings.end(), [&](const std::string& s) {
      return std::find(approved.Strings.begin(), approved.Strings.end(), s) != approved.Strings.end();
    });
  }
  if (requested.Type == "boolean") {
    return (!requested.AllowTrue || approved.AllowTrue) && (!requested.AllowFalse || approved.AllowFalse);
  }
  return false;
}

Result<CapabilityPermissions> NarrowCapabilityPermissions(const CapabilityPermissions& approved,
                                                          const CapabilityPermissions& requested) {
  using namespace permissions_impl;
  QUILLOMAR_TRY(ValidateCapabilityPermissions(approved));
  QUILLOMAR_TRY(ValidateCapabilityPermissions(requested));
  if (approved.Kind != requested.Kind) return Fail(Error("permission kind changed"));
  if (requested.Kind == "database") {
    QUILLOMAR_TRY(narrowDatabasePermissions(*approved.Database, *requested.Database));
  } else if (requested.Kind == "tools") {
    QUILLOMAR_TRY(narrowToolPermissions(*approved.Tools, *requested.Tools));
    QUILLOMAR_TRY(narrowSandboxPermissions(approved.Tools->Sandbox, requested.Tools->Sandbox));
  } else {
    if (!SandboxCovered(approved.Skill->AsSandbox(), requested.Skill->AsSandbox())) {
      return Fail(Error("Skill sandbox permissions exceed Doveza approval"));
    }
  }
  auto text = EncodeCanonical(requested);
  if (!text) return Fail(text.error());
  CapabilityPermissions copy;
  QUILLOMAR_TRY(DecodeStrict(*text, copy));
  return copy;
}

bool CapabilityArgumentConstraint::AllowsValue(const json::Value& value) const {
  auto text = json::Marshal(value);
  if (!text || value.IsNull()) return false;
  if (Type == "number") return value.IsNumber() && scalarNumberInRange(*text, Minimum, Maximum);
  if (Type == "string") {
    return value.IsString() && std::find(Strings.begin(), Strings.end(), value.Text()) != Strings.end();
  }
  if (Type == "boolean") return value.IsBool() && (value.AsBool() ? AllowTrue : AllowFalse);
  return false;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityColumnContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityColumnPermission)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityTablePermission)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityDatabasePermissions)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityArgumentConstraint)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityToolPermission)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilitySandboxPermissions)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilitySkillPermissions)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityToolPermissions)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityPermissions)

}  // namespace quillomar::portable
