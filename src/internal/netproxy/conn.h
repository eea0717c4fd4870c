// A byte stream to a target (a direct connection or a tunnel through a proxy). Reads return bytes the proxy sent
// right after its answer first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/base/result.h"

namespace quillomar::netproxy {

class Conn {
 public:
  Conn(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(char* buf, size_t n);  // 0 at the end
  Status WriteAll(std::string_view data);
  void Close();
  int Fd() const { return fd_; }
  // Bytes already read from the socket but not yet handed out.
  const std::string& Buffered() const { return buffered_; }
  // Gives up ownership: the descriptor and the unread bytes.
  int Release(std::string& buffered);

 private:
  int fd_;
  std::string buffered_;
};

// One descriptor for the HTTP transport: the socket itself, or one end of a relayed socket pair when the proxy
// already sent bytes past its answer (they must be read before anything on the socket).
Result<int> TunnelDescriptor(std::unique_ptr<Conn> conn);

}  // namespace quillomar::netproxy
