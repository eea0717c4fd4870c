// Transports of clients that refuse private or local targets.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"

namespace quillomar::netproxy {


namespace guarded {

std::optional<IPAddr> FromSockaddr(int family, const void* addr) {
  IPAddr ip;
  if (family == AF_INET) {
    const auto* a = static_cast<const sockaddr_in*>(addr);
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a->sin_addr, 4);
    return ip;
  }
  if (family == AF_INET6) {
    const auto* a = static_cast<const sockaddr_in6*>(addr);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return ParseIP(buf);
  }
  return std::nullopt;
}

}  // namespace guarded

// The decision for one request: the transport's own proxy, or a tunnel the resolver builds.
struct guardedDecision {
  std::optional<URL> proxy;
  std::optional<URL> tunnel;
};

class guardedTransport final : public httpclient::RoundTripper {
 public:
  guardedTransport(httpclient::CurlTransportOptions base, DialFunc proxyDial, std::function<bool(const IPAddr&)> allowed,
                   std::shared_ptr<Resolver> resolver)
      : base_(std::move(base)), proxyDial_(std::move(proxyDial)), allowed_(std::move(allowed)),
        resolver_(std::move(resolver)) {}

  Result<httpclient::Response> RoundTrip(const Context& ctx, httpclient::Request request) override {
    auto closeBody = [&] {
      if (request.body) (void)request.body->Close();
    };
    auto u = ParseURL(request.url);
    if (!u) {
      closeBody();
      return Fail(u.error());
    }
    std::shared_ptr<Resolver> r = resolver_ ? resolver_ : Default();
    auto proxy = r->forURL(ctx, *u);
    if (!proxy) {
      closeBody();
      return Fail(proxy.error());
    }
    guardedDecision decision;
    if (*proxy) {
      if (auto s = r->CheckProxiedTarget(ctx, u->host, allowed_); !s) {
        closeBody();
        return Fail(s.error());
      }
      if (r->tunnelsItself(*u, **proxy)) {
        decision.tunnel = **proxy;
      } else {
        decision.proxy = **proxy;
      }
    }
    httpclient::CurlTransportOptions o = base_;
    const std::string proxyText = decision.proxy ? decision.proxy->String() : "";
    o.proxy = [proxyText](const httpclient::Request&) { return proxyText; };
    auto refused = std::make_shared<std::atomic<bool>>(false);
    if (decision.tunnel) {
      const URL via = *decision.tunnel;
      o.dial = nullptr;
      o.tunnel = [r, via, dial = proxyDial_](const Context& c, const httpclient::Request& req) -> Result<int> {
        auto target = ParseURL(req.url);
        if (!target) return Fail(target.error());
        auto conn = r->connectTunnel(c, dial, via, canonicalHostPort(*target));
        if (!conn) return Fail(conn.error());
        return TunnelDescriptor(std::move(*conn));
      };
    } else if (decision.proxy) {
      o.tunnel = nullptr;
      o.dial = nullptr;  // the connection goes to the proxy, which the caller may always reach
    } else {
      // Each address the name resolved to is checked as its socket opens, so a name that changes its answer
      // between a check and the connect cannot reach a refused address.
      auto inner = base_.dial;
      auto allowed = allowed_;
      o.tunnel = nullptr;
      o.dial = [inner, allowed, refused](int family, int socktype, int protocol, const void* addr, size_t len) -> int {
        auto ip = guarded::FromSockaddr(family, addr);
        if (!ip || !allowed(*ip)) {
          refused->store(true);
          return -1;
        }
        if (inner) return inner(family, socktype, protocol, addr, len);
        return socket(family, socktype | SOCK_CLOEXEC, protocol);
      };
    }
    auto transport = httpclient::NewCurlTransport(std::move(o));
    auto resp = transport->RoundTrip(ctx, std::move(request));
    if (!resp && refused->load()) return Fail(Error(kPrivateAddressMessage));
    return resp;
  }

 private:
  httpclient::CurlTransportOptions base_;
  DialFunc proxyDial_;
  std::function<bool(const IPAddr&)> allowed_;
  std::shared_ptr<Resolver> resolver_;
};

std::unique_ptr<httpclient::RoundTripper> GuardedTransport(httpclient::CurlTransportOptions base, DialFunc proxyDial,
                                                           std::function<bool(const IPAddr&)> allowed,
                                                           std::shared_ptr<Resolver> resolver) {
  if (!proxyDial) {
    proxyDial = [](const Context& ctx, const std::string& hostPort) {
      return DialTCP(ctx, hostPort, std::chrono::seconds(30));
    };
  }
  return std::make_unique<guardedTransport>(std::move(base), std::move(proxyDial), std::move(allowed),
                                            std::move(resolver));
}

}  // namespace quillomar::netproxy
