#include "internal/netproxy/settingssource.h"

#include "core/base/textlog.h"
#include "internal/netproxy/notation.h"

namespace quillomar::netproxy {

Error unavailableError(const Error& cause) {
  return Error::Wrap(cause.Message(), {cause}).WithDetail(std::make_shared<UnavailableKind>());
}
Error pendingError(const Error& cause) {
  return Error::Wrap(cause.Message(), {cause}).WithDetail(std::make_shared<PendingKind>());
}
bool IsUnavailable(const Error& err) { return As<UnavailableKind>(err) != nullptr; }
bool IsPending(const Error& err) { return As<PendingKind>(err) != nullptr; }

wpadDiscovery::wpadDiscovery(std::function<Result<std::string>()> detect, std::function<SystemTime()> now)
    : detect_(std::move(detect)), now_(std::move(now)) {}

wpadDiscovery::~wpadDiscovery() {
  WaitIdle();
  if (thread_.joinable()) thread_.join();
}

void wpadDiscovery::SetChanged(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  changed_ = std::move(fn);
}

void wpadDiscovery::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_ && !notifying_; });
}

wpadDiscovery::Answer wpadDiscovery::Script() {
  std::lock_guard lock(mu_);
  // A run whose change callback is still going counts as running: joining it here, under the mutex it needs to
  // finish, would never return.
  if (!running_ && !notifying_) {
    const auto age = now_() - checkedAt_;
    const auto limit = script_.empty() ? std::chrono::seconds(60) : std::chrono::seconds(300);
    if (!known_ || age >= limit) {
      running_ = true;
      // The previous run has done everything that needs the mutex, so joining it does not wait on us.
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread([this] { Run(); });
    }
  }
  return Answer{script_, known_};
}

void wpadDiscovery::Run() {
  auto found = detect_();
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    std::string script;
    std::string failure;
    if (found) {
      script = *found;
    } else {
      failure = found.error().Message();
      if (failure != failure_) textlog::Printf("netproxy: automatic proxy detection found no script: %v", found.error());
    }
    failure_ = failure;
    const bool changed = !known_ || script != script_;
    if (changed) {
      if (!script.empty()) {
        textlog::Printf("netproxy: automatic proxy detection found %s", script);
      } else if (!script_.empty()) {
        textlog::Print("netproxy: automatic proxy detection no longer finds a script");
      }
      notify = changed_;
    }
    script_ = script;
    known_ = true;
    checkedAt_ = now_();
    running_ = false;
    notifying_ = true;
  }
  if (notify) notify();
  {
    std::lock_guard lock(mu_);
    notifying_ = false;
  }
  idle_.notify_all();
}

windowsSource::windowsSource(std::shared_ptr<platform::proxysettings::Backend> backend,
                             std::function<SystemTime()> now)
    : backend_(std::move(backend)), now_(now), wpad_([b = backend_] { return b->DetectScript(); }, now) {}

Result<ieSettings> windowsSource::current() {
  std::lock_guard lock(mu_);
  if (readAt_ != SystemTime{} && now_() - readAt_ < std::chrono::seconds(30)) return settings_;
  auto s = backend_->ReadSettings();
  if (!s) return Fail(std::move(s).error());
  settings_ = *s;
  readAt_ = now_();
  return settings_;
}

void windowsSource::warm() {
  auto s = current();
  if (s && s->autoDetect) (void)wpad_.Script();
}

Result<std::vector<URL>> windowsSource::evaluate(const std::string& script, const URL& request) {
  auto list = backend_->EvaluateScript(script, request.String());
  if (!list) {
    const Error& err = list.error();
    if (auto* se = As<platform::proxysettings::ScriptError>(err)) {
      if (se->code == platform::proxysettings::kScriptBad || se->code == platform::proxysettings::kScriptUndetectable) {
        return Fail(err);
      }
    }
    return Fail(unavailableError(err));
  }
  return ParseProxyList(*list, request.scheme);
}

Result<std::vector<URL>> windowsSource::lookup(const Context& ctx, const URL& request) {
  (void)ctx;
  auto settings = current();
  if (!settings) return Fail(unavailableError(settings.error()));
  std::string script;
  if (settings->autoDetect) {
    auto found = wpad_.Script();
    if (!found.known && settings->autoConfigURL.empty() && settings->proxy.empty()) {
      return Fail(pendingError(Error("automatic proxy detection is still running")));
    }
    script = found.script;
  }
  if (script.empty()) script = settings->autoConfigURL;
  std::optional<Error> scriptErr;
  if (!script.empty()) {
    auto list = evaluate(script, request);
    if (list) return list;
    scriptErr = list.error();
  }
  if (settings->proxy.empty()) {
    if (scriptErr) return Fail(*scriptErr);
    return std::vector<URL>{};
  }
  if (BypassMatches(settings->bypass, request)) return std::vector<URL>{};
  return ParseProxyList(settings->proxy, request.scheme);
}

}  // namespace quillomar::netproxy
