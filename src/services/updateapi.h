// UpdateAPI: the bound update service. It shows the update status, starts a check, switches automatic updates on or
// off (storing the choice as the "updatesManual" preference) and restarts into a ready update. Every status change
// reaches the page as the event "updater:status". Methods, in the order the page's runtime client numbers them:
// Status, Check, SetAutomatic, Restart.
//
// Thread safety: bound calls may overlap; mu_ guards only the context and the pending quit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"
#include "platform/windowshell/runtime.h"
#include "services/updater.h"
#include "usecase/config/settings.h"

namespace quillomar::services {

using EventSink = std::function<void(std::string_view name, const UpdateStatus& status)>;

class UpdateAPI : public std::enable_shared_from_this<UpdateAPI> {
 public:
  UpdateStatus Status();
  void Check();
  quillomar::Status SetAutomatic(const Context& ctx, bool on);
  quillomar::Status Restart();

  void setContext(const Context& ctx);
  void stop();
  void quit();
  // Test seam: what quitting does (default: the desktop facade's Quit).
  void setQuitAction(std::function<void()> fn) { quitAction_ = std::move(fn); }

  windowshell::Service Bind(std::shared_ptr<UpdateAPI> self);

 private:
  friend std::shared_ptr<UpdateAPI> startUpdates(std::shared_ptr<configservice::Service>, EventSink,
                                                 std::function<void()>);
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<configservice::Service> settings_;
  std::mutex mu_;
  bool bound_ = false;
  std::optional<Context> ctx_;
  bool quitPending_ = false;
  std::function<void()> quitAction_;
};

// Reads the update settings and the stored switch and starts the updater. quitAction absent: the desktop facade.
std::shared_ptr<UpdateAPI> startUpdates(std::shared_ptr<configservice::Service> settings, EventSink sink,
                                        std::function<void()> quitAction = nullptr);

// The version of a release text: the text after "quillomar@", or the text unchanged.
std::string versionOfRelease(std::string_view release);

}  // namespace quillomar::services
