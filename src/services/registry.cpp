#include "services/registry.h"

#include <errno.h>
#include <stdlib.h>

#include <cstdio>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/format.h"
#include "internal/desktop/desktop.h"
#include "internal/netproxy/resolver.h"

namespace quillomar::services {

namespace registry_cpp {

std::mutex gSinkMu;
WarningSink gSink;

void Warn(std::string_view line) {
  WarningSink sink;
  {
    std::lock_guard<std::mutex> g(gSinkMu);
    sink = gSink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Status Export(std::string_view name, const std::string& value) {
  const std::string n(name);
  auto& hook = RegistryTestHooks().setenv;
  int rc = hook ? hook(n.c_str(), value.c_str()) : ::setenv(n.c_str(), value.c_str(), 1);
  if (rc != 0) return Fail(Errorf("set %s: %w", n, ErrnoError(errno != 0 ? errno : EINVAL)));
  return Ok();
}

}  // namespace registry_cpp

using namespace registry_cpp;

WarningSink SetRegistryWarningSink(WarningSink sink) {
  std::lock_guard<std::mutex> g(gSinkMu);
  std::swap(gSink, sink);
  return sink;
}

RegistryHooks& RegistryTestHooks() {
  static RegistryHooks hooks;
  return hooks;
}

Result<std::unique_ptr<Registry>> NewRegistry(bool demoMode, std::string demoCaseDir, bool /*demoRecording*/,
                                              std::shared_ptr<PreviewFileServer> previews) {
  std::unique_ptr<Registry> r(new Registry());
  r->demoMode_ = demoMode;
  r->demoCaseDir_ = std::move(demoCaseDir);
  r->previews_ = previews ? std::move(previews) : std::make_shared<PreviewFileServer>();

  // Step 1: the system proxy resolver on the default transport, before anything that may reach the network.
  if (auto& hook = RegistryTestHooks().installProxy) {
    hook();
  } else {
    netproxy::Install();
  }

  // Step 2: the local home and config.db, then the variables every child process inherits.
  auto base = config::NewBaseConfig(Context::Background());
  if (!base) return Fail(base.error());
  r->baseConfig_ = std::make_unique<config::BaseConfig>(std::move(*base));
  // Children run in other working directories: a relative home would name another place for each of them.
  std::string home = sharedfile::ExtendedPath(r->baseConfig_->ConfigDir());
  Status exported = Export(kHomeEnv, home);
  if (exported) exported = Export(kInstallationIDEnv, r->baseConfig_->InstallationID());
  if (!exported) {
    (void)r->baseConfig_->Close();
    return Fail(exported.error());
  }

  r->settings_ = std::make_shared<configservice::Service>(r->baseConfig_->DB());
  r->ConfigAPI = std::make_shared<configservice::ConfigAPI>(r->settings_, r->baseConfig_->ConfigDir());

  // Step 3 (the model debug log path): not part of this build.
  // Step 4: reporting and the log set. No Folders workspace service exists yet, so no Folder names are redacted.
  r->TelemetryAPI = startTelemetry(r->settings_, r->baseConfig_->InstallationID(), r->baseConfig_->LogsDir(), nullptr);
  // Step 5: the updater; its status changes reach the page as events once the window shell exists.
  r->UpdateAPI = startUpdates(
      r->settings_, [](std::string_view name, const UpdateStatus& status) { desktop::Emit(name, status); },
      RegistryTestHooks().updateQuit);
  // Step 6: the UI end-to-end test service, built from the App service, which this build does not have yet.
  r->UIE2EAPI = configuredUIE2EAPI(nullptr);
  if (r->UIE2EAPI) r->UIE2EAPI->SetConfigDB(r->baseConfig_->DB());
  return r;
}

Registry::~Registry() = default;

std::vector<windowshell::Service> Registry::BoundServices() {
  std::vector<windowshell::Service> out;
  if (ConfigAPI) out.push_back(ConfigAPI->Bind(ConfigAPI));
  if (TelemetryAPI) out.push_back(TelemetryAPI->Bind(TelemetryAPI));
  if (UpdateAPI) out.push_back(UpdateAPI->Bind(UpdateAPI));
  // Last of all, and only in UI end-to-end mode.
  if (UIE2EAPI) out.push_back(UIE2EAPI->Bind(UIE2EAPI));
  return out;
}

void Registry::HandleDesktopURL(const std::string&) {}

void Registry::BindContext(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    appCtx_ = ctx;
  }
  if (ConfigAPI) ConfigAPI->Initialize(ctx);
  if (UpdateAPI) UpdateAPI->setContext(ctx);
}

void Registry::Initialize(const Context& ctx) {
  BindContext(ctx);
  // No cloud account service exists yet to name the user and Team; the start itself is counted in every case.
  if (auto reporter = telemetry::CurrentReporter()) reporter->Track("app_started");
}

void Registry::Shutdown(const Context&) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  // First of all services: the updater (which may start a ready installer at quit).
  if (UpdateAPI) UpdateAPI->stop();
  // Preview files: forget them and run their clean-up.
  previews_->Cleanup();
  // Second to last: the configuration database.
  if (baseConfig_) {
    if (auto st = baseConfig_->Close(); !st) Warn("Warning: failed to close config database: " + st.error().Message());
  }
  // Last: the log set (while the telemetry service exists), then the process-wide reporter.
  if (TelemetryAPI) {
    TelemetryAPI->StopBackground();
    if (const auto& logs = TelemetryAPI->Logs()) {
      if (auto st = logs->Close(); !st) Warn("Warning: failed to close log files: " + st.error().Message());
    }
  }
  if (auto reporter = telemetry::CurrentReporter()) reporter->Close();
}

}  // namespace quillomar::services
