// The desktop proxy settings as a Source: settings cached for 30 seconds, automatic script discovery on a
// background thread, scripts evaluated through the backend, and the proxy-list and bypass-list notations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/netproxy/source.h"
#include "platform/proxysettings/proxysettings.h"

namespace quillomar::netproxy {

using SystemTime = std::chrono::system_clock::time_point;
using ieSettings = platform::proxysettings::Settings;

// Automatic discovery of a configuration script: at most one run at a time; a found script is asked for again after
// 300 seconds, a missing one after 60. Asking never waits.
class wpadDiscovery {
 public:
  wpadDiscovery(std::function<Result<std::string>()> detect, std::function<SystemTime()> now);
  ~wpadDiscovery();  // waits for a running discovery

  struct Answer {
    std::string script;
    bool known = false;
  };
  Answer Script();
  void SetChanged(std::function<void()> fn);
  // Waits until no discovery runs (tests and shutdown).
  void WaitIdle();

 private:
  void Run();

  std::function<Result<std::string>()> detect_;
  std::function<SystemTime()> now_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::function<void()> changed_;
  std::string script_;
  bool known_ = false;
  bool running_ = false;
  bool notifying_ = false;  // the change callback of the last run is still running
  SystemTime checkedAt_{};
  std::string failure_;
  std::thread thread_;  // the last discovery run; joined before the next starts
};

class windowsSource final : public Source {
 public:
  windowsSource(std::shared_ptr<platform::proxysettings::Backend> backend, std::function<SystemTime()> now);

  Result<std::vector<URL>> lookup(const Context& ctx, const URL& request) override;
  void onChange(std::function<void()> fn) override { wpad_.SetChanged(std::move(fn)); }
  bool offersWarm() const override { return true; }
  void warm() override;
  wpadDiscovery& discovery() { return wpad_; }

 private:
  Result<ieSettings> current();
  Result<std::vector<URL>> evaluate(const std::string& script, const URL& request);

  std::shared_ptr<platform::proxysettings::Backend> backend_;
  std::function<SystemTime()> now_;
  std::mutex mu_;
  ieSettings settings_;
  SystemTime readAt_{};
  wpadDiscovery wpad_;
};

}  // namespace quillomar::netproxy
