// Helpers shared by the tests of the portable model.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/content.h"
#include "core/base/result.h"

namespace quillomar::portable::testing {

// "ok" or the failure's message, for tables of expected messages.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Valid content of each Data & skills item kind, for tests that need one to start from.
inline json::Value ContentSchema(std::string_view text) { return *json::Parse(text); }

inline std::map<std::string, json::Value> ContentSchemaMap(std::string_view text) {
  std::map<std::string, json::Value> m;
  const json::Value v = ContentSchema(text);
  for (const auto& member : v.Members()) m[member.key] = member.value;
  return m;
}

inline CapabilityOperationContract ContentOperation(std::string name,
                                                    std::string_view schema = R"({"type":"object"})") {
  CapabilityOperationContract op;
  op.Name = std::move(name);
  op.InputSchema = ContentSchemaMap(schema);
  op.SchemaHash = *HashJSON(*op.InputSchema);
  op.Effect = "read";
  return op;
}

inline CapabilityContent DatabaseContent() {
  CapabilityContent c;
  c.FormatVersion = 1;
  c.Kind = "database";
  c.Database.emplace();
  c.Database->ConnectorID = "postgres";
  c.Database->SQLNamespace = "sales";
  c.Database->Access.Mode = "direct";
  c.Database->Access.PortableConfig = ContentSchemaMap(R"({"host":"db","port":5432})");
  c.Database->QueryPolicy.AgentAccess = "semantic_only";
  return c;
}

inline CapabilityContent DataServiceContent() {
  CapabilityContent c;
  c.FormatVersion = 1;
  c.Kind = "data_service";
  c.DataService.emplace();
  c.DataService->ProviderID = "weather";
  c.DataService->Access.Mode = "direct";
  c.DataService->Operations = std::vector{ContentOperation("forecast")};
  return c;
}

inline BundleSourceProvenance ContentProvenance() {
  BundleSourceProvenance p;
  p.Kind = "local_zip";
  p.Basename = "a.zip";
  p.PayloadSHA = std::string(64, 'F');
  return p;
}

inline CapabilityContent RemoteMCPContent() {
  CapabilityContent c;
  c.FormatVersion = 1;
  c.Kind = "mcp";
  c.MCP.emplace();
  c.MCP->TransportKind = "remote_streamable_http";
  c.MCP->Endpoint = "https://mcp.example.com/v1?team=1";
  c.MCP->ProtocolVersion = "2025-06-18";
  c.MCP->Authentication.Kind = "bearer";
  const auto tool = ContentOperation("search");
  c.MCP->ToolSnapshot = std::vector<MCPToolIdentity>{{"search", tool.SchemaHash}, {"fetch", std::string(64, '0')}};
  c.MCP->Tools = std::vector{tool};
  return c;
}

// A local MCP server of the "npm" ecosystem whose lock object is `lock`, without a bundle.
inline CapabilityContent LocalMCPContent(const std::string& lock) {
  CapabilityContent c = RemoteMCPContent();
  c.MCP->TransportKind = "local_stdio";
  c.MCP->Endpoint.clear();
  c.MCP->Authentication = {};
  auto& l = c.MCP->Local.emplace();
  l.Source = "registry";
  l.Ecosystem = "npm";
  l.RegistryOrigin = "https://registry.npmjs.org";
  l.PackageName = "@scope/server";
  l.ResolvedVersion = "1.2.3";
  l.RuntimeContract = "toolchain-v2";
  l.Entrypoint = "dist/index.js";
  l.LockObjectHash = lock;
  l.LockFormat = "package-lock-v3";
  l.ResolverContract = "npm11-lock-v3";
  return c;
}

// A Skill whose files are the bundle tree `bundle`.
inline CapabilityContent SkillContent(const std::string& bundle) {
  CapabilityContent c;
  c.FormatVersion = 1;
  c.Kind = "skill";
  c.Skill.emplace();
  c.Skill->Activation = "implicit";
  c.Skill->BundleRef = bundle;
  c.Skill->RuntimeContract = "instructions-v1";
  c.Skill->Provenance = ContentProvenance();
  return c;
}

}  // namespace quillomar::portable::testing
