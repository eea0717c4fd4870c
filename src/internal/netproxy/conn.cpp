#include "internal/netproxy/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillomar::netproxy {

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Conn::Release(std::string& buffered) {
  buffered = std::move(buffered_);
  buffered_.clear();
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (!buffered_.empty()) {
    const size_t k = std::min(n, buffered_.size());
    std::memcpy(buf, buffered_.data(), k);
    buffered_.erase(0, k);
    return k;
  }
  while (true) {
    const ssize_t r = recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(ErrnoError(errno));
  }
}

Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

}  // namespace quillomar::netproxy
