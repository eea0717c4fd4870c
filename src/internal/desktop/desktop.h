// The desktop facade: the only way services reach the window shell. Emit an event to the page, show the native file
// dialogs, open an address in the browser, show, hide or quit the application, write an error line through the
// shell's logger. Every operation is safe to call before the shell exists and then does nothing (a dialog answers an
// empty path, which reads as cancelled).
//
// The program entry publishes the application with SetApp right after creating it and the main window with
// SetMainWindow right after creating the window; both slots are atomic and read without locking.
//
// On top sit the dialog helpers the bound services call. In UI end-to-end mode (QUILLOMAR_UI_E2E_INSTANCE_ID set)
// the save and open dialogs take their answers from the dialog test state instead of showing a dialog, one value per
// dialog; with QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE set, the folder picker reads that file instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/format.h"
#include "core/base/result.h"
#include "core/json/json.h"
#include "platform/windowshell/app.h"

namespace quillomar::desktop {

using windowshell::FileFilter;

// The application slot (nullptr clears it). The caller keeps the application alive while it is published.
void SetApp(windowshell::App* app);
windowshell::App* CurrentApp();
// The main window slot.
void SetMainWindow(std::shared_ptr<windowshell::AppWindow> window);
std::shared_ptr<windowshell::AppWindow> MainWindow();

// Sends `name` with the payload (one JSON value) as the single data item to the page of every window.
void EmitJSON(std::string_view name, std::string_view payload_json);
template <class T>
void Emit(std::string_view name, const T& payload) {
  if (!CurrentApp()) return;
  std::string text;
  json::Writer w(text, json::kCompact);
  w.Write(payload);
  if (!w.Finish()) return;
  EmitJSON(name, text);
}

Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters);
Result<std::string> OpenDirectory(const std::string& title, const std::string& start_dir);
Result<std::string> SaveFile(const std::string& title, const std::string& suggested_name,
                             const std::vector<FileFilter>& filters);
Status OpenURL(std::string_view url);
void ShowWindow();
// As ShowWindow, with the activation token a second start handed over (empty: none).
void ShowWindowWithActivationToken(std::string token);
void Hide();
// Ends the shell's event loop (and so runs the program's shutdown); on the UI thread inline, elsewhere posted there
// and waited for.
void Quit();
void LogErrorText(const std::string& text);
template <class... Args>
void LogError(std::string_view fmt, const Args&... args) {
  if (!CurrentApp()) return;
  LogErrorText(Format(fmt, args...));
}

// Dialog helpers of the bound services.
Result<std::string> saveFileDialog(const std::string& title, const std::string& suggested_name,
                                   const std::vector<FileFilter>& filters);
Result<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>& filters);
bool holdExportUntilCanceled();
Result<std::string> openDirectoryDialog(const std::string& title, const std::string& start_dir);

// Dialog test state, written only by the UI end-to-end test service. Each value answers exactly one dialog.
void SetNextSaveDestination(std::string path);
void SetNextOpenFile(std::string path);
void SetHoldNextExport(bool hold);

// The folder picker's answer in selection-file mode: the directory named in the selection file, consumed.
Result<std::string> ReadDirectorySelection();

}  // namespace quillomar::desktop
