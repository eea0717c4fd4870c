#include "core/PortableContractLib/model/appdefinition.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/PortableContractLib/model/url.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace appdefinition_impl {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace appdefinition_impl

bool AppDirectHost::IsAddress() const {
  // An IPv6 address may carry a zone ("fe80::1%eth0"); the address is the text before it.
  const std::string address = Host.substr(0, Host.find('%'));
  unsigned char buf[16];
  return inet_pton(AF_INET, address.c_str(), buf) == 1 || inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

std::string AppDirectHost::Label() const {
  if (Port == 0 || Port == 443) return Host;
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return host + ":" + std::to_string(Port);
}

std::string AppRuntime::NetworkTier() const {
  if (!DirectNetwork.empty()) return "direct";
  if (!Network.empty()) return "broker";
  return "none";
}

std::vector<std::string> AppRuntime::NetworkOrigins() const {
  std::vector<std::string> out;
  out.reserve(Network.size());
  for (const AppNetworkSite& site : Network) out.push_back(site.Origin);
  return out;
}

Status FromJSON(const json::Value& v, AppRuntime& runtime, const json::DecodeOptions& options) {
  // Older manifests carry "effects"; it is read and dropped so they still decode, and never written again.
  json::Value effects;
  json::DecodeOptions strict = options;
  strict.allowUnknownFields = false;
  return json::ObjectReader(v, strict)
      .Field("llmPolicy", &runtime.LLMPolicy)
      .Field("agentPolicy", &runtime.AgentPolicy)
      .Field("modelAccess", &runtime.ModelAccess)
      .Field("state", &runtime.State)
      .Field("network", &runtime.Network)
      .Field("directNetwork", &runtime.DirectNetwork)
      .Field("tools", &runtime.Tools)
      .Field("compute", &runtime.Compute)
      .Field("appData", &runtime.AppData)
      .Field("effects", &effects)
      .Finish();
}

std::string CanonicalAppNetworkOrigin(std::string_view text) {
  auto url = ParseURL(TrimSpace(text));
  if (!url || url->Host.empty()) return {};
  return appdefinition_impl::LowerASCII(url->Scheme) + "://" + appdefinition_impl::LowerASCII(url->HostWithPort());
}

bool safeAppSourcePath(std::string_view path, std::string_view prefix, std::string_view suffix) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string trimmed(TrimSpace(p));
  if (trimmed.empty() || !trimmed.starts_with(prefix) || !trimmed.ends_with(suffix)) return false;
  if (trimmed.starts_with('/') || trimmed.find("../") != std::string::npos) return false;
  return platform::CleanPath(trimmed) == trimmed;
}

Result<AppDefinition> DecodeApp(std::string_view payload) {
  json::TokenizerOptions options;
  options.multipleValues = true;
  json::Tokenizer tokenizer(payload, options);
  auto value = json::ReadValue(tokenizer);
  if (!value) return Fail(value.error());
  auto plain = readBackJSON(*value);
  if (!plain) return Fail(plain.error());
  AppDefinition app;
  QUILLOMAR_TRY(json::Decode(*plain, app));
  return app;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppAgentPolicy)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppModelAccess)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppNetworkSite)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDirectHost)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppRuntime)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppSecretDeclaration)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppFrontendDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppPresentationDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppRevisionInfo)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppFunctionDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDependency)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppExternalEffect)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppCommandDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppActionDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppToolApproval)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppToolLock)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppTagSet)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppTagsMerge)

}  // namespace quillomar::portable
