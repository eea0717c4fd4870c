#include "platform/confinedroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"

namespace quillomar::platform {
namespace confinedroot_impl {

// glibc 2.36 has no wrapper for openat2.
int OpenAt2(int dirfd, const std::string& path, uint64_t flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

std::string RelOrDot(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

}  // namespace confinedroot_impl

Result<ConfinedRoot> ConfinedRoot::Open(std::string_view root) {
  auto dir = ::quillomar::platform::OpenDirectory(root);
  if (!dir) return Fail(dir.error());
  return ConfinedRoot(std::move(*dir));
}

Result<FileInfo> ConfinedRoot::Lstat(std::string_view rel) const {
  const std::string path = confinedroot_impl::RelOrDot(rel);
  if (path.find('\0') != std::string::npos) return Fail(PathError("lstat", path, ErrInvalid()));
  const int fd = confinedroot_impl::OpenAt2(dir_.Fd(), path, O_PATH | O_NOFOLLOW, RESOLVE_BENEATH);
  if (fd < 0) return Fail(PathErrno("lstat", path, errno));
  File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathErrno("lstat", path, errno));
  const size_t slash = path.rfind('/');
  return FileInfoFromStat(st, slash == std::string::npos ? path : path.substr(slash + 1));
}

Result<File> ConfinedRoot::OpenDirectory(std::string_view rel) const {
  const std::string path = confinedroot_impl::RelOrDot(rel);
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, ErrInvalid()));
  const int fd = confinedroot_impl::OpenAt2(dir_.Fd(), path, O_RDONLY | O_DIRECTORY,
                                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  return File(fd, path);
}

}  // namespace quillomar::platform
