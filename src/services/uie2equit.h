// The UI end-to-end quit watcher: with QUILLOMAR_UI_E2E_INSTANCE_ID and QUILLOMAR_UI_E2E_QUIT_FILE set, the program
// quits when the quit file is created or written (or already exists when the services start). The quit runs once,
// on a task of its own, so the watcher never waits for the shutdown it starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/result.h"
#include "platform/inotify.h"
#include "platform/windowshell/runtime.h"

namespace quillomar::services {

inline constexpr std::string_view kUIE2EQuitFileEnv = "QUILLOMAR_UI_E2E_QUIT_FILE";

class uiE2EQuit {
 public:
  uiE2EQuit(std::string path, std::function<void()> quit) : path_(std::move(path)), quit_(std::move(quit)) {}
  ~uiE2EQuit();

  Status Start();
  Status Stop();
  void quitOnce();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::function<void()> quit_;
  std::once_flag once_;
  std::mutex mu_;
  std::unique_ptr<platform::DirWatcher> watcher_;
  std::thread events_;
};

// The watcher, or nothing unless both variables are set (non-blank after trimming).
std::shared_ptr<uiE2EQuit> newUIE2EQuit(std::function<void()> quit);
// The same as a window-shell service whose start and stop hooks run the watcher.
std::optional<windowshell::Service> newUIE2EQuitService(std::function<void()> quit);

}  // namespace quillomar::services
