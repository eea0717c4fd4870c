#include "services/uie2equit.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::services {

namespace uie2equit_cpp {

std::string EnvTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(TrimSpace(v)) : std::string();
}

}  // namespace uie2equit_cpp

std::shared_ptr<uiE2EQuit> newUIE2EQuit(std::function<void()> quit) {
  using uie2equit_cpp::EnvTrimmed;
  const std::string file = EnvTrimmed(kUIE2EQuitFileEnv);
  if (file.empty() || EnvTrimmed("QUILLOMAR_UI_E2E_INSTANCE_ID").empty()) return nullptr;
  return std::make_shared<uiE2EQuit>(platform::CleanPath(file), std::move(quit));
}

std::optional<windowshell::Service> newUIE2EQuitService(std::function<void()> quit) {
  auto w = newUIE2EQuit(std::move(quit));
  if (!w) return std::nullopt;
  windowshell::Service s("uiE2EQuit");
  s.OnStartup([w](const Context&) { return w->Start(); }).OnShutdown([w] { (void)w->Stop(); });
  return s;
}

uiE2EQuit::~uiE2EQuit() { (void)Stop(); }

void uiE2EQuit::quitOnce() {
  std::call_once(once_, [this] { std::thread(quit_).detach(); });
}

Status uiE2EQuit::Start() {
  auto w = platform::DirWatcher::New();
  if (!w) return Fail(w.error());
  if (auto st = (*w)->Add(platform::DirName(path_)); !st) {
    (void)(*w)->Close();
    return st;
  }
  platform::DirWatcher* raw = w->get();
  {
    std::lock_guard<std::mutex> g(mu_);
    watcher_ = std::move(*w);
    events_ = std::thread([this, raw] {
      while (true) {
        auto events = raw->Read();
        if (!events) continue;  // errors are read and ignored
        if (events->empty()) return;
        for (const auto& e : *events) {
          if (platform::CleanPath(e.path) == path_ && (e.created || e.written)) quitOnce();
        }
      }
    });
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) quitOnce();
  return Ok();
}

Status uiE2EQuit::Stop() {
  std::unique_ptr<platform::DirWatcher> w;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = std::move(watcher_);
    t = std::move(events_);
  }
  if (!w) return Ok();
  Status st = w->Close();
  if (t.joinable()) t.join();
  return st;
}

}  // namespace quillomar::services
