#include <algorithm>
#include <set>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/sha256.h"

namespace quillomar::portable {
namespace appactions_impl {

constexpr size_t kMaxActionTextBytes = 1048576;
constexpr int64_t kMaxActionTimeoutSeconds = 7200;

json::Value ObjectValue(const JSONObject& object) {
  json::Value v = json::Value::Object();
  for (const auto& [key, value] : object) v.Add(key, value);
  return v;
}

bool TypeIsObject(const json::Value& schema) {
  const json::Value* type = schema.Find("type");
  return type && type->IsString() && type->Text() == "object";
}

}  // namespace appactions_impl

Status ValidateAppLLMPolicy(const LLMExecutionPolicy& policy) {
  if (auto st = definitioncore::ValidateLLMExecutionPolicyLimits(&policy); !st) {
    return Fail(Errorf("invalid App model policy: %w", st.error()));
  }
  if (!policy.ResponseSchema.IsObject() || !appactions_impl::TypeIsObject(policy.ResponseSchema)) {
    return Fail(Error("invalid App model policy: responseSchema must be a JSON Schema with \"type\": \"object\""));
  }
  if (auto st = ValidateJSONValue(policy.ResponseSchema, 0); !st) {
    return Fail(Errorf("invalid App model policy: responseSchema: %w", st.error()));
  }
  if (auto compiled = jsonschema::resolveJSONSchema(policy.ResponseSchema); !compiled) {
    return Fail(Errorf("invalid App model policy: responseSchema: %w", compiled.error()));
  }
  return Ok();
}

Status ValidateAppAgentPolicy(const std::optional<AppAgentPolicy>& policy) {
  if (!policy) return Fail(Error("App agent policy is required"));
  const Error invalid("invalid App agent response schema");
  if (!policy->ResponseSchema) return Fail(invalid);
  const json::Value schema = appactions_impl::ObjectValue(*policy->ResponseSchema);
  if (!appactions_impl::TypeIsObject(schema) || !ValidateJSONValue(schema, 0) ||
      !jsonschema::resolveJSONSchema(schema)) {
    return Fail(invalid);
  }
  return Ok();
}

Status validateAppActionHandler(std::string_view appKind, const std::optional<AppAgentPolicy>& agentPolicy,
                                const std::optional<LLMExecutionPolicy>& llmPolicy, std::string_view entry,
                                std::string_view pythonCode, std::string_view javaScript, int64_t timeoutSeconds) {
  using namespace appactions_impl;
  if (appKind == "interactive") {
    if (!safeAppSourcePath(entry, "actions/", ".ts") || !pythonCode.empty() ||
        !ValidText(javaScript, kMaxActionTextBytes, false)) {
      return Fail(
          Error("invalid App Action handler: an interactive App's Action is TypeScript at actions/<name>.ts"));
    }
  } else if (!safeAppSourcePath(entry, "actions/", ".py") || !ValidText(pythonCode, kMaxActionTextBytes, true) ||
             !javaScript.empty()) {
    return Fail(Error("invalid App Action handler: a command App's Action is Python at actions/<name>.py"));
  }
  if (timeoutSeconds < 0 || timeoutSeconds > kMaxActionTimeoutSeconds) return Fail(Error("invalid App Action handler"));
  if (agentPolicy) QUILLOMAR_TRY(ValidateAppAgentPolicy(agentPolicy));
  if (llmPolicy) QUILLOMAR_TRY(ValidateAppLLMPolicy(*llmPolicy));
  return Ok();
}

Result<std::optional<AppParameterContract>> AppActionParameters(const std::optional<AppParameterContract>& appContract,
                                                                 const AppActionDefinition& action) {
  QUILLOMAR_TRY(ValidateAppParameterContract(appContract));
  QUILLOMAR_TRY(ValidateAppParameterContract(action.Parameters));
  AppParameterContract result;
  std::vector<std::string> common;
  for (const std::string& name : action.CommonParameters) {
    if (!appContract || std::find(common.begin(), common.end(), name) != common.end()) {
      return Failf("invalid common parameter reference %q", name);
    }
    auto p = appContract->Properties.find(name);
    if (p == appContract->Properties.end()) return Failf("unknown common parameter %q", name);
    common.push_back(name);
    result.Properties[name] = p->second;
    for (const std::string& required : appContract->Required) {
      if (required == name) result.Required.push_back(name);
    }
  }
  std::vector<std::string> own;
  if (action.Parameters) {
    for (const auto& [name, p] : action.Parameters->Properties) {
      if (appContract && appContract->Properties.contains(name)) {
        return Failf("Action parameter %q shadows an App parameter", name);
      }
      own.push_back(name);
      result.Properties[name] = p;
    }
    result.Required.insert(result.Required.end(), action.Parameters->Required.begin(),
                           action.Parameters->Required.end());
  }
  if (result.Properties.empty()) return std::optional<AppParameterContract>();

  auto byOrder = [&](std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      const int64_t oa = result.Properties[a].Order, ob = result.Properties[b].Order;
      return oa != ob ? oa < ob : a < b;
    });
  };
  byOrder(common);
  byOrder(own);
  int64_t next = 1;
  for (const std::string& name : common) result.Properties[name].Order = next++;
  for (const std::string& name : own) result.Properties[name].Order = next++;
  std::sort(result.Required.begin(), result.Required.end());

  auto encoded = EncodeCanonical(result);
  if (!encoded) return Fail(encoded.error());
  result.Version = Sha256Hex(*encoded);
  QUILLOMAR_TRY(ValidateAppParameterContract(result));
  return std::optional<AppParameterContract>(std::move(result));
}

Result<AppActionDefinition> AppActionByID(std::string_view id, const AppDefinition& app) {
  for (const AppActionDefinition& a : app.Actions) {
    if (a.ID == id) return a;
  }
  return Failf("App Action %q is unavailable", id);
}

Status ValidateAppActions(const AppDefinition& app) {
  using namespace appactions_impl;
  std::set<std::string_view> ids;
  std::map<std::string, std::string> codeByEntry;
  for (const AppActionDefinition& a : app.Actions) {
    if (!ValidEntityID(a.ID) || !ids.insert(a.ID).second || !ValidText(a.Name, 512, true) ||
        !ValidText(a.Description, kMaxActionTextBytes, false) ||
        !ValidText(a.ExpectedOutput, kMaxActionTextBytes, false)) {
      return Fail(Error("invalid App Action identity or description"));
    }
    const AppCommandDefinition& h = a.Handler;
    if (auto st = validateAppActionHandler(app.EffectiveKind(), h.AgentPolicy, h.LLMPolicy, h.Entry, h.PythonCode,
                                           h.JavaScript, h.TimeoutSeconds);
        !st) {
      return Fail(Errorf("Action %q: %w", a.ID, st.error()));
    }
    const std::string code = h.PythonCode + h.JavaScript;
    auto known = codeByEntry.emplace(h.Entry, code);
    if (!known.second && known.first->second != code) {
      return Fail(Error("Actions declare different code for the same source entry"));
    }
    if (auto contract = AppActionParameters(app.Parameters, a); !contract) {
      return Fail(Errorf("Action %q: %w", a.ID, contract.error()));
    }
  }
  return Ok();
}

Status validateAppInputDeclarations(const AppDefinition& app) {
  for (const std::string& name : AppInputKeys(app.Parameters)) {
    if (!app.FileScope) break;
    for (const ScopeRef& entry : *app.FileScope) {
      if (entry.ID == name) {
        return Failf("input %s %q has the same name as a fileScope id; rename one", app.Parameters->Properties.at(name).Type,
                     name);
      }
    }
  }
  for (const AppActionDefinition& a : app.Actions) {
    if (!AppInputKeys(a.Parameters).empty()) {
      return Failf("Action %q declares an input folder or file; declare inputs in the App's parameters", a.ID);
    }
  }
  return Ok();
}

}  // namespace quillomar::portable
