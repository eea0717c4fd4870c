// The service registry: builds the services once at start, hands them the application context, runs their start-up
// work and stops them in a fixed order at the end.
//
// This build holds the proxy resolver, the local home with config.db (BaseConfig), the settings service with the
// bound ConfigAPI, telemetry with its bound TelemetryAPI, and the preview files. The model debug log step is a seam
// that does nothing yet, and the bound services of features not built yet are absent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/baseconfig.h"
#include "platform/windowshell/runtime.h"
#include "services/previewfiles.h"
#include "services/telemetryapi.h"
#include "services/uie2eapi.h"
#include "services/updateapi.h"
#include "usecase/config/configapi.h"

namespace quillomar::services {

// The variables the registry exports to every child process, right after BaseConfig opens.
inline constexpr std::string_view kHomeEnv = "QUILLOMAR_ZEL_HOME";
inline constexpr std::string_view kInstallationIDEnv = "QUILLOMAR_ZEL_INSTALLATION_ID";

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The bound services in registration order, as window-shell service objects; absent services are left out.
  std::vector<windowshell::Service> BoundServices();
  bool HasAccountService() const { return false; }
  void HandleDesktopURL(const std::string& url);

  // Hands the application context to the services that run work under it. Never fails.
  void BindContext(const Context& ctx);
  // Binds again, then runs start-up recovery and starts the background loops; writes its own warnings.
  void Initialize(const Context& ctx);
  // Stops everything in its fixed order; a failing step writes "Warning: failed to <step>: <reason>" and the next
  // step runs. BaseConfig closes second to last, the log set and the reporter last.
  void Shutdown(const Context& ctx);

  config::BaseConfig& BaseConfig() { return *baseConfig_; }
  // The bound configuration service.
  std::shared_ptr<configservice::ConfigAPI> ConfigAPI;
  // The bound telemetry service (always present once building succeeded).
  std::shared_ptr<services::TelemetryAPI> TelemetryAPI;
  // The bound update service (always present once building succeeded).
  std::shared_ptr<services::UpdateAPI> UpdateAPI;
  // The UI end-to-end test service: only in that mode and only where an App service exists (not yet in this build).
  std::shared_ptr<services::UIE2EAPI> UIE2EAPI;
  PreviewFileServer& Previews() { return *previews_; }

 private:
  friend Result<std::unique_ptr<Registry>> NewRegistry(bool, std::string, bool, std::shared_ptr<PreviewFileServer>);
  Registry() = default;

  bool demoMode_ = false;
  std::string demoCaseDir_;
  std::shared_ptr<PreviewFileServer> previews_;
  std::unique_ptr<config::BaseConfig> baseConfig_;
  std::shared_ptr<configservice::Service> settings_;
  std::mutex mu_;
  Context appCtx_ = Context::Background();
  bool shutDown_ = false;
};

// Builds every service. Fails with the first failure of building (for example a config.db that cannot be opened).
Result<std::unique_ptr<Registry>> NewRegistry(bool demoMode, std::string demoCaseDir, bool demoRecording,
                                              std::shared_ptr<PreviewFileServer> previews);

// Where the registry writes its warnings (standard error unless a test replaces it).
using WarningSink = std::function<void(std::string_view line)>;
WarningSink SetRegistryWarningSink(WarningSink sink);

// Test seams, off unless a test sets them: replace the process-environment setter (to make an export fail).
struct RegistryHooks {
  std::function<int(const char* name, const char* value)> setenv;
  // Replaces the process-wide proxy resolver's installation (tests keep the default transport as it is).
  std::function<void()> installProxy;
  // Replaces what the update service's quit does (default: the desktop facade's Quit).
  std::function<void()> updateQuit;
};
RegistryHooks& RegistryTestHooks();

}  // namespace quillomar::services
