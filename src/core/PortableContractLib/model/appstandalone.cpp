#include <algorithm>
#include <set>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/base/sha256.h"

namespace quillomar::portable {
namespace appstandalone_impl {

constexpr size_t kMaxTools = 16;

struct ExternalEntry {
  std::string ID;
  std::string Origin;
};
constexpr auto FieldsOf(RecordTag<ExternalEntry>) {
  return FieldTable{Field("id", &ExternalEntry::ID), Field("origin", &ExternalEntry::Origin)};
}

// Everything an App may reach when it runs on its own; empty lists are written as null.
struct StandaloneDeclaration {
  std::optional<std::vector<ScopeRef>> FileScope;
  std::optional<std::vector<std::string>> RequiredCapabilityIDs;
  std::optional<std::vector<AppNetworkSite>> Network;
  std::optional<std::vector<AppDirectHost>> DirectNetwork;
  std::optional<std::vector<std::string>> Tools;
  std::string Compute;
  AppModelAccess ModelAccess;
  std::string SavedDeliveries;
  std::optional<std::vector<AppSecretDeclaration>> Secrets;
  std::optional<std::vector<ExternalEntry>> External;
  std::optional<AppDataDeclaration> AppData;
};
constexpr auto FieldsOf(RecordTag<StandaloneDeclaration>) {
  return FieldTable{Field("fileScope", &StandaloneDeclaration::FileScope),
                    Field("requiredCapabilityIds", &StandaloneDeclaration::RequiredCapabilityIDs),
                    Field("network", &StandaloneDeclaration::Network),
                    Field("directNetwork", &StandaloneDeclaration::DirectNetwork),
                    Field("tools", &StandaloneDeclaration::Tools),
                    Field("compute", &StandaloneDeclaration::Compute),
                    Field("modelAccess", &StandaloneDeclaration::ModelAccess),
                    Field("savedDeliveries", &StandaloneDeclaration::SavedDeliveries),
                    Field("secrets", &StandaloneDeclaration::Secrets),
                    Field("external", &StandaloneDeclaration::External),
                    FieldOmitEmpty("appData", &StandaloneDeclaration::AppData)};
}
using portable::ToJSON;

template <class T>
std::optional<std::vector<T>> NullWhenEmpty(const std::vector<T>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace appstandalone_impl

bool appExternalDeclared(std::string_view origin, const AppDefinition& app) {
  constexpr std::string_view kCapability = "capability:";
  if (origin.starts_with(kCapability) && origin.size() > kCapability.size()) {
    const std::string_view name = origin.substr(kCapability.size());
    return std::any_of(app.Dependencies.begin(), app.Dependencies.end(),
                       [&](const AppDependency& d) { return d.IsCapabilityDependency() && d.Name == name; });
  }
  for (const AppNetworkSite& site : app.Runtime.Network) {
    if (site.Origin == origin) return true;
  }
  for (const AppDirectHost& host : app.Runtime.DirectNetwork) {
    if (host.Label() == origin) return true;
  }
  return false;
}

Status validateAppStandalone(const AppDefinition& app) {
  for (const AppActionDefinition& a : app.Actions) {
    if (a.External && !appExternalDeclared(a.External->Origin, app)) {
      return Failf("Action %q declares external.origin %q, which the App doesn't declare it can reach; name a "
                   "runtime.network origin, a runtime.directNetwork site (host, or host:port when not 443) or "
                   "\"capability:<id>\" of a requiredCapabilityIds item",
                   a.ID, a.External->Origin);
    }
  }
  return Ok();
}

std::string AppStandaloneDeclarationHash(const AppDefinition& app) {
  using namespace appstandalone_impl;
  StandaloneDeclaration d;
  if (app.FileScope) d.FileScope = NullWhenEmpty(*app.FileScope);
  d.RequiredCapabilityIDs = NullWhenEmpty(app.RequiredCapabilityIDs);
  d.Network = NullWhenEmpty(app.Runtime.Network);
  d.DirectNetwork = NullWhenEmpty(app.Runtime.DirectNetwork);
  d.Tools = NullWhenEmpty(CanonicalAppTools(app.Runtime.Tools));
  d.Compute = app.Runtime.Compute;
  d.ModelAccess = app.Runtime.ModelAccess;
  d.SavedDeliveries = "reads every submitted Delivery the actor can open";
  d.Secrets = NullWhenEmpty(app.Secrets);
  std::vector<ExternalEntry> external;
  for (const AppActionDefinition& a : app.Actions) {
    if (a.External) external.push_back(ExternalEntry{a.ID, a.External->Origin});
  }
  d.External = NullWhenEmpty(external);
  d.AppData = app.Runtime.AppData;
  auto encoded = EncodeCanonical(d);
  return Sha256Hex(encoded ? *encoded : std::string());
}

std::vector<std::string> CanonicalAppTools(const std::vector<std::string>& tools) {
  std::vector<std::string> out = tools;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status validateAppTools(const AppRuntime& runtime) {
  if (runtime.Tools.size() > appstandalone_impl::kMaxTools) return Fail(Error("App declares too many tools"));
  std::set<std::string_view> seen;
  for (const std::string& tool : runtime.Tools) {
    if (!MatchPattern(Pattern::kToolName, tool) || !seen.insert(tool).second) {
      return Fail(Error("App tool is invalid: each needs a distinct Debian package name"));
    }
  }
  if (!runtime.Compute.empty() && runtime.Compute != "heavy") {
    return Fail(Error("App compute is invalid: use \"heavy\" or leave it out"));
  }
  return Ok();
}

std::string AppToolLockID(const AppToolLock& lock) {
  const AppToolLock identity{"", lock.Suite, lock.Snapshot, lock.Roots, std::nullopt};
  auto encoded = EncodeCanonical(identity);
  return Sha256Hex(encoded ? *encoded : std::string());
}

AppToolLock NewAppToolLock(std::string_view suite, std::string_view snapshot, const std::vector<std::string>& tools) {
  AppToolLock lock{"", std::string(suite), std::string(snapshot), CanonicalAppTools(tools), std::nullopt};
  lock.ID = AppToolLockID(lock);
  return lock;
}

Status ValidateAppToolLock(const std::optional<AppToolLock>& lock, const AppRuntime& runtime) {
  if (!lock) return Ok();
  if (runtime.Tools.empty()) return Fail(Error("App tool lock has no declared tools"));
  const std::vector<std::string> tools = CanonicalAppTools(runtime.Tools);
  if (lock->Roots != tools) return Fail(Error("App tool lock does not match the declared tools"));
  if (lock->Suite.empty() || !MatchPattern(Pattern::kSnapshotStamp, lock->Snapshot)) {
    return Fail(Error("App tool lock is invalid"));
  }
  if (lock->Approval) {
    const AppToolApproval& a = *lock->Approval;
    if (a.Packages.empty() || !ValidText(a.ApprovedBy, 512, true) || !ValidText(a.ApprovedAt, 64, true)) {
      return Fail(Error("App tool approval is invalid"));
    }
    for (const std::string& package : a.Packages) {
      if (!std::binary_search(tools.begin(), tools.end(), package)) {
        return Fail(Error("App tool approval names an undeclared tool"));
      }
    }
  }
  if (lock->ID != AppToolLockID(*lock)) return Fail(Error("App tool lock id is invalid"));
  return Ok();
}

}  // namespace quillomar::portable
