#include "core/PortableContractLib/model/sharedchecks.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "core/PortableContractLib/model/patterns.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/timefmt.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace sharedchecks_impl {

constexpr size_t kMaxValueMembers = 10000;
constexpr size_t kMaxValueKeyBytes = 1024;
constexpr size_t kMaxValueStringBytes = 1048576;
constexpr int kMaxValueDepth = 64;


constexpr std::array<std::string_view, 44> kReservedSQLWords = {
    "as",     "by",     "in",     "on",      "or",      "all",      "and",     "end",    "not",    "set",   "case",
    "copy",   "drop",   "else",   "from",    "into",    "join",     "load",    "null",   "then",   "view",  "when",
    "with",   "alter",  "group",  "order",   "table",   "union",    "using",   "where",  "attach", "create",
    "delete", "detach", "having", "insert",  "pragma",  "select",   "update",  "values", "explain", "install",
    "describe", "distinct"};

bool NoLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A project directory of a Skill: relative, clean, not "." or "..", without "\" or ":".
bool RelativeProjectPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p == "." || p == "..") return false;
  if (p.find_first_of("\\:") != std::string_view::npos) return false;
  if (p.starts_with("../")) return false;
  return platform::CleanPath(p) == p;
}

}  // namespace sharedchecks_impl

Status ValidateJSONValue(const json::Value& value, int depth) {
  using namespace sharedchecks_impl;
  if (depth > kMaxValueDepth) return Fail(Error("JSON nesting exceeds portable limit"));
  switch (value.kind()) {
    case json::Value::Kind::kNull:
    case json::Value::Kind::kBool:
    case json::Value::Kind::kNumber:
      return Ok();
    case json::Value::Kind::kObject:
      if (value.Members().size() > kMaxValueMembers) return Fail(Error("JSON object exceeds portable limit"));
      for (const json::Member& m : value.Members()) {
        if (m.key.size() > kMaxValueKeyBytes) return Fail(Error("JSON key exceeds portable limit"));
        QUILLOMAR_TRY(ValidateJSONValue(m.value, depth + 1));
      }
      return Ok();
    case json::Value::Kind::kString:
      if (value.Text().size() > kMaxValueStringBytes) return Fail(Error("JSON string exceeds portable limit"));
      return Ok();
    case json::Value::Kind::kArray:
      if (value.Items().size() > kMaxValueMembers) return Fail(Error("JSON array exceeds portable limit"));
      for (const json::Value& item : value.Items()) QUILLOMAR_TRY(ValidateJSONValue(item, depth + 1));
      return Ok();
  }
  return Failf("unsupported JSON value %s", value.KindName());
}

std::string NormalizedName(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  // Windows cleaning: a drive volume stays in front, a leading separator keeps the path rooted.
  size_t volume = 0;
  if (trimmed.size() >= 2 && trimmed[1] == ':' &&
      ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') || (trimmed[0] >= 'a' && trimmed[0] <= 'z'))) {
    volume = 2;
  }
  const std::string_view rest = trimmed.substr(volume);
  const bool rooted = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string cleaned(trimmed.substr(0, volume));
  if (rooted) cleaned += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) cleaned += '/';
    cleaned += parts[k];
  }
  if (cleaned.empty()) cleaned = ".";
  return unicode::FoldCase(unicode::NFC(cleaned));
}

Status ValidateAppStateValue(const std::map<std::string, json::Value>& state) {
  auto encoded = EncodeCanonical(state);
  if (!encoded) return Fail(encoded.error());
  if (encoded->size() > kMaxAppStateBytes) {
    return Failf("App state value uses %d bytes; limit is %d bytes", encoded->size(), kMaxAppStateBytes);
  }
  auto decoded = json::Parse(*encoded);
  if (!decoded) return Fail(decoded.error());
  // The state is read back as App code reads it, numbers as doubles: a number beyond the double range cannot be.
  std::vector<const json::Value*> pending{&*decoded};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsNumber()) {
      if (auto d = json::ParseDouble(v->Text()); !d) return Fail(d.error());
    }
    for (const json::Value& item : v->Items()) pending.push_back(&item);
    for (const json::Member& m : v->Members()) pending.push_back(&m.value);
  }
  return ValidateJSONValue(*decoded, 1);
}

bool ValidTime(std::string_view text, bool required) {
  if (TrimSpace(text).empty()) return !required;
  return ParseRFC3339(text).has_value();
}

bool validSQLIdentifier(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (!MatchPattern(Pattern::kSQLIdentifier, trimmed)) return false;
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(sharedchecks_impl::kReservedSQLWords.begin(), sharedchecks_impl::kReservedSQLWords.end(), lower) ==
         sharedchecks_impl::kReservedSQLWords.end();
}

Status validateMCPAuthentication(std::string_view kind, std::string_view headerName, std::string_view oauthClientID) {
  bool ok = false;
  if (kind == "none" || kind == "bearer") {
    ok = headerName.empty() && oauthClientID.empty();
  } else if (kind == "header") {
    ok = oauthClientID.empty() && (headerName == "X-API-Key" || headerName == "X-Auth-Token" || headerName == "Api-Key");
  } else if (kind == "oauth") {
    ok = headerName.empty() && !TrimSpace(oauthClientID).empty() && oauthClientID.size() <= 512;
  }
  if (!ok) return Fail(Error("portable MCP authentication contract is invalid"));
  return Ok();
}

Result<std::vector<MCPToolIdentity>> validateMCPSnapshot(const std::vector<MCPToolIdentity>& tools) {
  if (tools.empty() || tools.size() > 256) return Fail(Error("portable MCP tool snapshot count is invalid"));
  std::vector<MCPToolIdentity> sorted = tools;
  std::set<std::string_view> names;
  for (const MCPToolIdentity& t : tools) {
    if (t.Name.size() > 128 || !MatchPattern(Pattern::kOperationName, t.Name) || !ValidDigest(t.SchemaHash) ||
        !names.insert(t.Name).second) {
      return Fail(Error("portable MCP tool snapshot is invalid"));
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const MCPToolIdentity& a, const MCPToolIdentity& b) { return a.Name < b.Name; });
  return sorted;
}

Status ValidateSkillRuntimeBaseline(const SkillRuntimeBaseline& baseline) {
  using namespace sharedchecks_impl;
  static const std::vector<SkillRuntimePackage> kNoPackages;
  static const std::vector<std::string> kNoNames;
  const auto& packages = baseline.Packages ? *baseline.Packages : kNoPackages;
  const auto& system = baseline.SystemPackages ? *baseline.SystemPackages : kNoNames;
  if (TrimSpace(baseline.PlannerVersion).empty() || baseline.PlannerVersion.size() > 128 || packages.size() > 256 ||
      system.size() > 64) {
    return Fail(Error("invalid Skill runtime baseline"));
  }
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> seen;
  for (const SkillRuntimePackage& p : packages) {
    if ((p.Ecosystem != "npm" && p.Ecosystem != "pypi") || (p.Kind != "package" && p.Kind != "project") ||
        p.Path.size() > 512 || p.Name.size() > 256 || p.Requirement.size() > 512 || p.Version.size() > 256 ||
        !NoLineBreakOrNul(p.Name) || !NoLineBreakOrNul(p.Path) || !NoLineBreakOrNul(p.Version) ||
        !NoLineBreakOrNul(p.Requirement) || p.Extras.size() > 16) {
      return Fail(Error("portable Skill runtime package is invalid"));
    }
    if (p.Kind == "package") {
      const bool nameOK = p.Ecosystem == "npm" ? MatchPattern(Pattern::kNpmPackageName, p.Name)
                                               : MatchPattern(Pattern::kPyPIPackageName, p.Name);
      if (p.Name.empty() || !p.Path.empty() || !nameOK || (!p.Requirement.empty() && p.Ecosystem != "pypi")) {
        return Fail(Error("portable Skill runtime package identity is invalid"));
      }
    } else if (!RelativeProjectPath(p.Path) || !p.Name.empty() || !p.Requirement.empty()) {
      return Fail(Error("portable Skill runtime project path is invalid"));
    }
    std::set<std::string_view> extras;
    for (const std::string& e : p.Extras) {
      if (e.empty() || e.size() > 64 || e.find_first_of(std::string_view("\r\n\0,[]", 6)) != std::string::npos ||
          !extras.insert(e).second) {
        return Fail(Error("portable Skill runtime package extra is invalid"));
      }
    }
    if (!seen.emplace(p.Ecosystem, p.Kind, p.Name, p.Path).second) {
      return Fail(Error("portable Skill runtime package is duplicated"));
    }
  }
  std::set<std::string_view> names;
  for (const std::string& n : system) {
    if (n.empty() || n.size() > 128 || n.find_first_of(std::string_view("\r\n\0/\\", 5)) != std::string::npos ||
        !names.insert(n).second) {
      return Fail(Error("portable Skill runtime system package is invalid"));
    }
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(MCPToolIdentity)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SkillRuntimePackage)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SkillRuntimeBaseline)

}  // namespace quillomar::portable
