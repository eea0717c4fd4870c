#include "internal/netproxy/socks5.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/netproxy/proxyurl.h"
#include "internal/netproxy/wire.h"

namespace quillomar::netproxy {

namespace socks5 {

Status SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    off += static_cast<size_t>(w);
  }
  return Ok();
}

Result<std::string> ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t off = 0;
  while (off < n) {
    const ssize_t r = recv(fd, out.data() + off, n - off, 0);
    if (r == 0) return Fail(Error("unexpected EOF"));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    off += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace socks5

Status Socks5Connect(const Context& ctx, int fd, const std::string& host, uint16_t port,
                     const std::optional<std::pair<std::string, std::string>>& userPassword) {
  // The context ends the handshake by shutting the socket; the caller still owns and closes it.
  auto watch = ctx.OnCancel([fd] { shutdown(fd, SHUT_RDWR); });
  auto fail = [&](const Error& e) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(e);
  };
  const bool withPassword = userPassword.has_value();
  if (withPassword && (userPassword->first.empty() || userPassword->first.size() > 255 ||
                       userPassword->second.size() > 255)) {
    return Fail(Error("invalid username/password"));
  }
  if (host.size() > 255) return Failf("host too long: %d", static_cast<int>(host.size()));
  std::string greeting = withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto s = socks5::SendAll(fd, greeting); !s) return fail(s.error());
  auto choice = socks5::ReadN(fd, 2);
  if (!choice) return fail(choice.error());
  if ((*choice)[0] != 5) return Failf("unexpected protocol version %d", static_cast<int>(static_cast<unsigned char>((*choice)[0])));
  const unsigned char method = static_cast<unsigned char>((*choice)[1]);
  if (method == 0xff) return Fail(Error("no acceptable authentication methods"));
  if (method == 2) {
    if (!withPassword) return Fail(Error("unsupported authentication method 2"));
    std::string auth = "\x01";
    auth.push_back(static_cast<char>(userPassword->first.size()));
    auth += userPassword->first;
    auth.push_back(static_cast<char>(userPassword->second.size()));
    auth += userPassword->second;
    if (auto s = socks5::SendAll(fd, auth); !s) return fail(s.error());
    auto status = socks5::ReadN(fd, 2);
    if (!status) return fail(status.error());
    if ((*status)[1] != 0) return Fail(Error("username/password authentication failed"));
  } else if (method != 0) {
    return Failf("unsupported authentication method %d", static_cast<int>(method));
  }
  std::string req("\x05\x01\x00", 3);
  if (auto ip = ParseIP(host)) {
    if (ip->v4) {
      req.push_back('\x01');
      req.append(reinterpret_cast<const char*>(ip->b.data()), 4);
    } else {
      req.push_back('\x04');
      req.append(reinterpret_cast<const char*>(ip->b.data()), 16);
    }
  } else {
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (auto s = socks5::SendAll(fd, req); !s) return fail(s.error());
  std::string reply;
  while (true) {
    auto need = ParseSocks5Reply(reply);
    if (!need) return Fail(need.error());
    if (*need && reply.size() >= **need) break;
    const size_t want = *need ? **need - reply.size() : (reply.size() < 4 ? 4 - reply.size() : 1);
    auto more = socks5::ReadN(fd, want);
    if (!more) return fail(more.error());
    reply += *more;
  }
  if (!watch.Stop() && ctx.Done()) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace quillomar::netproxy
