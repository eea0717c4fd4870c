#include "services/updateapi.h"

#include <thread>

#include "core/base/textlog.h"
#include "internal/clientconfig/clientconfig.h"
#include "internal/desktop/desktop.h"
#include "internal/telemetry/build.h"

namespace quillomar::services {

std::string versionOfRelease(std::string_view release) {
  constexpr std::string_view kPrefix = "quillomar@";
  if (release.starts_with(kPrefix)) release.remove_prefix(kPrefix.size());
  return std::string(release);
}

std::shared_ptr<UpdateAPI> startUpdates(std::shared_ptr<configservice::Service> settings, EventSink sink,
                                        std::function<void()> quitAction) {
  auto api = std::make_shared<UpdateAPI>();
  api->settings_ = settings;
  api->quitAction_ = quitAction ? std::move(quitAction) : [] { desktop::Quit(); };
  clientconfig::ClientConfig cfg;
  if (auto c = clientconfig::LoadClientConfig()) cfg = *c;
  bool automatic = true;
  if (settings) {
    auto got = settings->AutomaticUpdates(Context::Background());
    if (!got.second) {
      textlog::Printf("updater: reading the update switch: %v", got.second.error());
      automatic = true;
    } else {
      automatic = got.first;
    }
  }
  UpdateSettings us;
  us.feedBaseURL = cfg.Updates.FeedBaseURL;
  us.publicKey = cfg.Updates.PublicEDKey;
  us.version = versionOfRelease(telemetry::ReleaseText());
  us.automatic = automatic;
  std::weak_ptr<UpdateAPI> weak = api;
  us.quit = [weak] {
    if (auto a = weak.lock()) a->quit();
  };
  api->updater_ = StartUpdater(std::move(us), [sink](const UpdateStatus& s) {
    if (sink) sink("updater:status", s);
  });
  return api;
}

UpdateStatus UpdateAPI::Status() { return updater_->GetStatus(); }

void UpdateAPI::Check() { updater_->Check(); }

quillomar::Status UpdateAPI::SetAutomatic(const Context& ctx, bool on) {
  if (!settings_) return Fail(Error("update settings are not available"));
  QUILLOMAR_TRY(settings_->setUIPreference(ctx, configservice::kUpdatesManual, "update preference",
                                           json::Value::Bool(!on)));
  updater_->SetAutomatic(on);
  return Ok();
}

quillomar::Status UpdateAPI::Restart() { return updater_->Restart(); }

void UpdateAPI::stop() { updater_->Stop(); }

void UpdateAPI::quit() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!bound_) {
      quitPending_ = true;
      return;
    }
  }
  quitAction_();
}

void UpdateAPI::setContext(const Context& ctx) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    ctx_ = ctx;
    bound_ = true;
    pending = quitPending_;
    quitPending_ = false;
  }
  if (pending) std::thread(quitAction_).detach();
}

windowshell::Service UpdateAPI::Bind(std::shared_ptr<UpdateAPI> self) {
  windowshell::Service s("UpdateAPI");
  s.Method("Status", [self](const Context&) { return self->Status(); })
      .Method("Check", [self](const Context&) { self->Check(); })
      .Method("SetAutomatic", [self](const Context& ctx, bool on) { return self->SetAutomatic(ctx, on); })
      .Method("Restart", [self](const Context&) { return self->Restart(); });
  return s;
}

}  // namespace quillomar::services
