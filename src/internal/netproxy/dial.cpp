#include "internal/netproxy/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillomar::netproxy {

bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return false;
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
    return !port.empty();
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  return !port.empty() && host.find(':') == std::string::npos;
}

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto ip = ParseIP(host)) return std::vector<IPAddr>{*ip};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup %s: %s", host, gai_strerror(rc));
  std::vector<IPAddr> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[64] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string text = buf;
    if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
    if (auto ip = ParseIP(text)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return Failf("lookup %s: no such host", host);
  return out;
}

Result<int> DialTCP(const Context& ctx, const std::string& hostPort, std::chrono::milliseconds timeout) {
  std::string host;
  std::string port;
  if (!SplitHostPort(hostPort, host, port)) return Failf("dial tcp %s: missing port in address", hostPort);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (ParseIP(host)) hints.ai_flags = AI_NUMERICHOST;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Failf("dial tcp %s: lookup %s: %s", hostPort, host, gai_strerror(rc));
  std::optional<Error> last;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    if (auto err = ctx.Err()) {
      last = *err;
      break;
    }
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last = Errorf("dial tcp %s: %w", hostPort, ErrnoError(errno));
      continue;
    }
    int r = connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      const auto start = Clock::now();
      while (true) {
        if (auto err = ctx.Err()) {
          last = *err;
          break;
        }
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, 50) > 0) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
          if (soerr == 0) {
            r = 0;
          } else {
            last = Errorf("dial tcp %s: %w", hostPort, ErrnoError(soerr));
          }
          break;
        }
        if (timeout.count() > 0 && Clock::now() - start > timeout) {
          last = Errorf("dial tcp %s: i/o timeout", hostPort);
          break;
        }
      }
    } else if (r != 0) {
      last = Errorf("dial tcp %s: %w", hostPort, ErrnoError(errno));
    }
    if (r == 0) {
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
      fd = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) return fd;
  return Fail(last.value_or(Errorf("dial tcp %s: no address", hostPort)));
}

}  // namespace quillomar::netproxy
