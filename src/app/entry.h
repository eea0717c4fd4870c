// The program entry: launch modes, launch options and the desktop application's start-up and shutdown.
//
// The desktop start-up is written against three small interfaces (the registry, the window shell and the hand-over
// step) so that tests drive the whole sequence with fakes; main.cpp supplies the real ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/windowshell/runtime.h"

namespace quillomar::services {
class PreviewFileServer;
}

namespace quillomar::app {

// ---- launch modes ----

enum class LaunchMode { kMCP, kWindowsHypervisor, kRemoveCaches, kDesktop };
// The mode the first argument after the program path selects: "mcp", "windows-hypervisor" and "remove-caches"
// exactly (case matters, no trimming); anything else, or nothing, is the desktop application.
LaunchMode ChooseLaunchMode(const std::vector<std::string>& args);

// ---- launch options ----

struct LaunchOptions {
  bool demoMode = false;
  std::string demoCaseDir;  // absolute, or empty
};

// Reads --demo, "--demo-case-dir <path>" and "--demo-case-dir=<path>" from the arguments after the program path
// (each trimmed before it is compared; the last directory option wins). The directory counts only with --demo and is
// then made absolute against `workingDir`. Failures: "--demo-case-dir requires a path", "resolve Demo case
// directory: %w".
Result<LaunchOptions> ParseLaunchOptions(const std::vector<std::string>& args, std::string_view workingDir);

// ---- pieces of the desktop start-up ----

// The service registry as the entry uses it.
class EntryRegistry {
 public:
  virtual ~EntryRegistry() = default;
  virtual void BindContext(const Context& ctx) = 0;
  virtual void Initialize(const Context& ctx) = 0;
  virtual void Shutdown(const Context& ctx) = 0;
  // Whether the registry has an account service; desktop URLs go nowhere without one.
  virtual bool HasAccountService() const = 0;
  virtual void HandleDesktopURL(const std::string& url) = 0;
  // The bound services in the order they are registered with the shell (the UI end-to-end service last, when the
  // registry holds one).
  virtual std::vector<windowshell::Service> BoundServices() = 0;
};

// The window shell as the entry uses it. Created configured, without a window.
class EntryShell {
 public:
  virtual ~EntryShell() = default;
  virtual void RegisterService(windowshell::Service service) = 0;
  // Runs when the shell begins to shut down, on the shell's main thread, before its services stop.
  virtual void SetShutdownHook(std::function<void()> hook) = 0;
  // Creates the main window (hidden until the loop runs) and publishes it to the desktop facade.
  virtual Status CreateMainWindow() = 0;
  // Runs the event loop: starts the registered services in order, shows the window, returns when the program quits.
  virtual Status Run() = 0;
};

// What the desktop start-up needs from the rest of the program.
struct DesktopDeps {
  std::function<bool(const std::vector<std::string>& args)> forwardToRunningInstance;
  // Creates the configured shell. `handOver` is the second-instance handler: it receives a second start's arguments.
  std::function<Result<std::unique_ptr<EntryShell>>(std::shared_ptr<services::PreviewFileServer> previews,
                                                    std::function<void(std::vector<std::string> args)> handOver)>
      newShell;
  std::function<Result<std::shared_ptr<EntryRegistry>>(const LaunchOptions& options,
                                                       std::shared_ptr<services::PreviewFileServer> previews)>
      newRegistry;
  std::function<Status()> registerDesktopURLScheme;
  // The desktop facade: hide every window; show, un-minimise and focus the main window.
  std::function<void()> hide;
  std::function<void()> showWindow;
  // A service that ends the program when the UI end-to-end test says so, or nothing outside that mode.
  std::function<std::optional<windowshell::Service>()> uiE2EQuitWatcher;
};

// A one-shot signal: raised once, waited on by any number of threads.
class ReadySignal {
 public:
  void Raise();
  void Wait();
  bool Raised();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A function that runs at most once, whoever calls it first; a caller that arrives while it runs waits for the end.
class RunOnce {
 public:
  explicit RunOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  enum class State { kIdle, kRunning, kDone } state_ = State::kIdle;
  std::function<void()> fn_;
};

// Runs the desktop application. Returns 0 after a normal end or a hand-over; a failure is unrecoverable (the caller
// reports it, writes it to standard error and exits 2).
Result<int> RunDesktop(const std::vector<std::string>& args, DesktopDeps deps);

// ---- helpers of the process start ----


}  // namespace quillomar::app
