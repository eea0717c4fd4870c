// The window shell application as the program uses it, whichever host carries it (the desktop web view or the
// browser host). The program configures an App with AppOptions, registers the bound services, creates the main
// window, and runs the event loop on the main thread:
//
//   auto app = NewApp(options);                 // hosts.h: picks the host from the environment
//   (*app)->RegisterService(std::move(svc));    // object numbers follow registration order
//   auto win = (*app)->NewWindow(window_opts);  // opens when Run starts the loop
//   Status st = (*app)->Run();                  // starts services in order, shows windows, loops until Quit
//
// Quit may be called from any thread: on the UI thread it runs inline, elsewhere it is posted there and waited for.
// The shutdown hook runs once, on the UI thread, when the shell begins to shut down; the services' shutdown hooks
// and the transport's Stop run after it, when the loop has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/windowshell/http.h"
#include "platform/windowshell/logbridge.h"
#include "platform/windowshell/router.h"
#include "platform/windowshell/runtime.h"
#include "platform/windowshell/transport.h"
#include "platform/windowshell/windowsize.h"

namespace quillomar::windowshell {

struct AppOptions {
  std::string name;         // the application's name (window class, browser host's lines)
  std::string description;
  std::string_view icon_png;  // the application icon, a PNG image
  bool quit_on_last_window_closed = true;
  std::string webview_data_dir;  // empty: the host's default
  // The logger of the shell; records below its handler's level are dropped. Empty: information and above to stderr.
  std::shared_ptr<const LogHandler> log_handler;
  // The page's files, served from the root path.
  std::span<const EmbeddedFile> assets;
  // Wraps the shell's own handler (runtime endpoints and assets): pageOnlyRuntime, the preview route, ...
  Middleware asset_middleware;
  // Carries page calls to the dispatcher; required.
  std::shared_ptr<Transport> transport;
  // Called when a task of the shell throws; expected to end the process. Empty: print and exit(1).
  PanicHandler panic_handler;
  // Runs once, on the UI thread, when the shell begins to shut down (before the services' shutdown hooks).
  std::function<void()> on_shutdown;
  // The browser host's address line; empty prints "<name>: open http://127.0.0.1:P/?t=<token>" to stdout.
  std::function<void(const std::string& url)> on_browser_address;
};

struct WindowOptions {
  std::string name = "main";
  std::string title;
  std::string url = "/";
  int width = kMaxWindowWidth;
  int height = kMaxWindowHeight;
  int min_width = kMinWindowWidth;
  int min_height = kMinWindowHeight;
  bool hidden = false;
  uint8_t background_r = 255, background_g = 255, background_b = 255, background_a = 255;
};

// A window of the application. Thread-safe: each operation moves to the UI thread itself.
class AppWindow : public Window {
 public:
  // Un-minimises, shows and focuses the window.
  virtual void Show() = 0;
  // As Show, with the activation token a second start handed over (XDG_ACTIVATION_TOKEN), so the window manager
  // lets this window take the focus.
  virtual void ShowWithActivationToken(std::string token) {
    (void)token;
    Show();
  }
  virtual void Hide() = 0;
  // Sends an event message {"name":...,"data":[...]} (compact JSON) to the window's page.
  virtual void SendEvent(std::string message) = 0;
};

struct FileFilter {
  std::string display_name;  // "Zip archive"
  std::string pattern;       // "*.zip"; several separated by ";"
};

struct FileDialogOptions {
  enum class Kind { kOpenFile, kOpenDirectory, kSaveFile };
  Kind kind = Kind::kOpenFile;
  std::string title;
  std::string directory;       // the starting directory, or empty
  std::string suggested_name;  // the save dialog's prefilled name
  std::vector<FileFilter> filters;
};

// The event message a window's page receives: {"name":<name>,"data":[<payload>]} with <, >, & escaped.
// `payload_json` must be one JSON value.
std::string EventMessage(std::string_view name, std::string_view payload_json);

class App {
 public:
  explicit App(AppOptions options);
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a bound service before Run; returns its object number.
  uint32_t RegisterService(Service service) { return runtime_.Register(std::move(service)); }
  Runtime& runtime() { return runtime_; }
  const Logger& logger() const { return logger_; }
  const AppOptions& options() const { return options_; }

  // Creates a window; one created before Run opens when the loop starts.
  virtual std::shared_ptr<AppWindow> NewWindow(WindowOptions options) = 0;
  // Runs the loop on the calling thread (the main thread) until Quit or the last window closes.
  virtual Status Run() = 0;
  // Ends the loop; see the file comment. A second caller waits for the first.
  virtual void Quit() = 0;
  // Hides every window.
  virtual void Hide() = 0;
  // Sends an event to the page of every window.
  void Emit(std::string_view name, std::string_view payload_json);
  // Shows a native file dialog; an empty path when the person cancels (or the host has none to show).
  virtual Result<std::string> FileDialog(const FileDialogOptions& options) = 0;
  // Opens an address in the person's default browser.
  virtual Status OpenURL(std::string_view url) = 0;
  // The usable work area of the primary display in 96-dpi units, or 0 by 0.
  virtual WindowSize UsableScreenArea() = 0;
  // Runs fn on the UI thread and waits for it (inline when called there).
  virtual void RunOnUIThread(std::function<void()> fn) = 0;
  // Asks a yes-or-no question in a native dialog and waits for the answer; hosts without dialogs answer no.
  virtual bool Confirm(const std::string& /*title*/, const std::string& /*question*/) { return false; }

  // Reports a throw out of one of the shell's tasks to the panic handler.
  void Panic(const std::string& what, const std::string& stack);

 protected:
  // For hosts: the whole request path (middleware around the runtime endpoints and assets).
  const Handler& router() const { return router_; }
  // The context the services were started with (cancelled when the shell stops); Background before the start.
  Context AppContext() const;
  void AddWindow(std::shared_ptr<AppWindow> w);
  void RemoveWindow(const AppWindow* w);
  std::vector<std::shared_ptr<AppWindow>> Windows() const;
  uint32_t NextWindowID() { return next_window_id_++; }
  // Starts the transport and the services in registration order (first failure stops the start).
  Status StartAll(const Context& ctx);
  // The shutdown hook, once; the second caller returns at once (the first runs on the UI thread and is waited for
  // by Quit).
  void RunShutdownHookOnce();
  // Stops the services in registration order and the transport.
  void StopAll();

  AppOptions options_;
  Logger logger_;
  Runtime runtime_;

 private:
  Handler router_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<AppWindow>> windows_;
  std::atomic<uint32_t> next_window_id_{1};
  Context app_ctx_ = Context::Background();
  std::once_flag shutdown_once_;
  std::once_flag stop_once_;
};

}  // namespace quillomar::windowshell
