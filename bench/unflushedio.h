// Writing loose objects for a benchmark's generated Doveza without a flush per object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace quillomar::benchutil {

// The generated Doveza is scratch data: its files are written through the store's own put (hashing, envelope,
// read-back, no-replace publication) with the flushes left out, which would otherwise cost a million device
// round trips before anything is measured.
class unflushedFile final : public objects::objectWriteFile {
 public:
  unflushedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~unflushedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathErrno("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathErrno("read", path_, errno));
    }
  }
  Status Sync() override { return Ok(); }
  Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(PathErrno("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

inline objects::objectWriteIO UnflushedIO() {
  objects::objectWriteIO io;
  io.openFile = [](std::string_view path, int flags, uint32_t perm) -> Result<std::unique_ptr<objects::objectWriteFile>> {
    const std::string p(path);
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return Fail(PathErrno("open", p, errno));
    return std::make_unique<unflushedFile>(fd, p);
  };
  io.publish = [](std::string_view source, std::string_view target) {
    return storagefile::publishNoReplace(source, target);
  };
  io.syncDirectory = [](std::string_view) { return Ok(); };
  return io;
}

}  // namespace quillomar::benchutil
