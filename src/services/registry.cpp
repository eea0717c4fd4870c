#include "services/registry.h"

#include <errno.h>
#include <stdlib.h>

#include <cstdio>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/format.h"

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

  // Step 1, the proxy resolver as the default transport: not part of this build.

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

  r->ConfigAPI = std::make_shared<configservice::ConfigAPI>(
      std::make_shared<configservice::Service>(r->baseConfig_->DB()), r->baseConfig_->ConfigDir());

  // Steps 3 to 6 (model debug log path, telemetry and logs, updates, the UI end-to-end service): not part of this
  // build.
  return r;
}

Registry::~Registry() = default;

std::vector<windowshell::Service> Registry::BoundServices() {
  std::vector<windowshell::Service> out;
  if (ConfigAPI) out.push_back(ConfigAPI->Bind(ConfigAPI));
  return out;
}

void Registry::HandleDesktopURL(const std::string&) {}

void Registry::BindContext(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    appCtx_ = ctx;
  }
  if (ConfigAPI) ConfigAPI->Initialize(ctx);
}

void Registry::Initialize(const Context& ctx) { BindContext(ctx); }

void Registry::Shutdown(const Context&) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  // Preview files: forget them and run their clean-up.
  previews_->Cleanup();
  // Second to last: the configuration database.
  if (baseConfig_) {
    if (auto st = baseConfig_->Close(); !st) Warn("Warning: failed to close config database: " + st.error().Message());
  }
  // Last: the log set and the reporter, once telemetry is part of the build.
}

}  // namespace quillomar::services
