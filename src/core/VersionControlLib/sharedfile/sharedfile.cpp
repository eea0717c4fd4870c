#include "core/VersionControlLib/sharedfile/sharedfile.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::sharedfile {

namespace sharedfile_detail {

std::string AbsoluteClean(std::string_view path) {
  if (path.empty()) return std::string();
  auto abs = platform::AbsolutePath(path);
  return abs ? *abs : std::string(path);
}

// The system cause inside a path error from the platform layer (or the error itself).
Error CauseOf(const Error& err) { return err.Cause() != nullptr ? *err.Cause() : err; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace sharedfile_detail

std::string ExtendedPath(std::string_view path) { return sharedfile_detail::AbsoluteClean(path); }

std::string WalkRoot(std::string_view path) { return sharedfile_detail::AbsoluteClean(path); }

Result<File> Open(std::string_view path) { return OpenFile(path, O_RDONLY, 0); }

Result<File> OpenFile(std::string_view path, int flags, uint32_t perm) {
  // O_SYNC includes the O_DSYNC bit.
  if ((flags & (O_APPEND | O_DSYNC)) != 0) return Fail(PathErrno("open", path, ENOTSUP));
  auto file = platform::OpenFile(path, flags, perm);
  if (!file) return file;
  if ((flags & O_DIRECTORY) == 0 && (flags & O_ACCMODE) == O_RDONLY) {
    auto info = file->Stat();
    if (!info) return Fail(PathError("open", path, sharedfile_detail::CauseOf(info.error())));
    if (info->IsDir()) return Fail(PathErrno("open", path, EISDIR));
  }
  return file;
}

Result<std::string> ReadFile(std::string_view path) {
  auto file = Open(path);
  if (!file) return Fail(file.error());
  return file->ReadRest();
}

Status Rename(std::string_view oldPath, std::string_view newPath) {
  auto st = PosixRename(oldPath, newPath, true);
  if (!st) return Fail(LinkError("rename", oldPath, newPath, st.error()));
  return Ok();
}

Status PosixRename(std::string_view oldPath, std::string_view newPath, bool replace) {
  return replace ? platform::RenameReplace(oldPath, newPath) : platform::RenameNoReplace(oldPath, newPath);
}

Result<std::string> DiskName(std::string_view path) {
  auto info = Lstat(path);
  if (info) return info->name;
  if (!IsNotFound(info.error())) return Fail(info.error());

  // Not there as spelled: look for the one entry of the parent that matches ignoring letter case.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string parent = slash == std::string_view::npos ? std::string(".")
                             : slash == 0                    ? std::string("/")
                                                             : std::string(trimmed.substr(0, slash));
  auto dir = platform::OpenDirectory(parent);
  if (!dir) return Fail(info.error());
  platform::DirReader reader(*dir);
  std::string found;
  int matches = 0;
  for (;;) {
    std::vector<platform::DirEntry> batch;
    auto n = reader.Next(256, batch);
    if (!n) return Fail(PathError("lstat", path, sharedfile_detail::CauseOf(n.error())));
    if (*n == 0) break;
    for (const auto& e : batch) {
      if (EqualFoldASCII(e.name, base)) {
        found = e.name;
        ++matches;
      }
    }
  }
  if (matches == 1) return found;
  if (matches > 1) return Fail(PathError("lstat", path, Error("several entries match the name ignoring letter case")));
  return Fail(info.error());
}

Result<LinkKind> IsLink(std::string_view path) {
  auto info = Lstat(path);
  if (!info) return Fail(info.error());
  return LinkKind{info->IsSymlink(), false};
}

bool IsWindowsReservedName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  std::string upper;
  upper.reserve(stem.size());
  for (size_t i = 0; i < stem.size(); ++i) {
    // U+0131 (dotless i) upper-cases to I; it is the one non-ASCII letter that can spell a device name that way.
    if (static_cast<unsigned char>(stem[i]) == 0xC4 && i + 1 < stem.size() &&
        static_cast<unsigned char>(stem[i + 1]) == 0xB1) {
      upper.push_back('I');
      ++i;
      continue;
    }
    upper.push_back(sharedfile_detail::AsciiUpper(stem[i]));
  }
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();

  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kDevices) {
    if (upper == d) return true;
  }
  const std::string_view u(upper);
  if (u.size() < 4 || (u.substr(0, 3) != "COM" && u.substr(0, 3) != "LPT")) return false;
  const std::string_view digit = u.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

Status Call(const std::function<Status()>& op) { return op(); }

}  // namespace quillomar::sharedfile
