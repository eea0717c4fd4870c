// The kind-specific content of a Data & skills item: one JSON record stored as a blob, whose object identity is the
// item's content reference. Its records, validation, strict decoding, canonical encoding with the content reference,
// the provenance of bundles, and the stored objects an item depends on. Pure functions, safe on any thread.
//
// Digests here are 64 characters from 0-9 and a-f (upper case fails), except a bundle's payloadSha256, which takes
// either letter case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

// What callers allow: plain "http" for remote MCP endpoints and registry origins, and Team relay connections.
struct Options {
  bool AllowHTTP = false;
  bool AllowRelay = false;
};

struct RelayRef {
  std::string OrganizationID;
  std::string UpstreamResourceID;
};
constexpr auto FieldsOf(RecordTag<RelayRef>) {
  return FieldTable{Field("organizationId", &RelayRef::OrganizationID),
                    Field("upstreamResourceId", &RelayRef::UpstreamResourceID)};
}

struct DatasourceAccess {
  std::string Mode;  // "direct" or "relay"
  std::optional<std::map<std::string, json::Value>> PortableConfig;
  std::optional<portable::RelayRef> RelayRef;
};
constexpr auto FieldsOf(RecordTag<DatasourceAccess>) {
  return FieldTable{Field("mode", &DatasourceAccess::Mode), Field("portableConfig", &DatasourceAccess::PortableConfig),
                    FieldOmitEmpty("relayRef", &DatasourceAccess::RelayRef)};
}

struct DatasourceQueryPolicy {
  std::string AgentAccess;  // "semantic_only" or "semantic_and_raw"
};
constexpr auto FieldsOf(RecordTag<DatasourceQueryPolicy>) {
  return FieldTable{Field("agentAccess", &DatasourceQueryPolicy::AgentAccess)};
}

struct DatabaseCapabilityContent {
  std::string ConnectorID;
  std::string SQLNamespace;
  DatasourceAccess Access;
  DatasourceQueryPolicy QueryPolicy;
};
constexpr auto FieldsOf(RecordTag<DatabaseCapabilityContent>) {
  return FieldTable{Field("connectorId", &DatabaseCapabilityContent::ConnectorID),
                    Field("sqlNamespace", &DatabaseCapabilityContent::SQLNamespace),
                    Field("access", &DatabaseCapabilityContent::Access),
                    Field("queryPolicy", &DatabaseCapabilityContent::QueryPolicy)};
}

// One operation of a data service or one tool of an MCP server.
struct CapabilityOperationContract {
  std::string Name;
  std::string Title;
  std::string Description;
  std::optional<std::map<std::string, json::Value>> InputSchema;  // an empty object is present, null is not
  std::string SchemaHash;                                          // HashJSON of the input schema
  std::string Effect;                                              // "read" or "write"
};
constexpr auto FieldsOf(RecordTag<CapabilityOperationContract>) {
  return FieldTable{Field("name", &CapabilityOperationContract::Name),
                    FieldOmitEmpty("title", &CapabilityOperationContract::Title),
                    FieldOmitEmpty("description", &CapabilityOperationContract::Description),
                    Field("inputSchema", &CapabilityOperationContract::InputSchema),
                    Field("schemaHash", &CapabilityOperationContract::SchemaHash),
                    Field("effect", &CapabilityOperationContract::Effect)};
}

struct DataServiceCapabilityContent {
  std::string ProviderID;
  DatasourceAccess Access;
  std::optional<std::vector<CapabilityOperationContract>> Operations;
};
constexpr auto FieldsOf(RecordTag<DataServiceCapabilityContent>) {
  return FieldTable{Field("providerId", &DataServiceCapabilityContent::ProviderID),
                    Field("access", &DataServiceCapabilityContent::Access),
                    Field("operations", &DataServiceCapabilityContent::Operations)};
}

struct MCPAuthenticationContract {
  std::string Kind;
  std::string HeaderName;
  std::string OAuthClientID;
};
constexpr auto FieldsOf(RecordTag<MCPAuthenticationContract>) {
  return FieldTable{Field("kind", &MCPAuthenticationContract::Kind),
                    FieldOmitEmpty("headerName", &MCPAuthenticationContract::HeaderName),
                    FieldOmitEmpty("oauthClientId", &MCPAuthenticationContract::OAuthClientID)};
}

// Where a bundle came from.
struct BundleSourceProvenance {
  std::string Kind;  // "git_https", "https_archive", "local_zip" or "local_directory"
  std::string Basename;
  std::string URL;
  std::string GitCommit;
  std::string SourceSubpath;
  std::string PayloadSHA;
};
constexpr auto FieldsOf(RecordTag<BundleSourceProvenance>) {
  return FieldTable{Field("kind", &BundleSourceProvenance::Kind),
                    FieldOmitEmpty("basename", &BundleSourceProvenance::Basename),
                    FieldOmitEmpty("url", &BundleSourceProvenance::URL),
                    FieldOmitEmpty("gitCommit", &BundleSourceProvenance::GitCommit),
                    FieldOmitEmpty("sourceSubpath", &BundleSourceProvenance::SourceSubpath),
                    Field("payloadSha256", &BundleSourceProvenance::PayloadSHA)};
}

struct MCPLocalBundle {
  std::string BundleRef;
  std::string StartFile;
  BundleSourceProvenance Provenance;
};
constexpr auto FieldsOf(RecordTag<MCPLocalBundle>) {
  return FieldTable{Field("bundleRef", &MCPLocalBundle::BundleRef), Field("startFile", &MCPLocalBundle::StartFile),
                    Field("provenance", &MCPLocalBundle::Provenance)};
}

// A local MCP server run inside the sandbox.
struct MCPLocalCapabilityContent {
  std::string Source;  // "bundle" or "registry"
  std::optional<MCPLocalBundle> Bundle;
  std::string Ecosystem;  // "npm" or "pypi"
  std::string RegistryOrigin;
  std::string PackageName;
  std::string ResolvedVersion;
  std::string RuntimeContract;
  std::string Entrypoint;
  std::vector<std::string> Arguments;
  std::string LockObjectHash;
  std::string LockFormat;
  std::string ResolverContract;
};
constexpr auto FieldsOf(RecordTag<MCPLocalCapabilityContent>) {
  return FieldTable{Field("source", &MCPLocalCapabilityContent::Source),
                    FieldOmitEmpty("bundle", &MCPLocalCapabilityContent::Bundle),
                    Field("ecosystem", &MCPLocalCapabilityContent::Ecosystem),
                    Field("registryOrigin", &MCPLocalCapabilityContent::RegistryOrigin),
                    Field("packageName", &MCPLocalCapabilityContent::PackageName),
                    Field("resolvedVersion", &MCPLocalCapabilityContent::ResolvedVersion),
                    Field("runtimeContract", &MCPLocalCapabilityContent::RuntimeContract),
                    Field("entrypoint", &MCPLocalCapabilityContent::Entrypoint),
                    FieldOmitEmpty("arguments", &MCPLocalCapabilityContent::Arguments),
                    Field("lockObjectHash", &MCPLocalCapabilityContent::LockObjectHash),
                    Field("lockFormat", &MCPLocalCapabilityContent::LockFormat),
                    Field("resolverContract", &MCPLocalCapabilityContent::ResolverContract)};
}

struct MCPCapabilityContent {
  std::optional<std::vector<MCPToolIdentity>> ToolSnapshot;
  std::string TransportKind;  // "local_stdio" or "remote_streamable_http"
  std::string Endpoint;
  std::string ProtocolVersion;
  std::string ServerName;
  std::string ServerVersion;
  std::optional<std::vector<CapabilityOperationContract>> Tools;
  MCPAuthenticationContract Authentication;
  std::optional<MCPLocalCapabilityContent> Local;
  std::optional<portable::RelayRef> RelayRef;
};
constexpr auto FieldsOf(RecordTag<MCPCapabilityContent>) {
  return FieldTable{Field("toolSnapshot", &MCPCapabilityContent::ToolSnapshot),
                    Field("transportKind", &MCPCapabilityContent::TransportKind),
                    FieldOmitEmpty("endpoint", &MCPCapabilityContent::Endpoint),
                    Field("protocolVersion", &MCPCapabilityContent::ProtocolVersion),
                    FieldOmitEmpty("serverName", &MCPCapabilityContent::ServerName),
                    FieldOmitEmpty("serverVersion", &MCPCapabilityContent::ServerVersion),
                    Field("tools", &MCPCapabilityContent::Tools),
                    Field("authentication", &MCPCapabilityContent::Authentication),
                    FieldOmitEmpty("local", &MCPCapabilityContent::Local),
                    FieldOmitEmpty("relayRef", &MCPCapabilityContent::RelayRef)};
}

struct SkillCapabilityContent {
  std::string Activation;  // "implicit" or "explicit_only"
  std::string BundleRef;
  std::string RuntimeContract;  // "toolchain-v2" marks executable content
  std::optional<SkillRuntimeBaseline> RuntimeBaseline;
  BundleSourceProvenance Provenance;
};
constexpr auto FieldsOf(RecordTag<SkillCapabilityContent>) {
  return FieldTable{Field("activation", &SkillCapabilityContent::Activation),
                    Field("bundleRef", &SkillCapabilityContent::BundleRef),
                    Field("runtimeContract", &SkillCapabilityContent::RuntimeContract),
                    FieldOmitEmpty("runtimeBaseline", &SkillCapabilityContent::RuntimeBaseline),
                    Field("provenance", &SkillCapabilityContent::Provenance)};
}

struct CapabilityContent {
  int64_t FormatVersion = 0;
  std::string Kind;
  std::optional<DatabaseCapabilityContent> Database;
  std::optional<DataServiceCapabilityContent> DataService;
  std::optional<MCPCapabilityContent> MCP;
  std::optional<SkillCapabilityContent> Skill;
};
constexpr auto FieldsOf(RecordTag<CapabilityContent>) {
  return FieldTable{Field("formatVersion", &CapabilityContent::FormatVersion), Field("kind", &CapabilityContent::Kind),
                    FieldOmitEmpty("database", &CapabilityContent::Database),
                    FieldOmitEmpty("dataService", &CapabilityContent::DataService),
                    FieldOmitEmpty("mcp", &CapabilityContent::MCP), FieldOmitEmpty("skill", &CapabilityContent::Skill)};
}

inline constexpr size_t kMaxCapabilityContentBytes = 16777216;

struct EncodedCapabilityContent {
  std::string Bytes;       // the canonical encoding, stored as a blob
  std::string ContentRef;  // the blob's object identity
};

Status ValidateCapabilityContent(const CapabilityContent& content, const Options& options);
// Size, strict decoding, the item's kind, then the validation.
Result<CapabilityContent> DecodeCapabilityContent(std::string_view payload, std::string_view kind,
                                                  const Options& options);
// Validates, encodes canonically and names the bytes as the blob object they become.
Result<EncodedCapabilityContent> EncodeCapabilityContent(const CapabilityContent& content, const Options& options);
// The stored objects an item needs besides its definition: the content blob, a local MCP server's lock and bundle,
// a Skill's bundle; sorted, without repeats.
Result<std::vector<std::string>> CapabilityContentDependencies(const CapabilityContent& content,
                                                               const CapabilityDefinition& definition);
Status ValidateMCPLocalContent(const Options& options, const MCPLocalCapabilityContent& local);
Status ValidateBundleSourceProvenance(const BundleSourceProvenance& provenance);

// Not empty, not "." or "..", not rooted or below "..", no "\", ":" or NUL, and already clean.
bool cleanRelativePath(std::string_view path);

QUILLOMAR_PORTABLE_RECORD_EXTERN(RelayRef)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DatasourceAccess)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DatasourceQueryPolicy)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DatabaseCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityOperationContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DataServiceCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_EXTERN(MCPAuthenticationContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(BundleSourceProvenance)
QUILLOMAR_PORTABLE_RECORD_EXTERN(MCPLocalBundle)
QUILLOMAR_PORTABLE_RECORD_EXTERN(MCPLocalCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_EXTERN(MCPCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SkillCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityContent)

}  // namespace quillomar::portable
