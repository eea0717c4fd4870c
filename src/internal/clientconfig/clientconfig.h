// The client configuration: which cloud server this program belongs to, its gateways, the reporting settings and
// the update feed with its signing key. A small JSON file, "quillomar.config.json", ships beside the program; during
// development "quillomar.config.dev.json" at the root of the source tree stands in. UI end-to-end tests replace the
// file with environment variables. Nothing is cached: every call reads and checks afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::clientconfig {

// The build edition: "enterprise" only when exactly so, otherwise "saas".
std::string_view BuildEdition();

inline constexpr std::string_view kE2EServerEnv = "QUILLOMAR_UI_E2E_SERVER_URL";
inline constexpr std::string_view kE2EInstanceEnv = "QUILLOMAR_UI_E2E_INSTANCE_ID";
inline constexpr std::string_view kE2EPortalEnv = "QUILLOMAR_UI_E2E_PORTAL_URL";
inline constexpr std::string_view kE2ERelayEnv = "QUILLOMAR_UI_E2E_RELAY_GATEWAY_URL";
inline constexpr std::string_view kE2EAIGatewayEnv = "QUILLOMAR_UI_E2E_AI_GATEWAY_URL";
// The local development portal used when the test variables name no portal.
inline constexpr std::string_view kDevPortalURL = "http://127.0.0.1:5174";

struct UpdatesConfig {
  std::string FeedBaseURL;
  std::string PublicEDKey;
};

struct ClientConfig {
  std::string ServerURL;
  std::string ModelCatalogURL;
  std::string RelayGatewayURL;
  std::string AIGatewayURL;
  std::string PortalURL;
  std::string SentryDSN;
  std::string PostHogKey;
  std::string PostHogHost;
  UpdatesConfig Updates;
};

// The configuration in force (test variables, else the packaged file).
Result<ClientConfig> LoadClientConfig();
// The packaged file alone.
Result<ClientConfig> LoadPackagedClientConfig();
// Decodes and checks one configuration text for the edition.
Result<ClientConfig> parseClientConfig(std::string_view text, std::string_view edition = BuildEdition());

// A server address: trimmed, trailing "/" removed, absolute http(s) with a host and no user, query or fragment;
// plain http only for local hosts.
Result<std::string> normalizeServerURL(std::string_view text);

Result<std::vector<std::string>> clientConfigCandidatePaths();
std::string findClientProjectRoot(std::string_view dir);
std::vector<std::string> uniqueClientConfigPaths(const std::vector<std::string>& paths);
Result<ClientConfig> loadFirstClientConfig(const std::vector<std::string>& paths);

}  // namespace quillomar::clientconfig
