#include <set>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/patterns.h"

namespace quillomar::portable {
namespace appdependencies_impl {

constexpr size_t kMaxDependencies = 512;

bool Bound(const AppDefinition& app) {
  return !app.Dependencies.empty() && !app.Dependencies.front().ConnectedID.empty();
}

}  // namespace appdependencies_impl

Status ValidateAppCapabilityAccess(const AppDefinition& app) {
  using namespace appdependencies_impl;
  if (app.Dependencies.size() > kMaxDependencies) return Fail(Error("App dependencies exceed limit"));
  const bool bound = Bound(app);
  std::set<std::string_view> names, connected;
  std::vector<std::string> accessKeys;
  for (const AppDependency& d : app.Dependencies) {
    if (!MatchPattern(Pattern::kDependencyName, d.Name)) {
      return Failf("App dependency name %q must be lowercase letters, digits, - or _ and start with a letter", d.Name);
    }
    if (!names.insert(d.Name).second) return Failf("App dependency %q is declared more than once", d.Name);
    if (d.Kind != "parser" && !ValidateCapabilityKind(d.Kind)) {
      return Failf("App dependency %q has an unknown kind %q; use database, data_service, mcp, skill or parser", d.Name,
                   d.Kind);
    }
    if (!ValidText(d.Description, 1048576, true)) {
      return Failf("App dependency %q needs a short description of what the App uses it for", d.Name);
    }
    if (bound == d.ConnectedID.empty()) return Failf("App dependency %q is not connected to a Doveza item", d.Name);
    if (bound) {
      if (!ValidEntityID(d.ConnectedID)) return Failf("App dependency %q is connected to an invalid item", d.Name);
      if (!connected.insert(d.ConnectedID).second) {
        return Failf("App dependencies %q and another name connect the same item", d.Name);
      }
    }
    if (d.IsCapabilityDependency()) accessKeys.push_back(bound ? d.ConnectedID : d.Name);
  }
  if (!bound && !app.RequiredCapabilityIDs.empty()) {
    return Fail(Error("app.json declares Data & skills under dependencies, not requiredCapabilityIds"));
  }
  if (bound && app.RequiredCapabilityIDs != accessKeys) {
    return Fail(Error("App required Data & skills must be its connected dependencies"));
  }
  if (app.CapabilityAccess.size() != accessKeys.size()) {
    return Fail(Error("capabilityAccess must have exactly one entry for each Data & skills dependency"));
  }
  for (const std::string& key : accessKeys) {
    auto entry = app.CapabilityAccess.find(key);
    if (entry == app.CapabilityAccess.end()) {
      return Failf("App dependency %s has no declared access scope in capabilityAccess", key);
    }
    if (auto st = ValidateCapabilityPermissions(entry->second); !st) {
      return Fail(Errorf("App dependency %s: %w", key, st.error()));
    }
  }
  return Ok();
}

AppDefinition UnbindAppDependencies(const AppDefinition& app) {
  if (!appdependencies_impl::Bound(app)) return app;
  AppDefinition out = app;
  out.CapabilityAccess.clear();
  out.RequiredCapabilityIDs.clear();
  for (AppDependency& d : out.Dependencies) {
    if (d.IsCapabilityDependency()) {
      auto entry = app.CapabilityAccess.find(d.ConnectedID);
      out.CapabilityAccess[d.Name] = entry == app.CapabilityAccess.end() ? CapabilityPermissions{} : entry->second;
    }
    d.ConnectedID.clear();
  }
  return out;
}

Result<AppDefinition> BindAppDependencies(const std::map<std::string, std::string>& connections,
                                          const AppDefinition& app) {
  const AppDefinition unbound = UnbindAppDependencies(app);
  AppDefinition out = unbound;
  out.CapabilityAccess.clear();
  out.RequiredCapabilityIDs.clear();
  for (AppDependency& d : out.Dependencies) {
    auto item = connections.find(d.Name);
    if (item == connections.end() || item->second.empty()) {
      return Failf("App dependency %q is not connected to anything in this Doveza", d.Name);
    }
    d.ConnectedID = item->second;
    if (d.IsCapabilityDependency()) {
      out.RequiredCapabilityIDs.push_back(item->second);
      auto entry = unbound.CapabilityAccess.find(d.Name);
      out.CapabilityAccess[item->second] =
          entry == unbound.CapabilityAccess.end() ? CapabilityPermissions{} : entry->second;
    }
  }
  return out;
}

Status ValidateAppModelAccess(const AppDefinition& app) {
  bool llm = app.Runtime.LLMPolicy.has_value();
  bool agent = app.Runtime.AgentPolicy.has_value();
  for (const AppActionDefinition& a : app.Actions) {
    llm = llm || a.Handler.LLMPolicy.has_value();
    agent = agent || a.Handler.AgentPolicy.has_value();
  }
  if (llm && !app.Runtime.ModelAccess.LLMCall) {
    return Fail(Error("model inference (llm_call) is not allowed for this App"));
  }
  if (agent && !app.Runtime.ModelAccess.AgentCall) {
    return Fail(Error("Agent execution (agent_call) is not allowed for this App"));
  }
  if ((!app.Runtime.Network.empty() || !app.Runtime.DirectNetwork.empty()) && !app.Runtime.ModelAccess.Network) {
    return Fail(Error("the internet is not allowed for this App: remove its runtime.network and runtime.directNetwork "
                      "sites"));
  }
  return Ok();
}

}  // namespace quillomar::portable
