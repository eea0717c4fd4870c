#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/PortableContractLib/model/url.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace appvalidation_impl {

constexpr size_t kMaxLongText = 1048576;
constexpr size_t kMaxRequired = 512;
constexpr size_t kMaxFileScope = 512;
constexpr size_t kMaxNetwork = 16;
constexpr size_t kMaxSecrets = 8;
constexpr int64_t kMaxFunctionTimeout = 3600;
constexpr std::array<std::string_view, 6> kProvenances = {"chat", "hand", "mixed", "import", "restore", "connections"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool ContainsFold(std::string_view text, std::string_view lowerNeedle) {
  auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return it != text.end();
}

json::Value ObjectValue(const JSONObject& object) {
  json::Value v = json::Value::Object();
  for (const auto& [key, value] : object) v.Add(key, value);
  return v;
}

// An IP address: its family, 4 or 16 bytes, and the text before any zone suffix.
struct IPAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IPAddress> ParseIP(const std::string& text) {
  IPAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::string CanonicalIP(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(ip.family, ip.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

bool InRange(const IPAddress& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  auto network = ParseIP(std::string(cidr.substr(0, slash)));
  if (!network || network->family != ip.family) return false;
  const int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (network->bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace appvalidation_impl

bool validAppNetworkOrigin(std::string_view text) {
  auto url = ParseURL(TrimSpace(text));
  return url && url->Scheme == "https" && !url->Host.empty() && !url->HasUserInfo && !url->HasQuery &&
         !url->HasFragment && (url->Path.empty() || url->Path == "/");
}

bool validAppDirectHost(std::string_view host) {
  using namespace appvalidation_impl;
  const size_t percent = host.find('%');
  const std::string address(host.substr(0, percent));
  auto ip = ParseIP(address);
  if (!ip) return host.size() < 254 && MatchPattern(Pattern::kHostName, host);
  if (percent != std::string_view::npos && (ip->family != AF_INET6 || percent + 1 == host.size())) return false;
  // Only the canonical spelling is accepted, so one address cannot be declared twice under two texts; an IPv4
  // address inside IPv6 is refused outright, or it would slip past the IPv4 ranges.
  if (CanonicalIP(*ip) != address || (ip->family == AF_INET6 && address.find('.') != std::string::npos)) return false;
  if (ip->family == AF_INET6) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip->bytes.data(), kMapped, sizeof kMapped) == 0) return false;
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip->bytes.data(), kLoopback, 16) == 0) return false;
  }
  for (std::string_view range : kRefusedAddressRanges) {
    if (InRange(*ip, range)) return false;
  }
  return true;
}

Status ValidateAppRuntime(const AppRuntime& runtime) {
  using namespace appvalidation_impl;
  if (runtime.LLMPolicy) QUILLOMAR_TRY(ValidateAppLLMPolicy(*runtime.LLMPolicy));
  if (runtime.AgentPolicy) QUILLOMAR_TRY(ValidateAppAgentPolicy(runtime.AgentPolicy));
  if (runtime.Network.size() > kMaxNetwork || runtime.DirectNetwork.size() > kMaxNetwork) {
    return Fail(Error("App declares too many network sites"));
  }
  std::set<std::string_view> origins;
  for (const AppNetworkSite& site : runtime.Network) {
    if (!origins.insert(site.Origin).second || !validAppNetworkOrigin(site.Origin) ||
        CanonicalAppNetworkOrigin(site.Origin) != site.Origin || !ValidText(site.Purpose, 512, true)) {
      return Fail(Error("App network site is invalid: each needs a distinct https origin and a purpose"));
    }
  }
  std::set<std::string> labels;
  for (const AppDirectHost& host : runtime.DirectNetwork) {
    if (!labels.insert(host.Label()).second || !validAppDirectHost(host.Host) || host.Port < 0 || host.Port > 65535 ||
        !ValidText(host.Reason, 512, true)) {
      return Fail(Error("App direct network host is invalid: each needs a distinct lower-case hostname or IP address "
                        "(not loopback, link-local, metadata or multicast), an optional port and a reason"));
    }
  }
  QUILLOMAR_TRY(validateAppData(runtime.AppData));
  return validateAppTools(runtime);
}

Status ValidateAppFrontend(int64_t protocolVersion, std::string_view entry, std::string_view html, std::string_view css,
                           std::string_view javaScript) {
  using namespace appvalidation_impl;
  if (protocolVersion != 4) return Fail(Error("App frontend protocol is unsupported"));
  if (html.size() + css.size() + javaScript.size() > kMaxLongText) return Fail(Error("App frontend exceeds size limit"));
  if (entry != "src/index.html") return Fail(Error("App frontend entry must be src/index.html"));
  if (MatchPattern(Pattern::kFrontEndElement, html) || MatchPattern(Pattern::kFrontEndAddress, html)) {
    return Fail(Error("App HTML contains a forbidden element or URL"));
  }
  if (ContainsFold(css, "</style") || MatchPattern(Pattern::kFrontEndStyle, css) ||
      MatchPattern(Pattern::kFrontEndStyle, html)) {
    return Fail(Error("App CSS contains an external resource"));
  }
  if (ContainsFold(javaScript, "</script")) return Fail(Error("App JavaScript contains a forbidden closing tag"));
  return Ok();
}

Status ValidateAppPresentation(int64_t version, std::string_view templateName,
                               const std::optional<JSONObject>& initialData, std::string_view icon,
                               std::string_view accent) {
  using namespace appvalidation_impl;
  if (version != 2 || !OneOf(kPresentationTemplates, templateName) || !OneOf(kPresentationIcons, icon) ||
      !OneOf(kPresentationAccents, accent)) {
    return Fail(Error("App business presentation is invalid"));
  }
  if (initialData) return ValidateAppInitialOverview(templateName, initialData);
  return Ok();
}

Status validateRequiredCapabilityIDs(const std::vector<std::string>& ids) {
  if (ids.size() > appvalidation_impl::kMaxRequired) return Fail(Error("App dependencies exceed limit"));
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    QUILLOMAR_TRY(ValidateCapabilityIdentity(id));
    if (!seen.insert(id).second) return Fail(Error("duplicate App Data & skills dependency"));
  }
  return Ok();
}

Status validateAppFileScope(const std::vector<ScopeRef>& scope) {
  using namespace appvalidation_impl;
  if (scope.size() > kMaxFileScope) return Fail(Error("App file scope exceeds limit"));
  std::set<std::string_view> ids;
  for (size_t i = 0; i < scope.size(); ++i) {
    const ScopeRef& e = scope[i];
    if (!ValidEntityID(e.ID)) return Failf("App fileScope[%d] needs a valid id", i);
    if (!ids.insert(e.ID).second) return Failf("App fileScope ids must be unique; %q appears more than once", e.ID);
    if (!ValidText(e.Label, 4096, true) || !ValidText(e.Reason, kMaxLongText, false)) {
      return Failf("App fileScope %q needs a label; its optional reason must be short text", e.ID);
    }
    if ((e.Kind != "file" && e.Kind != "folder") || !validRelativePath(e.Ref)) {
      return Failf("App fileScope %q must be a file or folder with a relative ref", e.ID);
    }
  }
  return Ok();
}

Status validateAppSecrets(const std::vector<AppSecretDeclaration>& secrets, const AppRuntime& runtime) {
  using namespace appvalidation_impl;
  if (secrets.size() > kMaxSecrets) return Fail(Error("too many App secrets"));
  std::set<std::string_view> names;
  for (const AppSecretDeclaration& s : secrets) {
    if (s.Name.size() > 64 || !MatchPattern(Pattern::kSecretName, s.Name) || !names.insert(s.Name).second ||
        !ValidText(s.Label, 512, true) || !ValidText(s.Help, kMaxLongText, false)) {
      return Fail(Error("App secret declarations need distinct upper-case names and a label"));
    }
    std::set<std::string_view> origins;
    for (const std::string& origin : s.Origins) {
      const bool declared = std::any_of(runtime.Network.begin(), runtime.Network.end(),
                                        [&](const AppNetworkSite& site) { return site.Origin == origin; });
      if (!origins.insert(origin).second || !declared) {
        return Failf("App secret %s may only name distinct declared network sites", s.Name);
      }
    }
    if (s.GivenToTools && runtime.DirectNetwork.empty()) {
      return Failf("App secret %s is given to tools but the App declares no direct network", s.Name);
    }
  }
  return Ok();
}

Status validateAppRevisionInfo(const std::optional<AppRevisionInfo>& info) {
  using namespace appvalidation_impl;
  if (!info) return Ok();
  const Error invalid("App revision info is invalid");
  if (!OneOf(kProvenances, info->Provenance)) return Fail(invalid);
  const bool restore = info->Provenance == "restore";
  if (restore ? !ValidText(info->RestoredFrom, 240, true) : !info->RestoredFrom.empty()) return Fail(invalid);
  if (!ValidText(info->Note, 1024, false)) return Fail(Error("App revision note is invalid"));
  if (info->Delivery && restore) return Fail(invalid);
  return ValidateDeliverySource(info->Delivery);
}

Result<Summary> validateApp(std::string_view payload, std::string_view identity) {
  using namespace appvalidation_impl;
  AppDefinition app;
  QUILLOMAR_TRY(DecodeStrict(payload, app));
  if (app.FormatVersion != 4 || app.RuntimeVersion != 4 || app.ID != identity || !ValidEntityID(app.ID)) {
    return Fail(Error("App identity is invalid"));
  }
  if (app.ArchiveOperationID.empty() != app.ArchivedAt.empty() ||
      (!app.ArchiveOperationID.empty() && !ValidEntityID(app.ArchiveOperationID))) {
    return Fail(Error("invalid App archive operation identity"));
  }
  if (!app.ArchivedAt.empty() && !ValidTime(app.ArchivedAt, true)) return Fail(Error("invalid App archive timestamp"));
  if (!app.SourceBundleHash.empty() && !ValidHexDigest(app.SourceBundleHash)) {
    return Fail(Error("App source bundle identity is invalid"));
  }
  if (!ValidText(app.Title, 512, true) || !ValidText(app.Description, kMaxLongText, false) ||
      !ValidText(app.ExpectedInput, kMaxLongText, false) || !ValidText(app.ExpectedOutput, kMaxLongText, false)) {
    return Fail(Error("App presentation is invalid"));
  }
  QUILLOMAR_TRY(validateRequiredCapabilityIDs(app.RequiredCapabilityIDs));
  QUILLOMAR_TRY(ValidateAppCapabilityAccess(app));
  QUILLOMAR_TRY(validateAppFileScope(app.FileScope ? *app.FileScope : std::vector<ScopeRef>{}));
  if (!app.StateSchema) {
    return Fail(Error("App stateSchema is required in app.json; keep it when rewriting the manifest (an App without "
                      "state uses {\"type\":\"object\",\"additionalProperties\":true})"));
  }
  if (app.InitialState) {
    Status st = ValidateAppStateValue(*app.InitialState);
    if (st) {
      st = jsonschema::ValidateJSONSchemaInstance(ObjectValue(normalizedJSONObject(*app.StateSchema)),
                                                  ObjectValue(normalizedJSONObject(*app.InitialState)));
    }
    if (!st) return Fail(Errorf("App initial state: %w", st.error()));
  }
  QUILLOMAR_TRY(ValidateAppParameterContract(app.Parameters));
  QUILLOMAR_TRY(ValidateAppActions(app));
  QUILLOMAR_TRY(validateAppInputDeclarations(app));
  const std::string kind = app.EffectiveKind();
  if (kind == "interactive") {
    const AppPresentationDefinition& p = app.Presentation;
    QUILLOMAR_TRY(ValidateAppPresentation(p.Version, p.Template, p.InitialData, p.Icon, p.Accent));
  }
  QUILLOMAR_TRY(ValidateAppModelAccess(app));
  QUILLOMAR_TRY(ValidateAppRuntime(app.Runtime));
  QUILLOMAR_TRY(validateAppRevisionInfo(app.RevisionInfo));
  QUILLOMAR_TRY(ValidateAppToolLock(app.ToolLock, app.Runtime));
  QUILLOMAR_TRY(validateAppSecrets(app.Secrets, app.Runtime));
  QUILLOMAR_TRY(validateAppStandalone(app));

  std::set<std::string_view> functionIDs;
  for (const AppFunctionDefinition& f : app.Functions) {
    if (!ValidEntityID(f.ID) || !functionIDs.insert(f.ID).second || !safeAppSourcePath(f.Entry, "functions/", ".py") ||
        !ValidText(f.PythonCode, kMaxLongText, true) || !f.InputSchema || !f.ResultSchema || f.TimeoutSeconds < 1 ||
        f.TimeoutSeconds > kMaxFunctionTimeout) {
      return Fail(Error("App function contract is invalid"));
    }
    if (!ValidateJSONValue(ObjectValue(*f.InputSchema), 0)) return Failf("App function %s input schema is invalid", f.ID);
    if (!ValidateJSONValue(ObjectValue(*f.ResultSchema), 0)) {
      return Failf("App function %s result schema is invalid", f.ID);
    }
  }
  const std::string settle = app.Runtime.AppData ? app.Runtime.AppData->Settle : std::string();
  if (!settle.empty() && !functionIDs.contains(settle)) {
    return Failf("runtime.appData.settle names function %q, but functions does not declare it; add {\"id\": %q, "
                 "\"entry\": \"functions/%s.py\", \"inputSchema\": {\"type\": \"object\"}, \"resultSchema\": "
                 "{\"type\": \"object\"}, \"timeoutSeconds\": 10} and that file with def run(input)",
                 settle, settle, settle);
  }
  if (kind == "command") {
    if (app.Actions.empty()) return Fail(Error("Command App must declare an Action"));
    const AppFrontendDefinition& f = app.Frontend;
    if (f.ProtocolVersion != 0 || !f.Entry.empty() || !f.HTML.empty() || !f.CSS.empty() || !f.JavaScript.empty()) {
      return Fail(Error("command App cannot declare a frontend"));
    }
    for (const AppFunctionDefinition& fn : app.Functions) {
      if (!app.Runtime.AppData || fn.ID != settle) {
        return Failf("command App declares function %s, but only runtime.appData.settle may name a function in a "
                     "command App",
                     fn.ID);
      }
    }
  } else if (kind == "interactive") {
    const AppFrontendDefinition& f = app.Frontend;
    QUILLOMAR_TRY(ValidateAppFrontend(f.ProtocolVersion, f.Entry, f.HTML, f.CSS, f.JavaScript));
  } else {
    return Fail(Error("unsupported App kind"));
  }

  Summary summary;
  summary.Domain = "apps";
  summary.Kind = "definition";
  summary.Identity = app.ID;
  summary.Enabled = app.ArchivedAt.empty();
  summary.CapabilityIDs = app.RequiredCapabilityIDs;
  for (const AppDependency& d : app.Dependencies) {
    if (!d.ConnectedID.empty()) summary.Dependencies.push_back(SummaryDependency{d.ConnectedID, d.Kind});
  }
  return summary;
}

}  // namespace quillomar::portable
