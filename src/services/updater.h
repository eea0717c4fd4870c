// The program's one update object: whether this installation can update itself, the status the page shows, and the
// way from the person's requests (check, automatic on or off, restart to update) and the program's shutdown to the
// native update path. The native path joins the update library (manual checks with their own questions) and the
// silent updater (automatic mode).
//
// Thread safety: every member may be called from any thread; mu_ guards the status and the native path and is never
// held while the native path, the library or the status call-back runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::services {

struct UpdateStatus {
  bool Supported = false;
  std::string Channel;
  std::string State = "idle";
  std::string Version;
  bool Automatic = false;
};
void ToJSON(json::Writer& w, const UpdateStatus& s);

// "no update is ready to install"
const Error& ErrNoUpdateReady();

struct UpdateSettings {
  std::string feedBaseURL;
  std::string publicKey;
  std::string version;
  bool automatic = true;
  std::function<void()> quit;
};

class nativeUpdater {
 public:
  virtual ~nativeUpdater() = default;
  virtual void check() = 0;
  virtual Status restart() = 0;
  virtual void setAutomatic(bool on) = 0;
  virtual void stop() = 0;
};

class Updater {
 public:
  UpdateStatus GetStatus();
  void Check();
  void SetAutomatic(bool on);
  Status Restart();
  void Stop();
  void report(std::string state, std::string version);

 private:
  friend std::shared_ptr<Updater> StartUpdater(UpdateSettings, std::function<void(const UpdateStatus&)>);
  std::mutex mu_;
  UpdateStatus status_;
  std::function<void(const UpdateStatus&)> onChange_;
  std::shared_ptr<nativeUpdater> native_;
};

// Starts the updater; never fails (without a feed or key it is simply not supported).
std::shared_ptr<Updater> StartUpdater(UpdateSettings settings, std::function<void(const UpdateStatus&)> onChange);
// Delivers a state to the current updater.
void reportCurrent(const std::string& state, const std::string& version);
// The upgrade test mode: QUILLOMAR_UPDATE_INSTALL_NOW is "1" and the feed override names this machine.
bool InstallNow();
// The build number compared with the feed's builds.
std::string buildNumber();
// The update cache: "<program name without extension>-updates" in the per-user temporary root.
std::string updateCacheDir();

}  // namespace quillomar::services
