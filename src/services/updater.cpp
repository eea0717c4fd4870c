#include "services/updater.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base/textlog.h"
#include "core/base/utf8.h"
#include "internal/updater/feed.h"
#include "internal/updater/silent.h"
#include "platform/fs.h"
#include "platform/updatelib/updatelib.h"
#include "platform/usertemp.h"

#ifndef QUILLOMAR_BUILD_NUMBER
#define QUILLOMAR_BUILD_NUMBER "1"
#endif

namespace quillomar::services {

namespace updater_cpp {

std::atomic<int32_t> gAutomatic{0};
std::atomic<bool> gLibraryInstalling{false};
std::mutex gQuitMu;
std::function<void()> gQuit;
std::mutex gCurrentMu;
std::weak_ptr<Updater> gCurrent;

void RunQuitDetached() {
  std::function<void()> quit;
  {
    std::lock_guard<std::mutex> g(gQuitMu);
    quit = gQuit;
  }
  if (quit) std::thread(quit).detach();
}

int CanShutdown() { return 1; }
void ShutdownRequest() {
  gLibraryInstalling.store(true);
  RunQuitDetached();
}
void DidFind() {
  if (gAutomatic.load() == 0) reportCurrent("available", "");
}
void DidNotFind() {
  if (gAutomatic.load() == 0) reportCurrent("idle", "");
}

// Whether the system is going down: logind's PreparingForShutdown on the system bus; false without a bus.
bool SystemShuttingDown() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (conn == nullptr) {
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  bool result = false;
  DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "org.freedesktop.DBus.Properties", "Get");
  const char* iface = "org.freedesktop.login1.Manager";
  const char* prop = "PreparingForShutdown";
  if (msg && dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID)) {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 1000, &err);
    if (reply) {
      DBusMessageIter it, var;
      if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &var);
        if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t b = FALSE;
          dbus_message_iter_get_basic(&var, &b);
          result = b;
        }
      }
      dbus_message_unref(reply);
    }
  }
  if (msg) dbus_message_unref(msg);
  dbus_error_free(&err);
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return result;
}

class libraryPath : public nativeUpdater {
 public:
  std::unique_ptr<updater::silentUpdater> silent;
  std::function<void()> quit;

  void check() override {
    if (gAutomatic.load() != 0) {
      silent->checkNow();
    } else {
      win_sparkle_check_update_with_ui();
    }
  }
  Status restart() override {
    if (gAutomatic.load() == 0) return Fail(ErrNoUpdateReady());
    if (!silent->install(true)) return Fail(Error("the update could not be installed; it will be downloaded again"));
    RunQuitDetached();
    return Ok();
  }
  void setAutomatic(bool on) override {
    gAutomatic.store(on ? 1 : 0);
    win_sparkle_set_automatic_check_for_updates(on ? 0 : 1);
    if (on) {
      silent->start();
    } else {
      silent->disable();
    }
  }
  void stop() override {
    if (gAutomatic.load() != 0) {
      if (gLibraryInstalling.load()) {
        textlog::Print("updater: not installing at quit: WinSparkle is installing");
      } else if (SystemShuttingDown()) {
        textlog::Print("updater: not installing at quit: Windows is shutting down");
      } else {
        silent->install(false);
      }
      silent->stop();
    }
    win_sparkle_cleanup();
  }
};

std::shared_ptr<nativeUpdater> startNative(const std::string& feed, const UpdateSettings& s) {
  auto silent = updater::newSilentUpdater(feed, s.publicKey, buildNumber(), updateCacheDir(), reportCurrent,
                                          updater::startInstaller);
  if (!silent) return nullptr;
  if (feed.find('\0') != std::string::npos || s.publicKey.find('\0') != std::string::npos) return nullptr;
  win_sparkle_set_appcast_url(feed.c_str());
  if (win_sparkle_set_eddsa_public_key(s.publicKey.c_str()) != 1) return nullptr;
  const std::string b = buildNumber();
  std::wstring wb(b.begin(), b.end());
  win_sparkle_set_app_build_version(wb.c_str());
  {
    std::lock_guard<std::mutex> g(gQuitMu);
    gQuit = s.quit;
  }
  win_sparkle_set_can_shutdown_callback(CanShutdown);
  win_sparkle_set_shutdown_request_callback(ShutdownRequest);
  win_sparkle_set_did_find_update_callback(DidFind);
  win_sparkle_set_did_not_find_update_callback(DidNotFind);
  win_sparkle_set_update_skipped_callback(DidNotFind);
  auto n = std::make_shared<libraryPath>();
  n->silent = std::move(silent);
  n->quit = s.quit;
  gAutomatic.store(s.automatic ? 1 : 0);
  win_sparkle_set_automatic_check_for_updates(s.automatic ? 0 : 1);
  win_sparkle_set_update_check_interval(86400);
  win_sparkle_init();
  if (s.automatic) {
    n->silent->start();
  } else {
    std::error_code ec;
    std::filesystem::remove_all(n->silent->dir(), ec);
  }
  if (InstallNow() && !s.automatic) win_sparkle_check_update_with_ui_and_install();
  return n;
}

}  // namespace updater_cpp

using namespace updater_cpp;

void ToJSON(json::Writer& w, const UpdateStatus& s) {
  w.BeginObject();
  w.Field("supported", s.Supported);
  w.Field("channel", s.Channel);
  w.Field("state", s.State);
  w.Field("version", s.Version);
  w.Field("automatic", s.Automatic);
  w.EndObject();
}

const Error& ErrNoUpdateReady() {
  static const Error e("no update is ready to install");
  return e;
}

std::string buildNumber() { return QUILLOMAR_BUILD_NUMBER; }

std::string updateCacheDir() {
  auto root = platform::UserTempRoot();
  if (!root) return {};
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  std::string name = "quillomar";
  if (n > 0 && size_t(n) < exe.size()) {
    exe.resize(size_t(n));
    name = exe.substr(exe.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
  }
  return platform::JoinPath(*root, name + "-updates");
}

bool InstallNow() {
  const char* v = std::getenv("QUILLOMAR_UPDATE_INSTALL_NOW");
  if (v == nullptr || std::string_view(v) != "1") return false;
  const std::string o = updater::feedOverride();
  return !o.empty() && updater::loopbackFeed(o);
}

void reportCurrent(const std::string& state, const std::string& version) {
  std::shared_ptr<Updater> u;
  {
    std::lock_guard<std::mutex> g(gCurrentMu);
    u = gCurrent.lock();
  }
  if (u) u->report(state, version);
}

std::shared_ptr<Updater> StartUpdater(UpdateSettings settings, std::function<void(const UpdateStatus&)> onChange) {
  auto u = std::shared_ptr<Updater>(new Updater());
  u->status_.Channel = updater::Channel(settings.version);
  u->status_.Automatic = settings.automatic;
  u->onChange_ = std::move(onChange);
  {
    std::lock_guard<std::mutex> g(gCurrentMu);
    gCurrent = u;
  }
  const std::string feed = updater::FeedURL(settings.feedBaseURL, settings.version);
  if (feed.empty() || TrimSpace(settings.publicKey).empty()) return u;
  if (auto n = startNative(feed, settings)) {
    std::lock_guard<std::mutex> g(u->mu_);
    u->native_ = std::move(n);
    u->status_.Supported = true;
  }
  return u;
}

UpdateStatus Updater::GetStatus() {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

void Updater::Check() {
  std::shared_ptr<nativeUpdater> n;
  {
    std::lock_guard<std::mutex> g(mu_);
    n = native_;
  }
  if (n) n->check();
}

void Updater::SetAutomatic(bool on) {
  std::shared_ptr<nativeUpdater> n;
  bool changed = false;
  UpdateStatus copy;
  {
    std::lock_guard<std::mutex> g(mu_);
    changed = status_.Automatic != on;
    status_.Automatic = on;
    n = native_;
    copy = status_;
  }
  if (n) n->setAutomatic(on);
  if (changed && onChange_) onChange_(GetStatus());
}

Status Updater::Restart() {
  std::shared_ptr<nativeUpdater> n;
  bool ready = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    n = native_;
    ready = status_.State == "ready";
  }
  if (!n || !ready) return Fail(ErrNoUpdateReady());
  return n->restart();
}

void Updater::Stop() {
  std::shared_ptr<nativeUpdater> n;
  {
    std::lock_guard<std::mutex> g(mu_);
    n = std::move(native_);
    native_.reset();
  }
  if (n) n->stop();
}

void Updater::report(std::string state, std::string version) {
  if (state == "idle") version.clear();
  bool changed = false;
  UpdateStatus copy;
  {
    std::lock_guard<std::mutex> g(mu_);
    changed = status_.State != state || status_.Version != version;
    status_.State = state;
    status_.Version = version;
    copy = status_;
  }
  if (changed && onChange_) onChange_(copy);
  if (changed && state == "ready" && copy.Automatic && InstallNow()) {
    textlog::Printf("%s %s", "updater: upgrade test: Restart to update", version);
    std::weak_ptr<Updater> weak;
    {
      std::lock_guard<std::mutex> g(gCurrentMu);
      weak = gCurrent;
    }
    std::thread([weak] {
      auto u = weak.lock();
      if (!u) return;
      if (auto st = u->Restart(); !st) textlog::Printf("updater: upgrade test restart failed: %v", st.error());
    }).detach();
  }
}

}  // namespace quillomar::services
