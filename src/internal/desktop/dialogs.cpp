#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/desktop/desktop.h"
#include "platform/fs.h"

namespace quillomar::desktop {

namespace dialogs_cpp {

constexpr const char* kInstanceVar = "QUILLOMAR_UI_E2E_INSTANCE_ID";
constexpr const char* kSelectionVar = "QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE";
constexpr const char* kRootVar = "QUILLOMAR_UI_E2E_WORKSPACE_ROOT";

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? Trim(v) : std::string();
}

bool UIE2EMode() { return !Env(kInstanceVar).empty(); }

std::mutex g_state_mu;
std::string g_next_save;
std::string g_next_open;
bool g_hold_export = false;

std::mutex g_selection_mu;


Result<std::string> ResolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return Fail(ErrnoError(errno));
  return std::string(buf);
}

// A path lies within root when the relative path from root to it does not climb out ("..").
bool Within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  std::string prefix = root == "/" ? root : root + "/";
  return path.starts_with(prefix);
}

}  // namespace dialogs_cpp

void SetNextSaveDestination(std::string path) {
  std::lock_guard l(dialogs_cpp::g_state_mu);
  dialogs_cpp::g_next_save = std::move(path);
}

void SetNextOpenFile(std::string path) {
  std::lock_guard l(dialogs_cpp::g_state_mu);
  dialogs_cpp::g_next_open = std::move(path);
}

void SetHoldNextExport(bool hold) {
  std::lock_guard l(dialogs_cpp::g_state_mu);
  dialogs_cpp::g_hold_export = hold;
}

Result<std::string> saveFileDialog(const std::string& title, const std::string& suggested_name,
                                   const std::vector<FileFilter>& filters) {
  if (!dialogs_cpp::UIE2EMode()) return SaveFile(title, suggested_name, filters);
  std::lock_guard l(dialogs_cpp::g_state_mu);
  return std::exchange(dialogs_cpp::g_next_save, std::string());
}

Result<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>& filters) {
  if (!dialogs_cpp::UIE2EMode()) return OpenFile(title, filters);
  std::lock_guard l(dialogs_cpp::g_state_mu);
  return std::exchange(dialogs_cpp::g_next_open, std::string());
}

bool holdExportUntilCanceled() {
  if (!dialogs_cpp::UIE2EMode()) return false;
  std::lock_guard l(dialogs_cpp::g_state_mu);
  return std::exchange(dialogs_cpp::g_hold_export, false);
}

Result<std::string> openDirectoryDialog(const std::string& title, const std::string& start_dir) {
  if (dialogs_cpp::Env(dialogs_cpp::kSelectionVar).empty()) return OpenDirectory(title, start_dir);
  return ReadDirectorySelection();
}

Result<std::string> ReadDirectorySelection() {
  using namespace dialogs_cpp;
  std::lock_guard l(g_selection_mu);
  std::string root_text = Env(kRootVar);
  if (root_text.empty()) return Failf("%s is required when %s is set", kRootVar, kSelectionVar);
  auto root_abs = platform::AbsolutePath(root_text);
  if (!root_abs) return Failf("resolve UI E2E workspace root: %w", root_abs.error());
  auto root = ResolveLinks(*root_abs);
  if (!root) return Failf("resolve UI E2E workspace root links: %w", root.error());

  auto file_abs = platform::AbsolutePath(Env(kSelectionVar));
  if (!file_abs) return Failf("resolve UI E2E directory selection file: %w", file_abs.error());
  auto info = platform::Lstat(*file_abs);
  if (!info) return Failf("stat UI E2E directory selection: %w", info.error());
  if (!info->IsRegular()) return Failf("UI E2E directory selection file must be a regular file");
  auto file = ResolveLinks(*file_abs);
  if (!file) return Failf("resolve UI E2E directory selection file links: %w", file.error());
  if (!Within(*root, *file)) return Failf("UI E2E directory selection file must be inside %s", *root);

  std::string text;
  {
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf("read UI E2E directory selection: %w", ErrnoError(errno));
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Failf("read UI E2E directory selection: %w", ErrnoError(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  text = Trim(text);
  {
    // One selection answers one dialog.
    int fd = ::open(file->c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Failf("consume UI E2E directory selection: %w", ErrnoError(errno));
    ::close(fd);
  }
  if (text.empty()) return Failf("UI E2E directory selection is empty");
  auto dir_abs = platform::AbsolutePath(text);
  if (!dir_abs) return Failf("resolve selected UI E2E directory: %w", dir_abs.error());
  auto dir = ResolveLinks(*dir_abs);
  if (!dir) return Failf("resolve selected UI E2E directory links: %w", dir.error());
  if (!Within(*root, *dir)) return Failf("selected UI E2E directory must be inside %s", *root);
  auto st = platform::Stat(*dir);
  if (!st) return Failf("stat selected UI E2E directory: %w", st.error());
  if (!st->IsDir()) return Failf("selected UI E2E path is not a directory: %s", *dir);
  return *dir;
}

}  // namespace quillomar::desktop
