#include "internal/netproxy/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/base64.h"
#include "core/base/format.h"
#include "internal/netproxy/challenge.h"
#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"
#include "internal/netproxy/socks5.h"
#include "internal/netproxy/tlsdial.h"
#include "internal/netproxy/wire.h"

namespace quillomar::netproxy {

Error MakeProxyAuthError(std::string proxy, std::vector<std::string> offered, std::string reason) {
  std::string offers;
  for (const auto& o : offered) offers += (offers.empty() ? "" : ", ") + o;
  if (offers.empty()) offers = "none";
  auto d = std::make_shared<ProxyAuthError>();
  d->Proxy = proxy;
  d->Offered = offered;
  d->Reason = reason;
  return Errorf("proxy %s: 407 Proxy Authentication Required: %s (proxy offers: %s)", proxy, reason, offers)
      .WithDetail(d);
}

namespace tunnelimpl {

constexpr size_t kMaxDrain = 65536;
constexpr int kMaxRequests = 4;
const char* const kWindowsSchemes[] = {"Negotiate", "NTLM"};

struct Outcome {
  std::unique_ptr<Conn> conn;  // success
  bool refused = false;
  std::string detail;
  std::vector<std::string> challenges;
  bool hadChallenges = false;
};

// The socket of one attempt with its read buffer; closes on every way out unless released.
struct AttemptConn {
  int fd = -1;
  std::string buf;
  ~AttemptConn() {
    if (fd >= 0) close(fd);
  }
  Result<size_t> Fill() {
    char tmp[4096];
    while (true) {
      const ssize_t r = recv(fd, tmp, sizeof tmp, 0);
      if (r > 0) {
        buf.append(tmp, static_cast<size_t>(r));
        return static_cast<size_t>(r);
      }
      if (r == 0) return size_t{0};
      if (errno != EINTR) return Fail(ErrnoError(errno));
    }
  }
  Status Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError(errno));
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }
};

std::optional<Error> EOFError() { return Error("unexpected EOF"); }

// Reads and throws away a 407 answer's body; true when the connection may carry another round.
bool DrainForAnotherRound(AttemptConn& c, const ResponseHead& head) {
  for (const auto& v : head.Values("Connection")) {
    if (Lower(Trim(v)) == "close") return false;
  }
  if (head.proto == "HTTP/1.0") {
    bool keep = false;
    for (const auto& v : head.Values("Connection")) keep = keep || Lower(Trim(v)) == "keep-alive";
    if (!keep) return false;
  }
  bool chunked = false;
  for (const auto& v : head.Values("Transfer-Encoding")) chunked = chunked || Lower(Trim(v)).find("chunked") != std::string::npos;
  if (chunked) {
    size_t total = 0;
    while (true) {
      size_t nl;
      while ((nl = c.buf.find("\r\n")) == std::string::npos) {
        if (c.buf.size() > 1024) return false;
        auto n = c.Fill();
        if (!n || *n == 0) return false;
      }
      const std::string sizeLine = c.buf.substr(0, c.buf.find(';') < nl ? c.buf.find(';') : nl);
      char* endp = nullptr;
      const unsigned long long size = std::strtoull(sizeLine.c_str(), &endp, 16);
      if (sizeLine.empty() || endp == sizeLine.c_str()) return false;
      c.buf.erase(0, nl + 2);
      if (size == 0) {
        // Trailer fields end with an empty line.
        while (true) {
          while ((nl = c.buf.find("\r\n")) == std::string::npos) {
            if (c.buf.size() > 4096) return false;
            auto n = c.Fill();
            if (!n || *n == 0) return false;
          }
          const bool empty = nl == 0;
          c.buf.erase(0, nl + 2);
          if (empty) return true;
        }
      }
      if (size > kMaxDrain || total + size > kMaxDrain) return false;
      total += size;
      while (c.buf.size() < size + 2) {
        auto n = c.Fill();
        if (!n || *n == 0) return false;
      }
      c.buf.erase(0, size + 2);
    }
  }
  auto lengths = head.Values("Content-Length");
  if (lengths.empty()) {
    // Without a length the body runs to the end of the connection: nothing can follow it.
    return false;
  }
  char* endp = nullptr;
  const std::string lenText(Trim(lengths.front()));
  const unsigned long long len = std::strtoull(lenText.c_str(), &endp, 10);
  if (lenText.empty() || *endp != '\0' || len > kMaxDrain) return false;
  while (c.buf.size() < len) {
    auto n = c.Fill();
    if (!n || *n == 0) return false;
  }
  c.buf.erase(0, len);
  return true;
}

}  // namespace tunnelimpl


Result<std::unique_ptr<Conn>> Resolver::connectTunnel(const Context& parent, const DialFunc& dial, const URL& proxy,
                                                      const std::string& target) {
  using tunnelimpl::Outcome;
  // The whole sign-in, every attempt included, has one limit; the pair keeps its cancel function alive until the
  // tunnel is up. A named reference, not a structured binding, because the attempts below capture it.
  auto ctxAndCancel = WithTimeout(parent, std::chrono::seconds(60));
  auto& ctx = ctxAndCancel.first;
  const std::string proxyKey = canonicalHostPort(proxy);
  const std::string proxyHost = proxy.host;

  auto attempt = [&](const std::optional<std::string>& scheme, std::string header) -> Result<Outcome> {
    tunnelimpl::AttemptConn c;
    auto fd = dial(ctx, proxyKey);
    if (!fd) return Fail(Errorf("proxyconnect tcp: %w", fd.error()));
    c.fd = *fd;
    const int watched = c.fd;
    auto watch = ctx.OnCancel([watched] { shutdown(watched, SHUT_RDWR); });
    std::unique_ptr<authSession> session;
    struct SessionCloser {
      std::unique_ptr<authSession>& s;
      ~SessionCloser() {
        if (s) s->close();
      }
    } closer{session};
    Outcome out;
    if (scheme) {
      auto started = integrated_ ? integrated_->start(*scheme, proxyHost)
                                 : Result<integratedAuth::Started>(Fail(Error("no integrated sign-in")));
      if (!started) {
        out.refused = true;
        out.detail = Format("starting %s sign-in: %v", *scheme, started.error());
        return out;
      }
      session = std::move(started->session);
      header = *scheme + " " + Base64Encode(std::span<const uint8_t>(started->first.data(), started->first.size()));
    }
    auto ioFail = [&](const Error& e) -> Error {
      if (auto cerr = ctx.Err()) return Errorf("proxy %s: CONNECT %s: %w", proxyKey, target, *cerr);
      return Errorf("proxy %s: CONNECT %s: %w", proxyKey, target, e);
    };
    for (int round = 0;; ++round) {
      if (round >= tunnelimpl::kMaxRequests) {
        out.refused = true;
        out.detail = "the proxy kept asking for sign-in";
        return out;
      }
      std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
      if (!header.empty()) req += "Proxy-Authorization: " + header + "\r\n";
      req += "\r\n";
      if (auto s = c.Send(req); !s) return Fail(ioFail(s.error()));
      ResponseHead head;
      while (true) {
        auto parsed = ParseResponseHead(c.buf);
        if (!parsed) return Fail(ioFail(parsed.error()));
        if (*parsed) {
          head = std::move((*parsed)->first);
          c.buf.erase(0, (*parsed)->second);
          break;
        }
        auto n = c.Fill();
        if (!n) return Fail(ioFail(n.error()));
        if (*n == 0) return Fail(ioFail(Error("unexpected EOF")));
      }
      if (head.code == 200) {
        if (!watch.Stop() && ctx.Done()) {
          return Fail(Errorf("proxy %s: CONNECT %s: %w", proxyKey, target, ctx.Err().value_or(ErrCancelled())));
        }
        out.conn = std::make_unique<Conn>(c.fd, std::move(c.buf));
        c.fd = -1;
        return out;
      }
      if (head.code != 407) return Fail(Errorf("proxy %s: CONNECT %s: %s", proxyKey, target, head.status));
      out.challenges = head.Values("Proxy-Authenticate");
      out.hadChallenges = !out.challenges.empty();
      const bool more = tunnelimpl::DrainForAnotherRound(c, head);
      out.refused = true;
      if (!session) {
        out.detail = "sign-in required";
        return out;
      }
      auto token = ChallengeToken(out.challenges, *scheme);
      if (!token || token->empty()) {
        out.detail = "account not accepted";
        return out;
      }
      if (!more) {
        out.detail = "the proxy closed the connection during sign-in";
        return out;
      }
      auto answer = session->next(*token);
      if (!answer) {
        out.detail = answer.error().Message();
        return out;
      }
      if (answer->empty()) {
        out.detail = "sign-in finished but the proxy still asks for it";
        return out;
      }
      out.refused = false;
      header = *scheme + " " + Base64Encode(std::span<const uint8_t>(answer->data(), answer->size()));
    }
  };

  if (proxy.hasUser) {
    const std::string basic = "Basic " + Base64Encode(proxy.user + ":" + proxy.password);
    auto r = attempt(std::nullopt, basic);
    if (!r) return Fail(r.error());
    if (r->refused) {
      return Fail(MakeProxyAuthError(proxyKey, OfferedSchemes(r->challenges), "the proxy refused the user name and password"));
    }
    return std::move(r->conn);
  }

  std::vector<std::string> tried;
  std::optional<std::string> scheme = rememberedScheme(proxyKey);
  if (scheme) tried.push_back(*scheme);
  std::string reason = "no sign-in Quillomar can give";
  std::vector<std::string> offered;
  for (int i = 0; i < 4; ++i) {
    auto r = attempt(scheme, "");
    if (!r) return Fail(r.error());
    if (!r->refused) {
      std::lock_guard lock(mapsMu_);
      if (scheme) {
        schemes_[proxyKey] = *scheme;
      } else {
        schemes_.erase(proxyKey);
      }
      return std::move(r->conn);
    }
    if (scheme) reason = Format("the proxy refused the Windows sign-in (%s): %s", *scheme, r->detail);
    if (r->hadChallenges) offered = OfferedSchemes(r->challenges);
    std::optional<std::string> nextScheme;
    for (const char* candidate : tunnelimpl::kWindowsSchemes) {
      bool wasTried = false;
      for (const auto& t : tried) wasTried = wasTried || Lower(t) == Lower(candidate);
      bool isOffered = false;
      for (const auto& o : offered) isOffered = isOffered || Lower(o) == Lower(candidate);
      if (!wasTried && isOffered) {
        nextScheme = candidate;
        break;
      }
    }
    if (!nextScheme) break;
    tried.push_back(*nextScheme);
    scheme = nextScheme;
  }
  return Fail(MakeProxyAuthError(proxyKey, offered, reason));
}

Result<std::unique_ptr<Conn>> Resolver::DialHTTPS(const Context& ctx, const std::string& network,
                                                  const std::string& target) {
  (void)network;
  auto u = ParseURL("https://" + target);
  if (!u) return Fail(u.error());
  auto proxy = forURL(ctx, *u);
  if (!proxy) return Fail(proxy.error());
  if (!*proxy) {
    auto fd = DialTCP(ctx, target, std::chrono::milliseconds(0));
    if (!fd) return Fail(fd.error());
    return std::make_unique<Conn>(*fd, "");
  }
  const URL& p = **proxy;
  DialFunc plain = [](const Context& c, const std::string& hostPort) {
    return DialTCP(c, hostPort, std::chrono::seconds(30));
  };
  if (p.scheme == "https") {
    const std::string serverName = p.host;
    const std::string caFile = proxyCAFile_;
    DialFunc overTLS = [serverName, caFile](const Context& c, const std::string& hostPort) {
      return DialTLSProxy(c, hostPort, serverName, caFile);
    };
    return connectTunnel(ctx, overTLS, p, target);
  }
  if (p.scheme == "socks5" || p.scheme == "socks5h") {
    auto fd = DialTCP(ctx, canonicalHostPort(p), std::chrono::seconds(30));
    if (!fd) return Fail(Errorf("socks connect tcp %s->%s: %w", canonicalHostPort(p), target, fd.error()));
    auto conn = std::make_unique<Conn>(*fd, "");
    std::string host;
    std::string port;
    if (!SplitHostPort(target, host, port)) return Failf("socks connect %s: missing port in address", target);
    auto done = Socks5Connect(ctx, conn->Fd(), host, static_cast<uint16_t>(std::atoi(port.c_str())),
                              p.hasUser ? std::optional<std::pair<std::string, std::string>>({p.user, p.password})
                                        : std::nullopt);
    if (!done) return Fail(Errorf("socks connect tcp %s->%s: %w", canonicalHostPort(p), target, done.error()));
    return conn;
  }
  return connectTunnel(ctx, plain, p, target);
}

}  // namespace quillomar::netproxy
