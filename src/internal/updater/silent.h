// The silent updater: while automatic updates are on, a background loop reads the feed at once and then every 24
// hours, downloads the newest suitable installer into the per-user update cache (resuming a partial download), checks
// its length and signature, reports it ready, and starts it silently when the program restarts or quits.
//
// Cache directory (mode 0700): "<build>.exe", a verified installer (mode 0600 until it is started), and
// "<build>.exe.partial", a download in progress. Any other entry is removed at the next check.
//
// Locks: installMu_ is held for a whole installation or switch-off and is always taken before mu_. mu_ guards the
// fields below it and is never held across stop, a network exchange or a call-back. Every public member may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "internal/updater/feed.h"

namespace quillomar::updater {

// "installer does not match the feed": the feed's installer itself is unusable (waited on for 24 hours).
const Error& ErrInstallerMismatch();

inline constexpr int64_t kMaxInstallerBytes = int64_t(2) << 30;  // 2 GiB
inline constexpr size_t kMaxFeedBytes = size_t(4) << 20;         // 4 MiB

using ReportFunc = std::function<void(const std::string& state, const std::string& version)>;
// Starts the installer from the descriptor it was verified through (path names it for the working directory).
using RunFunc = std::function<Status(int fd, const std::string& path, const std::vector<std::string>& args)>;

struct readyInstaller {
  std::string path;
  std::string version;
  std::string signature;
  int64_t length = 0;
  int64_t build = 0;
};

class silentUpdater {
 public:
  ~silentUpdater();

  void start();
  void stop();
  void checkNow();
  void disable();
  bool install(bool relaunch);

  void setOSVersion(std::string v) { osVersion_ = std::move(v); }
  const std::string& dir() const { return dir_; }

  // Test seams.
  void setTransport(httpclient::RoundTripper* t) { transport_ = t; }
  void setClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  void setIntervals(std::chrono::milliseconds interval, std::chrono::milliseconds retry) {
    interval_ = interval;
    retry_ = retry;
  }
  // One check, as the loop runs it.
  Status check(const Context& ctx);
  std::optional<readyInstaller> ready();

  // Internal steps, exposed for their tests.
  Result<std::vector<AppcastItem>> fetchFeed(const Context& ctx);
  Result<std::string> download(const Context& ctx, const std::string& url, const std::string& target, int64_t length,
                               const std::string& signature);
  Status fetchInstaller(const Context& ctx, const std::string& url, const std::string& partial, int64_t offset,
                        int64_t length);

 private:
  friend std::unique_ptr<silentUpdater> newSilentUpdater(std::string, std::string_view, std::string_view, std::string,
                                                         ReportFunc, RunFunc);
  silentUpdater() = default;
  void loop(Context ctx);
  bool recentlyFailed(const AppcastItem& item, int64_t build);
  Status badInstaller(const AppcastItem& item, int64_t build, Error err);
  void cleanup(const std::vector<std::string>& keep);
  bool waitWake(const Context& ctx, std::chrono::milliseconds d);

  std::string feed_;
  std::string key_;
  int64_t build_ = 0;
  std::string dir_;
  std::string platform_ = std::string(kPlatform);
  std::string osVersion_;
  httpclient::RoundTripper* transport_ = nullptr;
  ReportFunc report_;
  RunFunc run_;
  std::chrono::milliseconds interval_ = std::chrono::hours(24);
  std::chrono::milliseconds retry_ = std::chrono::minutes(30);
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };

  // The wake queue: room for one signal.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;

  std::mutex installMu_;
  std::mutex mu_;
  CancelFunc cancel_;
  std::thread thread_;
  std::optional<readyInstaller> ready_;
  bool installing_ = false;
  std::string failed_;
  std::chrono::system_clock::time_point failedAt_;
};

// Fails (nullptr) when the build is not a positive decimal number, the feed or the directory is empty, or the key
// does not read.
std::unique_ptr<silentUpdater> newSilentUpdater(std::string feed, std::string_view keyText, std::string_view build,
                                                std::string dir, ReportFunc report, RunFunc run);

// Starts the installer detached in a session of its own, from its own directory, and never waits for it. The
// installer runs from the verified descriptor, so a file swapped in after the check is never started.
Status startInstaller(int fd, const std::string& path, const std::vector<std::string>& args);

// Whether a Content-Range answer begins at the offset that was asked for ("bytes <offset>-").
bool contentRangeStartsAt(std::string_view header, int64_t offset);

// The "%d %d %s" key of an item that did not match the feed.
std::string failedKey(const AppcastItem& item, int64_t build);

}  // namespace quillomar::updater
