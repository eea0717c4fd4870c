#include "core/PortableContractLib/model/content.h"

#include <algorithm>
#include <set>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/PortableContractLib/model/url.h"
#include "core/VersionControlLib/attachments/attachments.h"
#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace content_impl {

using ValueMap = std::map<std::string, json::Value>;

constexpr size_t kMaxOperations = 256;
constexpr size_t kMaxConfigMembers = 10000;
constexpr size_t kMaxArguments = 10000;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A free-form object checked as ValidateJSONValue checks an object at `depth`.
Status ValidateObject(const std::optional<ValueMap>& object, int depth) {
  if (!object) return Ok();
  if (object->size() > kMaxConfigMembers) return Fail(Error("JSON object exceeds portable limit"));
  for (const auto& [key, value] : *object) {
    if (key.size() > 1024) return Fail(Error("JSON key exceeds portable limit"));
    QUILLOMAR_TRY(ValidateJSONValue(value, depth + 1));
  }
  return Ok();
}

bool ValidRelay(const std::optional<RelayRef>& relay) {
  return relay && ValidEntityID(relay->OrganizationID) && ValidEntityID(relay->UpstreamResourceID);
}

Status validateCapabilityAccess(const DatasourceAccess& access, const Options& options) {
  if (access.PortableConfig && access.PortableConfig->size() > kMaxConfigMembers) {
    return Fail(Error("Data & skills connection config exceeds limit"));
  }
  QUILLOMAR_TRY(ValidateObject(access.PortableConfig, 0));
  if (access.Mode == "relay") {
    if (!options.AllowRelay || !ValidRelay(access.RelayRef) ||
        (access.PortableConfig && !access.PortableConfig->empty())) {
      return Fail(Error("invalid relay connection"));
    }
    return Ok();
  }
  if (access.Mode == "direct") {
    if (access.RelayRef) return Fail(Error("direct connection contains relay state"));
    return Ok();
  }
  return Fail(Error("invalid Data & skills connection mode"));
}

Status validateCapabilityOperations(const std::optional<std::vector<CapabilityOperationContract>>& list) {
  if (!list) return Ok();
  if (list->size() > kMaxOperations) return Fail(Error("Data & skills operation count exceeds limit"));
  std::set<std::string_view> names;
  for (const CapabilityOperationContract& op : *list) {
    if (op.Name.size() > 128 || !MatchPattern(Pattern::kOperationName, op.Name) || !names.insert(op.Name).second ||
        !ValidText(op.Title, 4096, false) || !ValidText(op.Description, 1048576, false)) {
      return Fail(Error("invalid or duplicate Data & skills operation"));
    }
    if ((op.Effect != "read" && op.Effect != "write") || !op.InputSchema || !ValidDigest(op.SchemaHash)) {
      return Fail(Error("invalid Data & skills operation contract"));
    }
    if (!ValidateObject(op.InputSchema, 0) || !HashMatches(*op.InputSchema, op.SchemaHash)) {
      return Fail(Error("invalid Data & skills operation schema digest"));
    }
  }
  return Ok();
}

bool SchemeAllowed(const URL& u, const Options& options) {
  return u.Scheme == "https" || (u.Scheme == "http" && options.AllowHTTP);
}

bool ValidEndpoint(std::string_view endpoint, const Options& options) {
  if (TrimSpace(endpoint).size() != endpoint.size()) return false;
  auto u = ParseURL(endpoint);
  return u && !u->HasUserInfo && !u->Host.empty() && !u->HasFragment && SchemeAllowed(*u, options);
}

Status validateMCPCapabilityContent(const Options& options, const MCPCapabilityContent& c) {
  if (!ValidText(c.ProtocolVersion, 4096, true) || !ValidText(c.ServerName, 4096, false) ||
      !ValidText(c.ServerVersion, 4096, false)) {
    return Fail(Error("invalid MCP protocol or server metadata"));
  }
  const MCPAuthenticationContract& auth = c.Authentication;
  if (c.TransportKind == "local_stdio") {
    if (!c.Local || c.RelayRef || !c.Endpoint.empty() || !auth.Kind.empty() || !auth.HeaderName.empty() ||
        !auth.OAuthClientID.empty()) {
      return Fail(Error("invalid local MCP transport"));
    }
    QUILLOMAR_TRY(ValidateMCPLocalContent(options, *c.Local));
  } else if (c.TransportKind == "remote_streamable_http") {
    if (c.Local) return Fail(Error("remote MCP contains local deployment"));
    if (c.RelayRef) {
      if (!options.AllowRelay || !ValidRelay(c.RelayRef) || !c.Endpoint.empty() || auth.Kind != "none" ||
          !auth.HeaderName.empty() || !auth.OAuthClientID.empty()) {
        return Fail(Error("invalid Team relay MCP connection"));
      }
    } else {
      if (!ValidEndpoint(c.Endpoint, options)) return Fail(Error("invalid MCP endpoint"));
      QUILLOMAR_TRY(validateMCPAuthentication(auth.Kind, auth.HeaderName, auth.OAuthClientID));
    }
  } else {
    return Fail(Error("invalid MCP transport"));
  }
  std::map<std::string, std::string, std::less<>> snapshot;
  if (c.ToolSnapshot && !c.ToolSnapshot->empty()) {
    auto tools = validateMCPSnapshot(*c.ToolSnapshot);
    if (!tools) return Fail(tools.error());
    for (const MCPToolIdentity& t : *tools) snapshot.emplace(t.Name, t.SchemaHash);
  }
  if (c.Tools) {
    for (const CapabilityOperationContract& tool : *c.Tools) {
      const auto it = snapshot.find(tool.Name);
      if (it == snapshot.end() || it->second != tool.SchemaHash) {
        return Fail(Error("MCP operation is outside the discovered tool snapshot"));
      }
    }
  }
  return validateCapabilityOperations(c.Tools);
}

struct Ecosystem {
  std::string_view name, lockFormat, resolverContract;
  Pattern packageName;
};
constexpr Ecosystem kEcosystems[] = {
    {"npm", "package-lock-v3", "npm11-lock-v3", Pattern::kNpmPackageName},
    {"pypi", "uv-lock", "uv-0.8.3-mcp1-lock-v1", Pattern::kPyPIPackageName},
};

}  // namespace content_impl

bool cleanRelativePath(std::string_view p) {
  if (p.empty() || p == "." || p == ".." || p.front() == '/' || p.starts_with("../")) return false;
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  return platform::CleanPath(p) == p;
}

Status ValidateBundleSourceProvenance(const BundleSourceProvenance& p) {
  if (!ValidHexDigest(p.PayloadSHA)) return Fail(Error("bundle source digest is invalid"));
  if (p.Kind == "git_https") {
    const bool commit = p.GitCommit.size() == 40 && MatchPattern(Pattern::kHexadecimal, p.GitCommit);
    if (!validHTTPSURL(p.URL) || !commit) return Fail(Error("bundle Git source is invalid"));
  } else if (p.Kind == "https_archive") {
    if (!validHTTPSURL(p.URL)) return Fail(Error("bundle archive source is invalid"));
  } else if (p.Kind == "local_zip" || p.Kind == "local_directory") {
    // Without separators the name is its own last path element.
    if (p.Basename.empty() || p.Basename.find_first_of("/\\") != std::string::npos || !p.URL.empty()) {
      return Fail(Error("local bundle source is invalid"));
    }
  } else {
    return Fail(Error("bundle source kind is invalid"));
  }
  if (!p.SourceSubpath.empty()) {
    auto normalized = bundle::normalizeBundlePath(p.SourceSubpath, 512);
    if (!normalized || *normalized != p.SourceSubpath) return Fail(Error("bundle source subpath is invalid"));
  }
  return Ok();
}

Status ValidateMCPLocalContent(const Options& options, const MCPLocalCapabilityContent& local) {
  using namespace content_impl;
  const Ecosystem* eco = nullptr;
  for (const Ecosystem& e : kEcosystems) {
    if (local.Ecosystem == e.name) eco = &e;
  }
  if (eco == nullptr) return Fail(Error("local MCP ecosystem must be npm or pypi"));
  if (local.RuntimeContract != "toolchain-v2" || local.LockFormat != eco->lockFormat ||
      local.ResolverContract != eco->resolverContract) {
    return Fail(Error("local MCP runtime, lock, or resolver does not match its ecosystem"));
  }
  auto origin = ParseURL(local.RegistryOrigin);
  if (!origin || origin->Host.empty() || origin->HasUserInfo || origin->HasQuery || origin->HasFragment ||
      !SchemeAllowed(*origin, options)) {
    return Fail(Error("local MCP registry origin is invalid"));
  }
  if (local.Source == "bundle") {
    if (!local.Bundle || !local.PackageName.empty() || !local.ResolvedVersion.empty()) {
      return Fail(Error("local MCP bundle source is invalid"));
    }
    if (!ValidDigest(local.Bundle->BundleRef) || !cleanRelativePath(local.Bundle->StartFile)) {
      return Fail(Error("local MCP bundle is invalid"));
    }
    QUILLOMAR_TRY(ValidateBundleSourceProvenance(local.Bundle->Provenance));
  } else if (local.Source == "registry") {
    if (local.Bundle) return Fail(Error("local MCP registry package cannot carry a bundle"));
    if (local.PackageName.size() > 512 || !MatchPattern(eco->packageName, local.PackageName)) {
      return Fail(Error("local MCP package name is invalid"));
    }
    const bool hasDigit = std::any_of(local.ResolvedVersion.begin(), local.ResolvedVersion.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
    if (local.ResolvedVersion.size() > 128 || !MatchPattern(Pattern::kResolvedVersion, local.ResolvedVersion) ||
        !hasDigit) {
      return Fail(Error("local MCP package version must be an exact resolved version"));
    }
  } else {
    return Fail(Error("local MCP source is invalid"));
  }
  if (!cleanRelativePath(local.Entrypoint)) return Fail(Error("local MCP entrypoint must be a clean relative path"));
  if (local.Arguments.size() > kMaxArguments) return Fail(Error("local MCP argument count exceeds limit"));
  for (const std::string& arg : local.Arguments) {
    if (arg.size() > 4096 || arg.find('\0') != std::string::npos) {
      return Fail(Error("local MCP argv contains an invalid value"));
    }
  }
  if (!ValidDigest(local.LockObjectHash)) return Fail(Error("local MCP lock pin is invalid"));
  return Ok();
}

Status ValidateCapabilityContent(const CapabilityContent& c, const Options& options) {
  using namespace content_impl;
  if (c.FormatVersion != 1) return Fail(Error("unsupported Data & skills content format"));
  QUILLOMAR_TRY(ValidateCapabilityKind(c.Kind));
  const int payloads = (c.Database ? 1 : 0) + (c.DataService ? 1 : 0) + (c.MCP ? 1 : 0) + (c.Skill ? 1 : 0);
  if (payloads != 1) return Fail(Error("Data & skills content must contain exactly one typed payload"));
  if (c.Kind == "database") {
    if (!c.Database) return Fail(Error("Database content is missing"));
    const DatabaseCapabilityContent& db = *c.Database;
    if (!ValidText(db.ConnectorID, 4096, true) || !validSQLIdentifier(db.SQLNamespace)) {
      return Fail(Error("invalid database connector or SQL namespace"));
    }
    const std::string lower = LowerASCII(TrimSpace(db.SQLNamespace));
    if (lower == "main" || lower == "temp" || lower == "memory" || lower == "system") {
      return Fail(Error("SQL namespace conflicts with a reserved catalog"));
    }
    if (db.QueryPolicy.AgentAccess != "semantic_only" && db.QueryPolicy.AgentAccess != "semantic_and_raw") {
      return Fail(Error("invalid database query policy"));
    }
    return validateCapabilityAccess(db.Access, options);
  }
  if (c.Kind == "data_service") {
    if (!c.DataService) return Fail(Error("Data service content is missing"));
    if (!ValidText(c.DataService->ProviderID, 4096, true)) return Fail(Error("invalid data-service provider"));
    QUILLOMAR_TRY(validateCapabilityAccess(c.DataService->Access, options));
    return validateCapabilityOperations(c.DataService->Operations);
  }
  if (c.Kind == "mcp") {
    if (!c.MCP) return Fail(Error("MCP content is missing"));
    return validateMCPCapabilityContent(options, *c.MCP);
  }
  if (!c.Skill) return Fail(Error("Skill content is missing"));
  const SkillCapabilityContent& s = *c.Skill;
  if ((s.Activation != "implicit" && s.Activation != "explicit_only") || !ValidDigest(s.BundleRef) ||
      !ValidText(s.RuntimeContract, 128, true)) {
    return Fail(Error("invalid Skill bundle or runtime contract"));
  }
  if (s.RuntimeBaseline) {
    if (s.RuntimeContract != "toolchain-v2") return Fail(Error("Skill runtime baseline requires executable content"));
    QUILLOMAR_TRY(ValidateSkillRuntimeBaseline(*s.RuntimeBaseline));
  }
  return ValidateBundleSourceProvenance(s.Provenance);
}

Result<CapabilityContent> DecodeCapabilityContent(std::string_view payload, std::string_view kind,
                                                  const Options& options) {
  if (payload.size() > kMaxCapabilityContentBytes) return Fail(Error("Data & skills content exceeds metadata budget"));
  CapabilityContent c;
  QUILLOMAR_TRY(DecodeStrict(payload, c));
  if (c.Kind != kind) return Fail(Error("Data & skills content type does not match its item"));
  QUILLOMAR_TRY(ValidateCapabilityContent(c, options));
  return c;
}

Result<EncodedCapabilityContent> EncodeCapabilityContent(const CapabilityContent& content, const Options& options) {
  QUILLOMAR_TRY(ValidateCapabilityContent(content, options));
  auto bytes = EncodeCanonical(content);
  if (!bytes) return Fail(bytes.error());
  auto ref = attachments::AttachmentHash(*bytes, static_cast<int64_t>(kMaxCapabilityContentBytes));
  if (!ref) return Fail(ref.error());
  return EncodedCapabilityContent{std::move(*bytes), std::move(*ref)};
}

Result<std::vector<std::string>> CapabilityContentDependencies(const CapabilityContent& content,
                                                               const CapabilityDefinition& definition) {
  QUILLOMAR_TRY(ValidateCapabilityDefinition(definition));
  if (content.Kind != definition.Kind) return Fail(Error("Data & skills content type differs"));
  std::vector<std::string> refs{definition.CurrentContentRef};
  if (content.MCP && content.MCP->Local) {
    refs.push_back(content.MCP->Local->LockObjectHash);
    if (content.MCP->Local->Bundle) refs.push_back(content.MCP->Local->Bundle->BundleRef);
  }
  if (content.Skill) refs.push_back(content.Skill->BundleRef);
  std::sort(refs.begin(), refs.end());
  for (const std::string& ref : refs) {
    if (!ValidDigest(ref)) return Fail(Error("invalid Data & skills dependency"));
  }
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(RelayRef)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DatasourceAccess)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DatasourceQueryPolicy)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DatabaseCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityOperationContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DataServiceCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(MCPAuthenticationContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(BundleSourceProvenance)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(MCPLocalBundle)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(MCPLocalCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(MCPCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SkillCapabilityContent)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityContent)

}  // namespace quillomar::portable
