// The App definition: the manifest of a small program people run against a Doveza (an interactive App, a web page
// with TypeScript Actions, or a command App of Python Actions), stored as `app.json` and as the definitions of the
// domain "apps". The records it holds, their accessors, and the rules over them: dependencies and model access,
// Actions and their policies, the overview, the standalone declaration, tools and the tool lock, App tag sets, and
// the check of a whole definition (`validateApp`). Pure functions, safe on any thread.
//
// Records encode their fields in the order declared here; that order is what digests hash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DefinitionCoreLib/llmpolicy.h"
#include "core/PortableContractLib/model/appdata.h"
#include "core/PortableContractLib/model/appparams.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/permissions.h"
#include "core/PortableContractLib/model/presetmerge.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

using JSONObject = std::map<std::string, json::Value>;
using definitioncore::LLMExecutionPolicy;

// ---------------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------------

struct AppAgentPolicy {
  std::optional<JSONObject> ResponseSchema;
};
constexpr auto FieldsOf(RecordTag<AppAgentPolicy>) {
  return FieldTable{Field("responseSchema", &AppAgentPolicy::ResponseSchema)};
}

struct AppModelAccess {
  bool LLMCall = false;
  bool AgentCall = false;
  bool Network = false;
};
constexpr auto FieldsOf(RecordTag<AppModelAccess>) {
  return FieldTable{Field("llmCall", &AppModelAccess::LLMCall), Field("agentCall", &AppModelAccess::AgentCall),
                    Field("network", &AppModelAccess::Network)};
}

struct AppNetworkSite {
  std::string Origin;
  std::string Purpose;
};
constexpr auto FieldsOf(RecordTag<AppNetworkSite>) {
  return FieldTable{Field("origin", &AppNetworkSite::Origin), Field("purpose", &AppNetworkSite::Purpose)};
}

struct AppDirectHost {
  std::string Host;  // a lower-case host name or an IP address
  int64_t Port = 0;  // 0 means 443
  std::string Reason;

  int64_t TCPPort() const { return Port == 0 ? 443 : Port; }
  bool IsAddress() const;
  // The host alone for port 0 or 443, else host (bracketed when it holds ":") ":" port.
  std::string Label() const;
};
constexpr auto FieldsOf(RecordTag<AppDirectHost>) {
  return FieldTable{Field("host", &AppDirectHost::Host), FieldOmitEmpty("port", &AppDirectHost::Port),
                    Field("reason", &AppDirectHost::Reason)};
}

struct AppRuntime {
  std::optional<LLMExecutionPolicy> LLMPolicy;
  std::optional<AppAgentPolicy> AgentPolicy;
  AppModelAccess ModelAccess;
  bool State = false;
  std::vector<std::string> StateScopes;  // never encoded or decoded
  std::vector<AppNetworkSite> Network;
  std::vector<AppDirectHost> DirectNetwork;
  std::vector<std::string> Tools;
  std::string Compute;  // "" or "heavy"
  std::optional<AppDataDeclaration> AppData;

  // "direct" with direct hosts, else "broker" with network sites, else "none".
  std::string NetworkTier() const;
  std::vector<std::string> NetworkOrigins() const;
};
constexpr auto FieldsOf(RecordTag<AppRuntime>) {
  return FieldTable{FieldOmitEmpty("llmPolicy", &AppRuntime::LLMPolicy),
                    FieldOmitEmpty("agentPolicy", &AppRuntime::AgentPolicy),
                    Field("modelAccess", &AppRuntime::ModelAccess),
                    FieldOmitEmpty("state", &AppRuntime::State),
                    FieldOmitEmpty("network", &AppRuntime::Network),
                    FieldOmitEmpty("directNetwork", &AppRuntime::DirectNetwork),
                    FieldOmitEmpty("tools", &AppRuntime::Tools),
                    FieldOmitEmpty("compute", &AppRuntime::Compute),
                    FieldOmitEmpty("appData", &AppRuntime::AppData)};
}
// Strict, except that a member "effects" is accepted with any value and dropped.
Status FromJSON(const json::Value& v, AppRuntime& runtime, const json::DecodeOptions& options);

struct AppSecretDeclaration {
  std::string Name;
  std::string Label;
  std::string Help;
  bool Required = false;
  std::vector<std::string> Origins;
  bool GivenToTools = false;
};
constexpr auto FieldsOf(RecordTag<AppSecretDeclaration>) {
  return FieldTable{Field("name", &AppSecretDeclaration::Name),
                    Field("label", &AppSecretDeclaration::Label),
                    FieldOmitEmpty("help", &AppSecretDeclaration::Help),
                    FieldOmitEmpty("required", &AppSecretDeclaration::Required),
                    FieldOmitEmpty("origins", &AppSecretDeclaration::Origins),
                    FieldOmitEmpty("givenToTools", &AppSecretDeclaration::GivenToTools)};
}

struct AppFrontendDefinition {
  int64_t ProtocolVersion = 0;
  std::string Entry;
  std::string HTML;
  std::string CSS;
  std::string JavaScript;
};
constexpr auto FieldsOf(RecordTag<AppFrontendDefinition>) {
  return FieldTable{Field("protocolVersion", &AppFrontendDefinition::ProtocolVersion),
                    FieldOmitEmpty("entry", &AppFrontendDefinition::Entry),
                    FieldOmitEmpty("html", &AppFrontendDefinition::HTML),
                    FieldOmitEmpty("css", &AppFrontendDefinition::CSS),
                    FieldOmitEmpty("javaScript", &AppFrontendDefinition::JavaScript)};
}

struct AppPresentationDefinition {
  int64_t Version = 0;
  std::string Template;
  std::optional<JSONObject> InitialData;
  std::string Icon;
  std::string Accent;
};
constexpr auto FieldsOf(RecordTag<AppPresentationDefinition>) {
  return FieldTable{Field("version", &AppPresentationDefinition::Version),
                    Field("template", &AppPresentationDefinition::Template),
                    FieldOmitEmpty("initialData", &AppPresentationDefinition::InitialData),
                    FieldOmitEmpty("icon", &AppPresentationDefinition::Icon),
                    FieldOmitEmpty("accent", &AppPresentationDefinition::Accent)};
}

struct AppRevisionInfo {
  std::string Provenance;
  std::string RestoredFrom;
  std::string Note;
  std::optional<DeliverySource> Delivery;
};
constexpr auto FieldsOf(RecordTag<AppRevisionInfo>) {
  return FieldTable{Field("provenance", &AppRevisionInfo::Provenance),
                    FieldOmitEmpty("restoredFrom", &AppRevisionInfo::RestoredFrom),
                    FieldOmitEmpty("note", &AppRevisionInfo::Note),
                    FieldOmitEmpty("delivery", &AppRevisionInfo::Delivery)};
}

struct AppFunctionDefinition {
  std::string ID;
  std::string Entry;
  std::optional<JSONObject> InputSchema;
  std::optional<JSONObject> ResultSchema;
  int64_t TimeoutSeconds = 0;
  std::string PythonCode;
};
constexpr auto FieldsOf(RecordTag<AppFunctionDefinition>) {
  return FieldTable{Field("id", &AppFunctionDefinition::ID),
                    Field("entry", &AppFunctionDefinition::Entry),
                    Field("inputSchema", &AppFunctionDefinition::InputSchema),
                    Field("resultSchema", &AppFunctionDefinition::ResultSchema),
                    Field("timeoutSeconds", &AppFunctionDefinition::TimeoutSeconds),
                    FieldOmitEmpty("pythonCode", &AppFunctionDefinition::PythonCode)};
}

struct AppDependency {
  std::string Name;
  std::string Kind;  // "database", "data_service", "mcp", "skill" or "parser"
  std::string Description;
  std::string ConnectedID;

  bool IsCapabilityDependency() const { return Kind != "parser"; }
};
constexpr auto FieldsOf(RecordTag<AppDependency>) {
  return FieldTable{Field("name", &AppDependency::Name), Field("kind", &AppDependency::Kind),
                    Field("description", &AppDependency::Description),
                    FieldOmitEmpty("connectedId", &AppDependency::ConnectedID)};
}

struct AppExternalEffect {
  std::string Origin;
};
constexpr auto FieldsOf(RecordTag<AppExternalEffect>) {
  return FieldTable{Field("origin", &AppExternalEffect::Origin)};
}

struct AppCommandDefinition {
  std::optional<AppAgentPolicy> AgentPolicy;
  std::optional<LLMExecutionPolicy> LLMPolicy;
  std::string Entry;
  std::string PythonCode;
  std::string JavaScript;
  int64_t TimeoutSeconds = 0;
};
constexpr auto FieldsOf(RecordTag<AppCommandDefinition>) {
  return FieldTable{FieldOmitEmpty("agentPolicy", &AppCommandDefinition::AgentPolicy),
                    FieldOmitEmpty("llmPolicy", &AppCommandDefinition::LLMPolicy),
                    Field("entry", &AppCommandDefinition::Entry),
                    FieldOmitEmpty("pythonCode", &AppCommandDefinition::PythonCode),
                    FieldOmitEmpty("javaScript", &AppCommandDefinition::JavaScript),
                    FieldOmitEmpty("timeoutSeconds", &AppCommandDefinition::TimeoutSeconds)};
}

struct AppActionDefinition {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> CommonParameters;
  std::optional<AppParameterContract> Parameters;
  std::string ExpectedOutput;
  AppCommandDefinition Handler;
  std::optional<AppExternalEffect> External;
};
constexpr auto FieldsOf(RecordTag<AppActionDefinition>) {
  return FieldTable{Field("id", &AppActionDefinition::ID),
                    Field("name", &AppActionDefinition::Name),
                    FieldOmitEmpty("description", &AppActionDefinition::Description),
                    FieldOmitEmpty("commonParameters", &AppActionDefinition::CommonParameters),
                    FieldOmitEmpty("parameters", &AppActionDefinition::Parameters),
                    FieldOmitEmpty("expectedOutput", &AppActionDefinition::ExpectedOutput),
                    Field("handler", &AppActionDefinition::Handler),
                    FieldOmitEmpty("external", &AppActionDefinition::External)};
}

struct AppToolApproval {
  std::vector<std::string> Packages;
  std::string ApprovedBy;
  std::string ApprovedAt;
};
constexpr auto FieldsOf(RecordTag<AppToolApproval>) {
  return FieldTable{Field("packages", &AppToolApproval::Packages), Field("approvedBy", &AppToolApproval::ApprovedBy),
                    Field("approvedAt", &AppToolApproval::ApprovedAt)};
}

struct AppToolLock {
  std::string ID;
  std::string Suite;
  std::string Snapshot;
  std::vector<std::string> Roots;
  std::optional<AppToolApproval> Approval;
};
constexpr auto FieldsOf(RecordTag<AppToolLock>) {
  return FieldTable{Field("id", &AppToolLock::ID), Field("suite", &AppToolLock::Suite),
                    Field("snapshot", &AppToolLock::Snapshot), Field("roots", &AppToolLock::Roots),
                    FieldOmitEmpty("approval", &AppToolLock::Approval)};
}

struct AppDefinition {
  std::vector<AppDependency> Dependencies;
  std::map<std::string, CapabilityPermissions> CapabilityAccess;
  std::vector<std::string> RequiredCapabilityIDs;
  std::string ArchiveOperationID;
  std::string ArchivedAt;
  std::vector<AppActionDefinition> Actions;
  std::string ExpectedInput;
  std::string ExpectedOutput;
  std::string Kind;  // "interactive" (also when empty) or "command"
  std::optional<AppParameterContract> Parameters;
  int64_t FormatVersion = 0;
  int64_t RuntimeVersion = 0;
  std::string ID;
  std::string Title;
  std::string Description;
  std::optional<std::vector<ScopeRef>> FileScope;
  std::optional<JSONObject> StateSchema;
  std::optional<JSONObject> InitialState;
  AppPresentationDefinition Presentation;
  AppFrontendDefinition Frontend;
  AppRuntime Runtime;
  std::vector<AppFunctionDefinition> Functions;
  std::vector<AppSecretDeclaration> Secrets;
  std::string SourceBundleHash;
  std::optional<AppRevisionInfo> RevisionInfo;
  std::optional<AppToolLock> ToolLock;

  std::string EffectiveKind() const { return Kind.empty() ? "interactive" : Kind; }
};
constexpr auto FieldsOf(RecordTag<AppDefinition>) {
  return FieldTable{FieldOmitEmpty("dependencies", &AppDefinition::Dependencies),
                    FieldOmitEmpty("capabilityAccess", &AppDefinition::CapabilityAccess),
                    FieldOmitEmpty("requiredCapabilityIds", &AppDefinition::RequiredCapabilityIDs),
                    FieldOmitEmpty("archiveOperationId", &AppDefinition::ArchiveOperationID),
                    FieldOmitEmpty("archivedAt", &AppDefinition::ArchivedAt),
                    FieldOmitEmpty("actions", &AppDefinition::Actions),
                    FieldOmitEmpty("expectedInput", &AppDefinition::ExpectedInput),
                    FieldOmitEmpty("expectedOutput", &AppDefinition::ExpectedOutput),
                    FieldOmitEmpty("kind", &AppDefinition::Kind),
                    FieldOmitEmpty("parameters", &AppDefinition::Parameters),
                    Field("formatVersion", &AppDefinition::FormatVersion),
                    Field("runtimeVersion", &AppDefinition::RuntimeVersion),
                    Field("id", &AppDefinition::ID),
                    Field("title", &AppDefinition::Title),
                    FieldOmitEmpty("description", &AppDefinition::Description),
                    Field("fileScope", &AppDefinition::FileScope),
                    Field("stateSchema", &AppDefinition::StateSchema),
                    FieldOmitEmpty("initialState", &AppDefinition::InitialState),
                    Field("presentation", &AppDefinition::Presentation),
                    Field("frontend", &AppDefinition::Frontend),
                    Field("runtime", &AppDefinition::Runtime),
                    FieldOmitEmpty("functions", &AppDefinition::Functions),
                    FieldOmitEmpty("secrets", &AppDefinition::Secrets),
                    FieldOmitEmpty("sourceBundleHash", &AppDefinition::SourceBundleHash),
                    FieldOmitEmpty("revisionInfo", &AppDefinition::RevisionInfo),
                    FieldOmitEmpty("toolLock", &AppDefinition::ToolLock)};
}

// ---------------------------------------------------------------------------------------------------------------
// Accessors, paths and decoding
// ---------------------------------------------------------------------------------------------------------------

// Trimmed and read as a URL: the scheme in lower case, "://", the host with any port in lower case; path, query and
// fragment dropped. Empty for a text that is no URL or has no host.
std::string CanonicalAppNetworkOrigin(std::string_view text);
// "\" read as "/" and trimmed: non-empty, begins with the prefix and ends with the suffix, not with "/", no "../",
// and unchanged by cleaning as a slash-separated path.
bool safeAppSourcePath(std::string_view path, std::string_view prefix, std::string_view suffix);
// One definition for App authoring: undeclared members refused, free-form numbers read as doubles, nothing after the
// first value looked at, no limits and no rules. The reader's error is returned as it is.
Result<AppDefinition> DecodeApp(std::string_view payload);

// ---------------------------------------------------------------------------------------------------------------
// Dependencies and model access
// ---------------------------------------------------------------------------------------------------------------

// Unbound (sources: names only, access keyed by name) or bound (installed: connected item ids, required items, access
// keyed by item id), decided by the first dependency.
Status ValidateAppCapabilityAccess(const AppDefinition& app);
Result<AppDefinition> BindAppDependencies(const std::map<std::string, std::string>& connections,
                                          const AppDefinition& app);
AppDefinition UnbindAppDependencies(const AppDefinition& app);
Status ValidateAppModelAccess(const AppDefinition& app);

// ---------------------------------------------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------------------------------------------

Status ValidateAppActions(const AppDefinition& app);
Status validateAppActionHandler(std::string_view appKind, const std::optional<AppAgentPolicy>& agentPolicy,
                                const std::optional<LLMExecutionPolicy>& llmPolicy, std::string_view entry,
                                std::string_view pythonCode, std::string_view javaScript, int64_t timeoutSeconds);
// The Action's effective contract: the App parameters it names as common, then its own, numbered from 1, with a
// version that digests the contract. Nothing when it has no parameters.
Result<std::optional<AppParameterContract>> AppActionParameters(const std::optional<AppParameterContract>& appContract,
                                                                 const AppActionDefinition& action);
Result<AppActionDefinition> AppActionByID(std::string_view id, const AppDefinition& app);
Status ValidateAppLLMPolicy(const LLMExecutionPolicy& policy);
Status ValidateAppAgentPolicy(const std::optional<AppAgentPolicy>& policy);
// Inputs are named apart from the file scope and are declared by the App, never by an Action.
Status validateAppInputDeclarations(const AppDefinition& app);

// ---------------------------------------------------------------------------------------------------------------
// Overview, standalone declaration, tools and tags
// ---------------------------------------------------------------------------------------------------------------

Status ValidateAppOverview(std::string_view templateName, const JSONObject& overview);
Status ValidateAppInitialOverview(std::string_view templateName, const std::optional<JSONObject>& initialData);
// A fresh copy of the initial-overview schema (the six overview kinds and the "none" decision).
JSONObject AppInitialOverviewSchema();

Status validateAppStandalone(const AppDefinition& app);
bool appExternalDeclared(std::string_view origin, const AppDefinition& app);
std::string AppStandaloneDeclarationHash(const AppDefinition& app);

std::vector<std::string> CanonicalAppTools(const std::vector<std::string>& tools);
Status validateAppTools(const AppRuntime& runtime);
AppToolLock NewAppToolLock(std::string_view suite, std::string_view snapshot, const std::vector<std::string>& tools);
std::string AppToolLockID(const AppToolLock& lock);
Status ValidateAppToolLock(const std::optional<AppToolLock>& lock, const AppRuntime& runtime);

struct AppTagSet {
  int64_t FormatVersion = 0;
  std::string ID;
  std::vector<std::string> Tags;
};
constexpr auto FieldsOf(RecordTag<AppTagSet>) {
  return FieldTable{Field("formatVersion", &AppTagSet::FormatVersion), Field("id", &AppTagSet::ID),
                    Field("tags", &AppTagSet::Tags)};
}

struct AppTagsMerge {
  std::optional<AppTagSet> Value;  // never written
  PresetMergeField FieldValue;     // empty when nothing changed
  bool Complete = false;
};
constexpr auto FieldsOf(RecordTag<AppTagsMerge>) {
  return FieldTable{Field("field", &AppTagsMerge::FieldValue), Field("complete", &AppTagsMerge::Complete)};
}

Status ValidateAppTagSet(int64_t formatVersion, std::string_view id, const std::vector<std::string>& tags);
Result<AppTagsMerge> MergeAppTagSets(const std::optional<AppTagSet>& base, const std::optional<AppTagSet>& local,
                                     const std::optional<AppTagSet>& origin, std::string_view choice);
Status ValidateMergedAppTagSet(const std::optional<AppTagSet>& base, const std::optional<AppTagSet>& local,
                               const std::optional<AppTagSet>& origin, const std::optional<AppTagSet>& proposed);

// ---------------------------------------------------------------------------------------------------------------
// The whole definition
// ---------------------------------------------------------------------------------------------------------------

// The validator of the domain "apps".
Result<Summary> validateApp(std::string_view payload, std::string_view identity);
Status ValidateAppRuntime(const AppRuntime& runtime);
Status ValidateAppFrontend(int64_t protocolVersion, std::string_view entry, std::string_view html, std::string_view css,
                           std::string_view javaScript);
Status ValidateAppPresentation(int64_t version, std::string_view templateName, const std::optional<JSONObject>& initialData,
                               std::string_view icon, std::string_view accent);
Status validateRequiredCapabilityIDs(const std::vector<std::string>& ids);
Status validateAppFileScope(const std::vector<ScopeRef>& scope);
Status validateAppSecrets(const std::vector<AppSecretDeclaration>& secrets, const AppRuntime& runtime);
Status validateAppRevisionInfo(const std::optional<AppRevisionInfo>& info);
// An "https" URL with a host, no user information, query or fragment, and an empty or "/" path.
bool validAppNetworkOrigin(std::string_view text);
// A lower-case host name, or an IP address written canonically outside loopback and the refused ranges.
bool validAppDirectHost(std::string_view host);

QUILLOMAR_PORTABLE_RECORD_EXTERN(AppAgentPolicy)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppModelAccess)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppNetworkSite)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDirectHost)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppRuntime)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppSecretDeclaration)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppFrontendDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppPresentationDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppRevisionInfo)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppFunctionDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDependency)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppExternalEffect)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppCommandDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppActionDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppToolApproval)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppToolLock)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppTagSet)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppTagsMerge)

}  // namespace quillomar::portable
