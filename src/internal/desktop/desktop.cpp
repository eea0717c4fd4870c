#include "internal/desktop/desktop.h"

#include <atomic>
#include <mutex>

namespace quillomar::desktop {

namespace desktop_cpp {
std::atomic<windowshell::App*> g_app{nullptr};
std::mutex g_window_mu;  // shared_ptr has no lock-free atomic form in libstdc++ 12
std::shared_ptr<windowshell::AppWindow> g_window;
}  // namespace desktop_cpp

void SetApp(windowshell::App* app) { desktop_cpp::g_app.store(app); }
windowshell::App* CurrentApp() { return desktop_cpp::g_app.load(); }

void SetMainWindow(std::shared_ptr<windowshell::AppWindow> window) {
  std::lock_guard l(desktop_cpp::g_window_mu);
  desktop_cpp::g_window = std::move(window);
}

std::shared_ptr<windowshell::AppWindow> MainWindow() {
  std::lock_guard l(desktop_cpp::g_window_mu);
  return desktop_cpp::g_window;
}

void EmitJSON(std::string_view name, std::string_view payload_json) {
  if (auto* app = CurrentApp()) app->Emit(name, payload_json);
}

namespace desktop_cpp {
Result<std::string> Dialog(windowshell::FileDialogOptions o) {
  auto* app = CurrentApp();
  if (!app) return std::string();
  return app->FileDialog(o);
}
}  // namespace desktop_cpp

Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) {
  windowshell::FileDialogOptions o;
  o.kind = windowshell::FileDialogOptions::Kind::kOpenFile;
  o.title = title;
  o.filters = filters;
  return desktop_cpp::Dialog(std::move(o));
}

Result<std::string> OpenDirectory(const std::string& title, const std::string& start_dir) {
  windowshell::FileDialogOptions o;
  o.kind = windowshell::FileDialogOptions::Kind::kOpenDirectory;
  o.title = title;
  o.directory = start_dir;
  return desktop_cpp::Dialog(std::move(o));
}

Result<std::string> SaveFile(const std::string& title, const std::string& suggested_name,
                             const std::vector<FileFilter>& filters) {
  windowshell::FileDialogOptions o;
  o.kind = windowshell::FileDialogOptions::Kind::kSaveFile;
  o.title = title;
  o.suggested_name = suggested_name;
  o.filters = filters;
  return desktop_cpp::Dialog(std::move(o));
}

Status OpenURL(std::string_view url) {
  auto* app = CurrentApp();
  if (!app) return Ok();
  return app->OpenURL(url);
}

void ShowWindow() {
  if (!CurrentApp()) return;
  if (auto w = MainWindow()) w->Show();
}

void ShowWindowWithActivationToken(std::string token) {
  if (!CurrentApp()) return;
  if (auto w = MainWindow()) w->ShowWithActivationToken(std::move(token));
}

void Hide() {
  if (auto* app = CurrentApp()) app->Hide();
}

void Quit() {
  if (auto* app = CurrentApp()) app->Quit();
}

void LogErrorText(const std::string& text) {
  if (auto* app = CurrentApp()) app->logger().Log(windowshell::kLevelError, text);
}

}  // namespace quillomar::desktop
