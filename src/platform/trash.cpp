#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/base/format.h"
#include "platform/fs.h"

namespace quillomar::platform {

namespace trash_cpp {

std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string baseName(std::string_view path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The device of the nearest existing ancestor (or the path itself): where the directory would be created.
Result<uint64_t> deviceOfNearest(std::string path) {
  for (;;) {
    auto info = Lstat(path);
    if (info) return info->id.device;
    if (!IsNotFound(info.error()) || path == "/" || path == ".") return Fail(info.error());
    path = DirName(path);
  }
}

// The mount point that holds the directory: the highest ancestor still on its device.
Result<std::string> topDirectory(std::string dir, uint64_t device) {
  while (dir != "/") {
    const std::string parent = DirName(dir);
    auto info = Lstat(parent);
    if (!info) return Fail(info.error());
    if (info->id.device != device) break;
    dir = parent;
  }
  return dir;
}

// A trash directory of this user: a real directory (never a link another user planted) that only we own.
Status requireOwnDirectory(std::string_view dir) {
  struct stat st {};
  if (::lstat(std::string(dir).c_str(), &st) != 0) return Fail(PathErrno("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Failf("%s is not a trash directory of this user", dir);
  return Ok();
}

Status ensureTrashDirectory(const std::string& dir) {
  if (auto made = MkdirAll(dir, 0700); !made) return made;
  QUILLOMAR_TRY(requireOwnDirectory(dir));
  for (const char* sub : {"files", "info"}) {
    const std::string path = JoinPath(dir, sub);
    if (auto made = Mkdir(path, 0700); !made && !IsAlreadyExists(made.error())) return made;
    QUILLOMAR_TRY(requireOwnDirectory(path));
  }
  return Ok();
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

std::string candidateName(const std::string& base, int n) {
  if (n == 1) return base;
  // The number goes before the extension so the trashed copy still opens with the same program.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base + " " + std::to_string(n);
  return base.substr(0, dot) + " " + std::to_string(n) + base.substr(dot);
}

Result<TrashedEntry> moveInto(const std::string& trashDir, std::string_view path, std::string_view recordedPath) {
  QUILLOMAR_TRY(ensureTrashDirectory(trashDir));
  const std::string base = baseName(path);
  const std::string info = "[Trash Info]\nPath=" + EncodeTrashPath(recordedPath) + "\nDeletionDate=" +
                           deletionDate() + "\n";
  for (int n = 1; n <= 10000; ++n) {
    const std::string name = candidateName(base, n);
    const std::string infoPath = JoinPath(trashDir, "info/" + name + ".trashinfo");
    const std::string target = JoinPath(trashDir, "files/" + name);
    auto file = OpenFile(infoPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) {
      if (IsAlreadyExists(file.error())) continue;
      return Fail(file.error());
    }
    Status written = file->WriteAll(info);
    if (written) written = file->Sync();
    if (auto closed = file->Close(); written && !closed) written = closed;
    if (!written) {
      (void)Remove(infoPath);
      return Fail(written.error());
    }
    auto moved = RenameNoReplace(path, target);
    if (!moved) {
      (void)Remove(infoPath);
      if (IsAlreadyExists(moved.error())) continue;  // a stray entry under files/ without its info file
      return Fail(moved.error());
    }
    return TrashedEntry{trashDir, name};
  }
  return Failf("no free name in %s", trashDir);
}

}  // namespace trash_cpp

std::string EncodeTrashPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> HomeTrashDirectory() {
  const std::string data = trash_cpp::envPath("XDG_DATA_HOME");
  if (!data.empty() && data.front() == '/') return JoinPath(data, "Trash");
  const std::string home = trash_cpp::envPath("HOME");
  if (home.empty() || home.front() != '/') return Failf("no home directory for the Trash");
  return JoinPath(home, ".local/share/Trash");
}

Result<TrashedEntry> MoveToTrash(std::string_view path) { return MoveToTrashFrom(path, path); }

Result<TrashedEntry> MoveToTrashFrom(std::string_view path, std::string_view originalPath) {
  const auto failed = [&](const Error& cause) { return Fail(Errorf("move %s to the Trash: %w", path, cause)); };
  if (path.empty() || path.front() != '/' || originalPath.empty() || originalPath.front() != '/') {
    return failed(Error("the path is not absolute"));
  }
  const std::string clean = CleanPath(path);
  const std::string original = CleanPath(originalPath);
  auto info = Lstat(clean);
  if (!info) return failed(info.error());
  const uint64_t device = info->id.device;

  auto home = HomeTrashDirectory();
  if (home) {
    auto homeDevice = trash_cpp::deviceOfNearest(*home);
    if (homeDevice && *homeDevice == device) {
      auto moved = trash_cpp::moveInto(*home, clean, original);
      if (!moved) return failed(moved.error());
      return moved;
    }
  }
  auto top = trash_cpp::topDirectory(DirName(clean), device);
  if (!top) return failed(top.error());
  const std::string trashDir = JoinPath(*top, ".Trash-" + std::to_string(::geteuid()));
  // A volume trash records the path relative to its top directory, so the volume can be mounted elsewhere.
  std::string relative = original;
  if (*top == "/") {
    relative = original.substr(1);
  } else if (original.starts_with(*top + "/")) {
    relative = original.substr(top->size() + 1);
  }
  auto moved = trash_cpp::moveInto(trashDir, clean, relative);
  if (!moved) return failed(moved.error());
  return moved;
}

}  // namespace quillomar::platform
