#include "app/entry.h"


#include "app/singleinstance.h"
#include "core/base/utf8.h"
#include "platform/fs.h"
#include "services/previewfiles.h"

namespace quillomar::app {

namespace entry_cpp {

const char kDemoCaseDirMissing[] = "--demo-case-dir requires a path";

}  // namespace entry_cpp

LaunchMode ChooseLaunchMode(const std::vector<std::string>& args) {
  if (args.empty()) return LaunchMode::kDesktop;
  if (args[0] == "mcp") return LaunchMode::kMCP;
  if (args[0] == "windows-hypervisor") return LaunchMode::kWindowsHypervisor;
  if (args[0] == "remove-caches") return LaunchMode::kRemoveCaches;
  return LaunchMode::kDesktop;
}

Result<LaunchOptions> ParseLaunchOptions(const std::vector<std::string>& args, std::string_view workingDir) {
  bool demo = false;
  std::string dir;
  bool haveDir = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = TrimSpace(args[i]);
    if (a == "--demo") {
      demo = true;
    } else if (a == "--demo-case-dir") {
      // The next argument is the path whatever it looks like, even another option.
      if (i + 1 >= args.size() || TrimSpace(args[i + 1]).empty()) return Fail(Error(entry_cpp::kDemoCaseDirMissing));
      dir = args[++i];
      haveDir = true;
    } else if (a.starts_with("--demo-case-dir=")) {
      std::string_view v = TrimSpace(a.substr(std::string_view("--demo-case-dir=").size()));
      if (v.empty()) return Fail(Error(entry_cpp::kDemoCaseDirMissing));
      dir = std::string(v);
      haveDir = true;
    }
  }
  LaunchOptions out;
  if (!demo) return out;
  out.demoMode = true;
  if (!haveDir) return out;
  if (dir.front() == '/') {
    out.demoCaseDir = platform::CleanPath(dir);
  } else {
    if (workingDir.empty() || workingDir.front() != '/') {
      return Fail(Errorf("resolve Demo case directory: %w", Error("the working directory is unknown")));
    }
    out.demoCaseDir = platform::JoinPath(workingDir, dir);
  }
  return out;
}

void ReadySignal::Raise() {
  std::lock_guard<std::mutex> g(mu_);
  raised_ = true;
  cv_.notify_all();
}

void ReadySignal::Wait() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return raised_; });
}

bool ReadySignal::Raised() {
  std::lock_guard<std::mutex> g(mu_);
  return raised_;
}

void RunOnce::operator()() {
  std::unique_lock<std::mutex> g(mu_);
  if (state_ == State::kDone) return;
  if (state_ == State::kRunning) {
    cv_.wait(g, [&] { return state_ == State::kDone; });
    return;
  }
  state_ = State::kRunning;
  g.unlock();
  fn_();
  g.lock();
  state_ = State::kDone;
  cv_.notify_all();
}

namespace entry_cpp {

// A counter of running tasks that can be waited down to zero.
class TaskTracker {
 public:
  void Add() {
    std::lock_guard<std::mutex> g(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> g(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Everything the desktop start-up shares with its background tasks. Kept alive by those tasks, so a hand-over that
// arrives during shutdown still finds it.
struct DesktopState {
  DesktopDeps deps;
  std::mutex mu;
  std::shared_ptr<EntryRegistry> registry;  // the registry cell: written once, before `ready`
  ReadySignal ready;
  TaskTracker initializing;

  void HandleDesktopURLs(const std::vector<std::string>& urls) {
    ready.Wait();
    std::shared_ptr<EntryRegistry> r;
    {
      std::lock_guard<std::mutex> g(mu);
      r = registry;
    }
    if (!r || !r->HasAccountService()) return;
    for (const auto& u : urls) r->HandleDesktopURL(u);
  }
};

}  // namespace entry_cpp

Result<int> RunDesktop(const std::vector<std::string>& args, DesktopDeps deps) {
  using entry_cpp::DesktopState;
  auto platformWd = platform::Getwd();
  auto options = ParseLaunchOptions(args, platformWd ? *platformWd : std::string());
  if (!options) return Fail(options.error());

  if (deps.forwardToRunningInstance && deps.forwardToRunningInstance(args)) return 0;

  auto state = std::make_shared<DesktopState>();
  state->deps = std::move(deps);
  auto previews = std::make_shared<services::PreviewFileServer>();

  // Each hand-over gets a task of its own: it waits for the registry, delivers its URLs in order, then shows the
  // window. The listener's thread only starts it.
  std::weak_ptr<DesktopState> weak = state;
  auto handOver = [weak](std::vector<std::string> received) {
    auto s = weak.lock();
    if (!s) return;
    std::thread([s, received = std::move(received)] {
      s->HandleDesktopURLs(desktopURLArguments(received));
      if (s->deps.showWindow) s->deps.showWindow();
    }).detach();
  };

  auto shell = state->deps.newShell(previews, handOver);
  if (!shell) return Fail(shell.error());

  auto registry = state->deps.newRegistry(*options, previews);
  if (!registry) return Fail(registry.error());
  {
    std::lock_guard<std::mutex> g(state->mu);
    state->registry = *registry;
  }
  state->ready.Raise();

  state->HandleDesktopURLs(desktopURLArguments(args));
  if (state->deps.registerDesktopURLScheme) (void)state->deps.registerDesktopURLScheme();

  for (auto& service : (*registry)->BoundServices()) (*shell)->RegisterService(std::move(service));

  auto [appCtx, cancelApp] = WithCancel(Context::Background());
  windowshell::Service lifetime("registryLifetime");
  lifetime.OnStartup([state, appCtx = appCtx](const Context&) -> Status {
    std::shared_ptr<EntryRegistry> r = state->registry;
    r->BindContext(appCtx);
    state->initializing.Add();
    std::thread([state, r, appCtx] {
      r->Initialize(appCtx);
      state->initializing.Done();
    }).detach();
    return Ok();
  });
  (*shell)->RegisterService(std::move(lifetime));
  if (state->deps.uiE2EQuitWatcher) {
    if (auto watcher = state->deps.uiE2EQuitWatcher()) (*shell)->RegisterService(std::move(*watcher));
  }

  auto shutdown = std::make_shared<RunOnce>([state, appCtx = appCtx, cancelApp = cancelApp] {
    // Hidden first, so that waiting for start-up work to finish is not seen as a hung window.
    if (state->deps.hide) state->deps.hide();
    state->initializing.Wait();
    state->registry->Shutdown(appCtx);
    cancelApp();
  });
  (*shell)->SetShutdownHook([shutdown] { (*shutdown)(); });

  if (auto st = (*shell)->CreateMainWindow(); !st) return Fail(st.error());
  if (auto st = (*shell)->Run(); !st) return Fail(st.error());
  (*shutdown)();
  return 0;
}

}  // namespace quillomar::app
