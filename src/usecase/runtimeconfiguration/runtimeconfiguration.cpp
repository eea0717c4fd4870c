#include "usecase/runtimeconfiguration/runtimeconfiguration.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/json/json.h"

namespace quillomar::runtimeconfiguration {
namespace runtimeconfiguration_impl {

std::optional<ValueMap> Overlay(const std::map<std::string, portable::RuntimeSetting>* declared,
                                const ValueMap& overrides) {
  if ((declared == nullptr || declared->empty()) && overrides.empty()) return std::nullopt;
  ValueMap out;
  if (declared != nullptr) {
    for (const auto& entry : *declared) out[entry.first] = entry.second.Value;
  }
  for (const auto& entry : overrides) out[entry.first] = entry.second;
  return out;
}

Result<std::string> ResolveValue(const portable::RuntimeValue& value, const std::vector<std::string>& approved,
                                 const std::map<std::string, std::string>& available) {
  if (value.Literal) return *value.Literal;
  if (std::find(approved.begin(), approved.end(), value.Secret) == approved.end()) {
    return Fail(Error("runtime configuration requires an approved local secret"));
  }
  auto it = available.find(value.Secret);
  if (it == available.end()) return Fail(Error("runtime configuration secret is unavailable on this device"));
  if (it->second.find('\0') != std::string::npos) return Fail(Error("runtime configuration secret contains NUL"));
  return it->second;
}

bool ValidSecretName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.rfind("QUILLOMAR_", 0) == 0) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace runtimeconfiguration_impl

void Resolved::ApplyEnvironment(std::map<std::string, std::string>& env) const {
  for (const auto& name : omittedEnvironment) env.erase(name);
  for (const auto& entry : environment) env[entry.first] = entry.second;
}

Result<Composed> Compose(const std::optional<portable::RuntimeConfiguration>& declaration,
                         const ValueMap& environmentOverrides, const ValueMap& fileOverrides) {
  portable::RuntimeConfigurationValues overrides{environmentOverrides, fileOverrides};
  QUILLOMAR_TRY(portable::ValidateRuntimeConfigurationOverrides(declaration, overrides));
  Composed out;
  out.environment = runtimeconfiguration_impl::Overlay(declaration ? &declaration->Environment : nullptr,
                                                       environmentOverrides);
  out.files = runtimeconfiguration_impl::Overlay(declaration ? &declaration->Files : nullptr, fileOverrides);
  portable::RuntimeConfigurationValues composed{out.environment.value_or(ValueMap{}), out.files.value_or(ValueMap{})};
  QUILLOMAR_TRY(portable::ValidateRuntimeConfigurationValues(composed));
  // The result holds its own copies: nothing in it is shared with the declaration or the overrides.
  return out;
}

Result<Resolved> Resolve(const ValueMap& environment, const ValueMap& files,
                         const std::vector<std::string>& approvedSecrets,
                         const std::map<std::string, std::string>& availableSecrets) {
  QUILLOMAR_TRY(portable::ValidateRuntimeConfigurationValues(portable::RuntimeConfigurationValues{environment, files}));
  Resolved out;
  for (const auto& entry : environment) {
    if (entry.second.Omit) {
      out.omittedEnvironment.push_back(entry.first);
      continue;
    }
    auto v = runtimeconfiguration_impl::ResolveValue(entry.second, approvedSecrets, availableSecrets);
    if (!v) return Fail(v.error());
    out.environment[entry.first] = std::move(*v);
  }
  for (const auto& entry : files) {
    if (entry.second.Omit) continue;
    auto v = runtimeconfiguration_impl::ResolveValue(entry.second, approvedSecrets, availableSecrets);
    if (!v) return Fail(v.error());
    out.files[entry.first] = std::move(*v);
  }
  auto envelope = Encode(out.environment, out.files, out.omittedEnvironment);
  if (!envelope) return Fail(envelope.error());
  return out;
}

Result<std::string> Encode(const std::map<std::string, std::string>& environment,
                           const std::map<std::string, std::string>& files,
                           const std::vector<std::string>& omittedEnvironment) {
  std::string out;
  json::Writer w(out, json::kCanonical);
  w.BeginObject();
  w.Field("environment", environment);
  w.Field("files", files);
  w.Key("omittedEnvironment");
  if (omittedEnvironment.empty()) {
    w.Null();
  } else {
    w.Write(omittedEnvironment);
  }
  w.EndObject();
  QUILLOMAR_TRY(w.Finish());
  if (out.size() > kMaxEnvelopeBytes) return Fail(Error("resolved runtime configuration exceeds its byte budget"));
  return out;
}

Result<std::vector<std::string>> NormalizeSecretEnvironmentNames(const std::vector<std::string>& names) {
  if (names.size() > kMaxSecretEnvironmentNames) return Fail(Error("too many secret environment names"));
  std::vector<std::string> out;
  for (const auto& raw : names) {
    const std::string_view name = TrimSpace(raw);
    if (!runtimeconfiguration_impl::ValidSecretName(name)) return Fail(Error("secret environment name is invalid"));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillomar::runtimeconfiguration
