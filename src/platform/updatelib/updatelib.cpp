#include "platform/updatelib/updatelib.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/textlog.h"
#include "internal/updater/feed.h"
#include "internal/updater/silent.h"
#include "platform/fs.h"
#include "platform/usertemp.h"

namespace quillomar::updatelib {

namespace updatelib_detail {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::string url;
  std::string key;
  std::string build = "1";
  std::string dir;
  int automatic = 0;
  int intervalSeconds = 86400;
  bool initialised = false;
  bool stopping = false;
  int busy = 0;
  std::thread daily;
  std::vector<std::thread> checks;
  win_sparkle_can_shutdown_callback_t canShutdown = nullptr;
  win_sparkle_shutdown_request_callback_t shutdownRequest = nullptr;
  win_sparkle_did_find_update_callback_t didFind = nullptr;
  win_sparkle_did_not_find_update_callback_t didNotFind = nullptr;
  win_sparkle_update_skipped_callback_t skipped = nullptr;
  AskInstall ask;
};

State& S() {
  static State* s = new State();
  return *s;
}

std::string CacheDir() {
  std::lock_guard<std::mutex> g(S().mu);
  if (!S().dir.empty()) return S().dir;
  auto root = platform::UserTempRoot();
  return root ? platform::JoinPath(*root, "updatelib-updates") : std::string();
}

int64_t LastCheck(const std::string& dir) {
  std::ifstream in(platform::JoinPath(dir, "last-check"));
  int64_t t = 0;
  in >> t;
  return in ? t : 0;
}

void SaveLastCheck(const std::string& dir) {
  (void)platform::MkdirAll(dir, 0700);
  const std::string path = platform::JoinPath(dir, "last-check");
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << std::time(nullptr) << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

// One check: the feed, the choice, the call-backs; with `install` (asked or forced) the download, the check and the
// start of the installer.
void RunCheck(bool withUI, bool force) {
  State& s = S();
  std::string url, key, build;
  win_sparkle_did_find_update_callback_t found;
  win_sparkle_did_not_find_update_callback_t notFound;
  win_sparkle_can_shutdown_callback_t canShutdown;
  win_sparkle_shutdown_request_callback_t shutdown;
  AskInstall ask;
  {
    std::lock_guard<std::mutex> g(s.mu);
    url = s.url;
    key = s.key;
    build = s.build;
    found = s.didFind;
    notFound = s.didNotFind;
    canShutdown = s.canShutdown;
    shutdown = s.shutdownRequest;
    ask = s.ask;
  }
  const std::string dir = CacheDir();
  if (dir.empty()) return;
  std::string offered;
  bool ready = false;
  auto u = updater::newSilentUpdater(
      url, key, build, platform::JoinPath(dir, "installers"),
      [&](const std::string& state, const std::string& version) {
        if (state == "available") offered = version;
        if (state == "ready") {
          offered = version;
          ready = true;
        }
      },
      updater::startInstaller);
  if (!u) return;
  // The choice of a release is the silent updater's; this path asks first and downloads only what is accepted.
  auto items = u->fetchFeed(Context::Background());
  SaveLastCheck(dir);
  if (!items) {
    textlog::Printf("updatelib: check failed: %v", items.error());
    return;
  }
  const updater::PickResult pick = updater::pickRelease(*items, std::stoll(build), updater::kPlatform, "");
  if (!pick.chosen) {
    if (notFound) notFound();
    return;
  }
  if (found) found();
  if (!withUI) return;
  if (!force && !(ask && ask(pick.item.Version))) return;
  if (auto st = u->check(Context::Background()); !st || !ready) {
    if (!st) textlog::Printf("updatelib: download failed: %v", st.error());
    return;
  }
  if (canShutdown && canShutdown() == 0) return;
  if (!u->install(true)) return;
  if (shutdown) shutdown();
}

void StartCheck(bool withUI, bool force) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.stopping) return;
  ++s.busy;
  s.checks.emplace_back([withUI, force] {
    RunCheck(withUI, force);
    std::lock_guard<std::mutex> g2(S().mu);
    --S().busy;
    S().cv.notify_all();
  });
}

void DailyLoop() {
  State& s = S();
  std::unique_lock<std::mutex> lk(s.mu);
  while (!s.stopping) {
    const int interval = s.intervalSeconds;
    const bool on = s.automatic != 0;
    lk.unlock();
    const std::string dir = CacheDir();
    if (on && !dir.empty() && std::time(nullptr) - LastCheck(dir) >= interval) RunCheck(false, false);
    lk.lock();
    s.cv.wait_for(lk, std::chrono::minutes(1), [&] { return s.stopping; });
  }
}

}  // namespace updatelib_detail

using namespace updatelib_detail;

void SetAskInstall(AskInstall ask) {
  std::lock_guard<std::mutex> g(S().mu);
  S().ask = std::move(ask);
}

void SetCacheDir(std::string dir) {
  std::lock_guard<std::mutex> g(S().mu);
  S().dir = std::move(dir);
}

void WaitIdle() {
  std::unique_lock<std::mutex> lk(S().mu);
  S().cv.wait(lk, [] { return S().busy == 0; });
}

}  // namespace quillomar::updatelib

using quillomar::updatelib::updatelib_detail::S;

extern "C" {

void win_sparkle_set_appcast_url(const char* url) {
  std::lock_guard<std::mutex> g(S().mu);
  S().url = url ? url : "";
}

int win_sparkle_set_eddsa_public_key(const char* pubkey) {
  if (pubkey == nullptr || !quillomar::updater::publicKey(pubkey)) return 0;
  std::lock_guard<std::mutex> g(S().mu);
  S().key = pubkey;
  return 1;
}

void win_sparkle_set_app_build_version(const wchar_t* build) {
  std::string b;
  for (const wchar_t* p = build; p && *p; ++p) b.push_back(static_cast<char>(*p));
  std::lock_guard<std::mutex> g(S().mu);
  S().build = b;
}

void win_sparkle_set_can_shutdown_callback(win_sparkle_can_shutdown_callback_t cb) {
  std::lock_guard<std::mutex> g(S().mu);
  S().canShutdown = cb;
}
void win_sparkle_set_shutdown_request_callback(win_sparkle_shutdown_request_callback_t cb) {
  std::lock_guard<std::mutex> g(S().mu);
  S().shutdownRequest = cb;
}
void win_sparkle_set_did_find_update_callback(win_sparkle_did_find_update_callback_t cb) {
  std::lock_guard<std::mutex> g(S().mu);
  S().didFind = cb;
}
void win_sparkle_set_did_not_find_update_callback(win_sparkle_did_not_find_update_callback_t cb) {
  std::lock_guard<std::mutex> g(S().mu);
  S().didNotFind = cb;
}
void win_sparkle_set_update_skipped_callback(win_sparkle_update_skipped_callback_t cb) {
  std::lock_guard<std::mutex> g(S().mu);
  S().skipped = cb;
}
void win_sparkle_set_automatic_check_for_updates(int state) {
  std::lock_guard<std::mutex> g(S().mu);
  S().automatic = state;
  S().cv.notify_all();
}
void win_sparkle_set_update_check_interval(int seconds) {
  std::lock_guard<std::mutex> g(S().mu);
  S().intervalSeconds = seconds;
}
void win_sparkle_init() {
  std::lock_guard<std::mutex> g(S().mu);
  if (S().initialised) return;
  S().initialised = true;
  S().stopping = false;
  S().daily = std::thread(quillomar::updatelib::updatelib_detail::DailyLoop);
}
void win_sparkle_check_update_with_ui() { quillomar::updatelib::updatelib_detail::StartCheck(true, false); }
void win_sparkle_check_update_with_ui_and_install() { quillomar::updatelib::updatelib_detail::StartCheck(true, true); }
void win_sparkle_cleanup() {
  std::thread daily;
  std::vector<std::thread> checks;
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().stopping = true;
    S().initialised = false;
    daily = std::move(S().daily);
    checks = std::move(S().checks);
    S().cv.notify_all();
  }
  if (daily.joinable()) daily.join();
  for (auto& t : checks) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> g(S().mu);
  S().stopping = false;
}

}  // extern "C"
