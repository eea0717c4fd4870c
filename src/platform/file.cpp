#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ioseam.h"

namespace quillomar::platform {

namespace file_detail {

FileTime ToFileTime(const struct timespec& ts) {
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace file_detail

FileKind FileInfo::Kind() const {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileKind::kRegular;
    case S_IFDIR:
      return FileKind::kDirectory;
    case S_IFLNK:
      return FileKind::kSymlink;
    case S_IFIFO:
      return FileKind::kFifo;
    case S_IFSOCK:
      return FileKind::kSocket;
    case S_IFBLK:
      return FileKind::kBlockDevice;
    case S_IFCHR:
      return FileKind::kCharDevice;
    default:
      return FileKind::kOther;
  }
}

FileInfo FileInfoFromStat(const struct stat& st, std::string_view name) {
  FileInfo info;
  info.name = std::string(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.id = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.modTime = file_detail::ToFileTime(st.st_mtim);
  info.changeTime = file_detail::ToFileTime(st.st_ctim);
  return info;
}

Error ErrInvalid() { return ErrnoError(EINVAL); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

Result<size_t> File::Read(void* buf, size_t n) {
  if (fd_ < 0) return Fail(PathError("read", name_, ErrInvalid()));
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(PathErrno("read", name_, errno));
  }
}

Result<std::string> File::ReadRest() {
  // The size is only a first guess at the buffer (a file may grow while it is read, and pipes report none).
  int64_t size = 0;
  if (auto info = Stat(); info) size = info->size;
  std::string data;
  data.resize(static_cast<size_t>(size) + 512);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    auto got = Read(data.data() + used, data.size() - used);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    used += *got;
  }
  data.resize(used);
  return data;
}

Status File::WriteAll(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", name_, ErrInvalid()));
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kWrite, name_, {}, fd_};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(PathErrno("write", name_, err));
  }
  while (!data.empty()) {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrno("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return Fail(PathError("stat", name_, ErrInvalid()));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(PathErrno("stat", name_, errno));
  const size_t slash = name_.find_last_of('/');
  return FileInfoFromStat(st, slash == std::string::npos ? std::string_view(name_)
                                                         : std::string_view(name_).substr(slash + 1));
}

Status File::Sync() {
  if (fd_ < 0) return Fail(PathError("sync", name_, ErrInvalid()));
  // No retry on EINTR or anything else: after a failed fsync the kernel may already have dropped the dirty pages,
  // and a second fsync could report success for data that never reached the disk.
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kSync, name_, {}, fd_};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(PathErrno("sync", name_, err));
  }
  if (::fsync(fd_) != 0) return Fail(PathErrno("sync", name_, errno));
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Fail(PathError("close", name_, Error("file already closed")));
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR; retrying could close someone else's file.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathErrno("close", name_, errno));
  return Ok();
}

int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace quillomar::platform
