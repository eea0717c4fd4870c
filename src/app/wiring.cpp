#include "app/wiring.h"

#include <condition_variable>
#include <mutex>

#include "app/singleinstance.h"
#include "platform/singleinstance/singleinstance.h"
#include "services/registry.h"

namespace quillomar::app {

namespace wiring_cpp {

class ProgramRegistry : public EntryRegistry {
 public:
  explicit ProgramRegistry(std::unique_ptr<services::Registry> r) : r_(std::move(r)) {}
  void BindContext(const Context& ctx) override { r_->BindContext(ctx); }
  void Initialize(const Context& ctx) override { r_->Initialize(ctx); }
  void Shutdown(const Context& ctx) override { r_->Shutdown(ctx); }
  bool HasAccountService() const override { return r_->HasAccountService(); }
  void HandleDesktopURL(const std::string& url) override { r_->HandleDesktopURL(url); }
  std::vector<windowshell::Service> BoundServices() override { return r_->BoundServices(); }

 private:
  std::unique_ptr<services::Registry> r_;
};

class HeadlessShell;
std::mutex gShellMu;
HeadlessShell* gShell = nullptr;
bool gQuitRequested = false;  // under gShellMu

// A shell without a window: it serves the hand-over listener and the bound services' hooks, and its loop waits until
// the program quits.
class HeadlessShell : public EntryShell {
 public:
  ~HeadlessShell() override {
    std::lock_guard<std::mutex> g(gShellMu);
    if (gShell == this) gShell = nullptr;
  }
  void RegisterService(windowshell::Service service) override { runtime_.Register(std::move(service)); }
  void SetShutdownHook(std::function<void()> hook) override { hook_ = std::move(hook); }
  Status CreateMainWindow() override { return Ok(); }
  Status Run() override {
    QUILLOMAR_TRY(runtime_.StartServices(Context::Background()));
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [&] { return quit_; });
    }
    if (hook_) hook_();
    runtime_.StopServices();
    if (listener_) listener_->Stop();
    return Ok();
  }
  void Quit() {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<platform::HandOverListener> listener_;

 private:
  windowshell::Runtime runtime_;
  std::function<void()> hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace wiring_cpp

using namespace wiring_cpp;

Result<std::shared_ptr<EntryRegistry>> NewProgramRegistry(const LaunchOptions& options,
                                                          std::shared_ptr<services::PreviewFileServer> previews) {
  auto r = services::NewRegistry(options.demoMode, options.demoCaseDir, false, std::move(previews));
  if (!r) return Fail(r.error());
  return std::shared_ptr<EntryRegistry>(std::make_shared<ProgramRegistry>(std::move(*r)));
}

Result<std::unique_ptr<EntryShell>> NewProgramShell(std::shared_ptr<services::PreviewFileServer>,
                                                    std::function<void(std::vector<std::string> args)> handOver) {
  auto shell = std::make_unique<HeadlessShell>();
  if (auto paths = platform::SingleInstancePathsFor(singleInstanceName())) {
    auto listener = platform::HandOverListener::Start(
        paths->socketPath, holdsStartupLock(), [handOver](platform::HandOver h) { handOver(std::move(h.args)); });
    if (listener) shell->listener_ = std::move(*listener);
  }
  {
    std::lock_guard<std::mutex> g(gShellMu);
    gShell = shell.get();
    if (gQuitRequested) shell->Quit();
  }
  return std::unique_ptr<EntryShell>(std::move(shell));
}

void FacadeHide() {}
void FacadeShowWindow() {}
void RequestQuit() {
  {
    std::lock_guard<std::mutex> g(gShellMu);
    gQuitRequested = true;
  }
  FacadeQuit();
}

void FacadeQuit() {
  std::lock_guard<std::mutex> g(gShellMu);
  if (gShell) gShell->Quit();
}

}  // namespace quillomar::app
