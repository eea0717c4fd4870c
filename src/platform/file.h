// An open file descriptor and the status of a file system entry, as the storage code sees them on Linux.
//
// Every descriptor this layer opens carries O_CLOEXEC, so that a child process never inherits a lock file or a
// half-written temporary file. A File remembers the path it was opened under: its failures name that path, the way
// the caller spelled it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

struct stat;

namespace quillomar::platform {

enum class FileKind {
  kRegular,
  kDirectory,
  kSymlink,
  kFifo,
  kSocket,
  kBlockDevice,
  kCharDevice,
  kOther,
};

// Which file an entry is: the device and inode numbers. Two statuses with the same identity describe one file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileInfo {
  std::string name;   // the last element of the path (or the open file's name)
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: the kind and the permission bits
  FileIdentity id;
  FileTime modTime{};
  FileTime changeTime{};  // status change time (ctime)

  FileKind Kind() const;
  bool IsDir() const { return Kind() == FileKind::kDirectory; }
  bool IsSymlink() const { return Kind() == FileKind::kSymlink; }
  bool IsRegular() const { return Kind() == FileKind::kRegular; }
  uint32_t Perm() const { return mode & 07777u; }
};

// Builds the status record of `st` for the entry called `name`.
FileInfo FileInfoFromStat(const struct stat& st, std::string_view name);

// An owned descriptor. Moving transfers ownership; destruction closes it and drops the close error (call Close()
// where that error matters: for a written file it can report lost data).
class File {
 public:
  File() = default;
  File(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Reads up to `n` bytes; 0 means the end of the file. Interrupted reads are retried.
  // Failure: "read <name>: <cause>".
  Result<size_t> Read(void* buf, size_t n);
  // Reads from the current offset to the end of the file. Failure: Read's.
  Result<std::string> ReadRest();
  // Writes every byte or fails with "write <name>: <cause>".
  Status WriteAll(std::string_view data);
  // The status of the open file (fstat). Failure: "stat <name>: <cause>".
  Result<FileInfo> Stat() const;
  // fsync. Failure: "sync <name>: <cause>". A failed fsync means the written data may be lost; it is never retried.
  Status Sync();
  // Closes the descriptor. Closing a closed File fails with "close <name>: file already closed".
  Status Close();
  // Gives up ownership and returns the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// The failure of a closed or absent file: "invalid argument" with EINVAL.
Error ErrInvalid();

}  // namespace quillomar::platform
