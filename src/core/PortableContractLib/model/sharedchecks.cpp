#include "core/PortableContractLib/model/sharedchecks.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "core/PortableContractLib/model/patterns.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/timefmt.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace sharedchecks_impl {

constexpr size_t kMaxValueMembers = 10000;
constexpr size_t kMaxValueKeyBytes = 1024;
constexpr size_t kMaxValueStringBytes = 1048576;
constexpr int kMaxValueDepth = 64;

bool EqualFoldASCIIText(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

std::string_view FirstSegment(std::string_view path) { return path.substr(0, path.find('/')); }

// A decimal number as sign, digits without leading or trailing zeros, and a power of ten: value = digits * 10^exp.
struct Decimal {
  bool negative = false;
  std::string digits;  // empty for zero
  int64_t exp = 0;
};

// Reads a JSON number text exactly. The text is known to be a JSON number with a bounded exponent.
std::optional<Decimal> ReadDecimal(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  int64_t exp = 0;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (fraction) --exp;
    } else if (c == '.') {
      fraction = true;
    } else {
      break;
    }
  }
  if (i < text.size()) {  // e or E
    ++i;
    bool negExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    int64_t e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      e = e * 10 + (text[i] - '0');
      if (e > 100000) return std::nullopt;
    }
    exp += negExp ? -e : e;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, whatever its sign
  digits.erase(0, first);
  const size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits = std::move(digits);
  d.exp = exp;
  return d;
}

// -1, 0 or 1 as a is below, equal to or above b.
int CompareDecimal(const Decimal& a, const Decimal& b) {
  const int signA = a.digits.empty() ? 0 : (a.negative ? -1 : 1);
  const int signB = b.digits.empty() ? 0 : (b.negative ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  // Magnitudes: compare the position of the leading digit, then the digits.
  const int64_t topA = static_cast<int64_t>(a.digits.size()) + a.exp;
  const int64_t topB = static_cast<int64_t>(b.digits.size()) + b.exp;
  int mag = 0;
  if (topA != topB) {
    mag = topA < topB ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);  // same leading position: digit strings compare as fractions
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return signA > 0 ? mag : -mag;
}

// The exact value of a JSON number text as the scalar parameters read it, or nothing.
std::optional<Decimal> ExactNumber(std::string_view text) {
  if (text.size() > 512 || !json::IsNumberText(text)) return std::nullopt;
  if (!json::ParseDouble(text)) return std::nullopt;  // beyond the double range
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    bool neg = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      neg = rest[0] == '-';
      rest.remove_prefix(1);
    }
    const size_t nonZero = rest.find_first_not_of('0');
    rest = nonZero == std::string_view::npos ? std::string_view() : rest.substr(nonZero);
    if (rest.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : rest) v = v * 10 + (c - '0');
    if ((neg ? -v : v) < -324 || v > 324) return std::nullopt;
  }
  return ReadDecimal(text);
}

std::optional<Decimal> BoundDecimal(double bound) {
  std::string text;
  if (!json::AppendDouble(text, bound)) return std::nullopt;
  return ReadDecimal(text);
}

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

bool ValidTime(std::string_view text, bool required) {
  if (TrimSpace(text).empty()) return !required;
  return ParseRFC3339(text).has_value();
}

bool validRelativePath(std::string_view path) {
  if (path == ".") return true;
  if (!pathrules::ValidatePortablePath(path)) return false;
  return !sharedchecks_impl::EqualFoldASCIIText(sharedchecks_impl::FirstSegment(path), ".git");
}

bool ValidDeliveryFilePath(std::string_view path) {
  using namespace sharedchecks_impl;
  if (path == ".") return false;
  if (TrimSpace(path).size() != path.size()) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!validRelativePath(path)) return false;
  const std::string_view first = FirstSegment(path);
  return !EqualFoldASCIIText(first, ".quillomar") && !EqualFoldASCIIText(first, ".git");
}

namespace sharedchecks_impl {

bool ItemKind(std::string_view kind) { return kind == "mcp" || kind == "skill" || kind == "datasource"; }

bool ValidContextRef(const ScopeRef& r) {
  if (ItemKind(r.Kind)) return ValidEntityID(r.Ref);
  if (r.Kind == "file" || r.Kind == "folder") return validRelativePath(r.Ref);
  return false;
}

bool FileScopeRelationCovers(const ScopeRef& outer, const ScopeRef& inner) {
  if (outer.Kind == "file") return inner.Kind == "file" && outer.Ref == inner.Ref;
  if (outer.Kind == "folder" && (inner.Kind == "folder" || inner.Kind == "file")) {
    const std::string o = platform::CleanPath(outer.Ref);
    const std::string i = platform::CleanPath(inner.Ref);
    return o == "." || o == i || (i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/');
  }
  return false;
}

}  // namespace sharedchecks_impl

bool ScopeIsSubset(const std::vector<ScopeRef>& requested, const std::vector<ScopeRef>& approved) {
  using namespace sharedchecks_impl;
  for (const ScopeRef& r : requested) {
    if (!ValidEntityID(r.ID) || !ValidContextRef(r)) return false;
    bool covered = false;
    for (const ScopeRef& a : approved) {
      if (ItemKind(r.Kind) || ItemKind(a.Kind)) {
        covered = r.Kind == a.Kind && TrimSpace(r.Ref) == TrimSpace(a.Ref);
      } else {
        covered = FileScopeRelationCovers(a, r);
      }
      if (covered) break;
    }
    if (!covered) return false;
  }
  return true;
}

bool scalarNumberInRange(std::string_view jsonText, std::optional<double> minimum, std::optional<double> maximum) {
  using namespace sharedchecks_impl;
  const auto value = ExactNumber(jsonText);
  if (!value) return false;
  if (minimum) {
    const auto low = BoundDecimal(*minimum);
    if (!low || CompareDecimal(*value, *low) < 0) return false;
  }
  if (maximum) {
    const auto high = BoundDecimal(*maximum);
    if (!high || CompareDecimal(*value, *high) > 0) return false;
  }
  return true;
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

}  // namespace quillomar::portable
