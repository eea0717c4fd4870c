#include "app/wiring.h"

#include <atomic>
#include <mutex>

#include "app/singleinstance.h"
#include "frontend_dist.h"
#include "internal/deployment/deployment.h"
#include "internal/desktop/desktop.h"
#include "internal/webviewhost/bridge.h"
#include "platform/singleinstance/singleinstance.h"
#include "platform/windowshell/hosts/hosts.h"
#include "platform/windowshell/logbridge.h"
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

std::mutex gMu;
bool gQuitRequested = false;  // a quit signal came; under gMu
std::string gActivationToken;  // the last hand-over's activation token, used by the next ShowWindow; under gMu

// The shell's shutdown hook is fixed when the application is made; the entry sets the sequence later.
struct HookSlot {
  std::mutex mu;
  std::function<void()> hook;
};

class ProgramShell : public EntryShell {
 public:
  ProgramShell(std::unique_ptr<windowshell::App> app, std::shared_ptr<HookSlot> hook,
               std::unique_ptr<platform::HandOverListener> listener)
      : app_(std::move(app)), hook_(std::move(hook)), listener_(std::move(listener)) {
    desktop::SetApp(app_.get());
  }
  ~ProgramShell() override {
    if (listener_) listener_->Stop();
    desktop::SetMainWindow(nullptr);
    desktop::SetApp(nullptr);
  }
  void RegisterService(windowshell::Service service) override { app_->RegisterService(std::move(service)); }
  void SetShutdownHook(std::function<void()> hook) override {
    std::lock_guard<std::mutex> g(hook_->mu);
    hook_->hook = std::move(hook);
  }
  Status CreateMainWindow() override {
    const auto record = deployment::Current();
    windowshell::WindowOptions w;
    w.title = record.ProductName;
    const auto size = windowshell::MainWindowSize(app_->UsableScreenArea());
    w.width = size.width;
    w.height = size.height;
    w.background_r = 248;
    w.background_g = 247;
    w.background_b = 243;
    auto window = app_->NewWindow(w);
    if (!window) return Fail(Error("the main window could not be created"));
    desktop::SetMainWindow(window);
    return Ok();
  }
  Status Run() override {
    {
      // A quit signal before the loop starts: the entry's own shutdown sequence runs after Run returns.
      std::lock_guard<std::mutex> g(gMu);
      if (gQuitRequested) return Ok();
    }
    return app_->Run();
  }

 private:
  std::unique_ptr<windowshell::App> app_;
  std::shared_ptr<HookSlot> hook_;
  std::unique_ptr<platform::HandOverListener> listener_;
};

}  // namespace wiring_cpp

using namespace wiring_cpp;

Result<std::shared_ptr<EntryRegistry>> NewProgramRegistry(const LaunchOptions& options,
                                                          std::shared_ptr<services::PreviewFileServer> previews) {
  auto r = services::NewRegistry(options.demoMode, options.demoCaseDir, false, std::move(previews));
  if (!r) return Fail(r.error());
  return std::shared_ptr<EntryRegistry>(std::make_shared<ProgramRegistry>(std::move(*r)));
}

Result<std::unique_ptr<EntryShell>> NewProgramShell(std::shared_ptr<services::PreviewFileServer> previews,
                                                    std::function<void(std::vector<std::string> args)> handOver) {
  const auto record = deployment::Current();
  auto hook = std::make_shared<HookSlot>();
  auto seams = std::make_shared<windowshell::LogBridgeSeams>();

  windowshell::AppOptions o;
  o.name = record.ProductName;
  o.description = record.ProductName;
  o.icon_png = frontend::Icon();
  o.assets = frontend::DistFiles();
  if (o.assets.empty()) return Fail(Error("the built-in pages are missing"));
  o.log_handler = windowshell::NewShellLogHandler(windowshell::NewTextLogHandler(windowshell::kLevelInfo), seams);
  o.panic_handler = windowshell::NewShellPanicHandler(seams);
  windowshell::Handler preview = [previews](windowshell::ResponseWriter& w, const windowshell::Request& r) {
    previews->ServeHTTP(w, r);
  };
  o.asset_middleware = [preview](windowshell::Handler next) {
    return windowshell::PageOnlyRuntime(windowshell::PreviewRoute(preview)(std::move(next)));
  };
  o.transport = std::make_shared<webviewhost::hostTransport>();
  o.on_shutdown = [hook] {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(hook->mu);
      fn = hook->hook;
    }
    if (fn) fn();
  };
  auto app = windowshell::NewApp(std::move(o));
  if (!app) return Fail(app.error());

  // The receiving side of the single instance: hand-overs go to the entry's handler on a task of their own.
  std::unique_ptr<platform::HandOverListener> listener;
  if (auto paths = platform::SingleInstancePathsFor(singleInstanceName())) {
    auto started = platform::HandOverListener::Start(
        paths->socketPath, holdsStartupLock(), [handOver](platform::HandOver h) {
          if (auto it = h.additionalData.find("activationToken"); it != h.additionalData.end()) {
            std::lock_guard<std::mutex> g(gMu);
            gActivationToken = it->second;
          }
          handOver(std::move(h.args));
        });
    if (started) listener = std::move(*started);
  }
  return std::unique_ptr<EntryShell>(std::make_unique<ProgramShell>(std::move(*app), hook, std::move(listener)));
}

void FacadeHide() { desktop::Hide(); }

void FacadeShowWindow() {
  std::string token;
  {
    std::lock_guard<std::mutex> g(gMu);
    token.swap(gActivationToken);
  }
  desktop::ShowWindowWithActivationToken(std::move(token));
}

void FacadeQuit() { desktop::Quit(); }

void RequestQuit() {
  {
    std::lock_guard<std::mutex> g(gMu);
    gQuitRequested = true;
  }
  desktop::Quit();
}

}  // namespace quillomar::app
