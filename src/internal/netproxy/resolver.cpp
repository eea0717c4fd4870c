#include "internal/netproxy/resolver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/base/duration.h"
#include "core/base/textlog.h"
#include "internal/netproxy/dial.h"
#include "internal/netproxy/settingssource.h"

#ifndef QUILLOMAR_PROXY_ENV_ONLY
#define QUILLOMAR_PROXY_ENV_ONLY "0"
#endif

namespace quillomar::netproxy {

namespace resolverimpl {

constexpr auto kFailureDelay = std::chrono::seconds(30);
constexpr auto kAnswerLife = std::chrono::seconds(300);

bool ProxySchemeUsable(const URL& u) {
  return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5" || u.scheme == "socks5h";
}

}  // namespace resolverimpl

std::shared_ptr<Resolver> Resolver::New(Options o) {
  std::shared_ptr<Resolver> r(new Resolver());
  auto getenv = o.getenv ? o.getenv : [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  };
  r->envCfg_ = ReadEnvConfig(getenv);
  r->now_ = o.now ? o.now : [] { return std::chrono::system_clock::now(); };
  r->lookupHost_ = o.lookupHost ? o.lookupHost : LookupHost;
  r->proxyCAFile_ = o.proxyCAFile;
  if (!o.noIntegrated) r->integrated_ = o.integrated ? o.integrated : NewPlatformAuth();
  if (!r->envCfg_.httpProxy.empty() || !r->envCfg_.httpsProxy.empty()) {
    r->envDriven_ = true;
    return r;
  }
  r->hasNoProxy_ = !r->envCfg_.noProxy.empty();
  if (o.environmentOnly) return r;
  r->system_ = o.system ? o.system
                        : std::make_shared<windowsSource>(platform::proxysettings::NewGnomeBackend(), r->now_);
  std::weak_ptr<Resolver> weak = r;
  r->system_->onChange([weak] {
    if (auto self = weak.lock()) self->forget();
  });
  return r;
}

Result<std::optional<URL>> Resolver::ForString(std::string_view address) {
  auto u = ParseURL(address);
  if (!u) return Fail(u.error());
  return forURL(Context::Background(), *u);
}

Result<std::optional<URL>> Resolver::forURL(const Context& ctx, const URL& request) {
  if (request.host.empty() || isLoopbackHost(request.host)) return std::optional<URL>{};
  if (envDriven_) return EnvProxyFor(envCfg_, request);
  if (system_) {
    if (hasNoProxy_ && NoProxyMatches(envCfg_.noProxy, request)) return std::optional<URL>{};
    return systemLookup(ctx, request);
  }
  return std::optional<URL>{};
}

Result<std::optional<URL>> Resolver::systemLookup(const Context& ctx, const URL& request) {
  const std::string key = Lower(request.scheme) + "://" + canonicalHostPort(request);
  std::shared_ptr<Call> call;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    const SystemTime now = now_();
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expires > now) return it->second.proxy;
    if (now < failedUntil_) return std::optional<URL>{};
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      auto waiting = it->second;
      lock.unlock();
      auto reg = ctx.OnCancel([waiting] {
        std::lock_guard l(waiting->m);
        waiting->cv.notify_all();
      });
      std::unique_lock l(waiting->m);
      waiting->cv.wait(l, [&] { return waiting->done || ctx.Done(); });
      if (waiting->done) return waiting->proxy;
      return Fail(*ctx.Err());
    }
    call = std::make_shared<Call>();
    inflight_[key] = call;
    gen = generation_;
  }

  auto list = system_->lookup(ctx, request);
  std::optional<URL> answer;
  if (list) {
    for (const URL& u : *list) {
      if (resolverimpl::ProxySchemeUsable(u)) {
        answer = u;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    const SystemTime now = now_();
    const bool pending = !list && IsPending(list.error());
    if (!pending && gen == generation_) {
      if (!list && IsUnavailable(list.error())) {
        failedUntil_ = now + resolverimpl::kFailureDelay;
      } else if (!list) {
        store(key, Entry{std::nullopt, now + resolverimpl::kFailureDelay}, now);
      } else {
        store(key, Entry{answer, now + resolverimpl::kAnswerLife}, now);
      }
    }
    if (!list && !pending && list.error().Message() != failure_) {
      failure_ = list.error().Message();
      textlog::Printf("netproxy: system proxy lookup failed, connecting directly for %s: %v",
                      FormatDuration(resolverimpl::kFailureDelay), list.error());
    } else if (list && !failure_.empty()) {
      failure_.clear();
      textlog::Print("netproxy: system proxy lookup works again");
    }
    inflight_.erase(key);
  }
  {
    std::lock_guard l(call->m);
    call->done = true;
    call->proxy = answer;
  }
  call->cv.notify_all();
  return answer;
}

void Resolver::store(const std::string& key, Entry e, SystemTime now) {
  if (cache_.size() >= kMaxCacheEntries) {
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
    if (cache_.size() >= kMaxCacheEntries) cache_.clear();
  }
  cache_[key] = std::move(e);
}

void Resolver::forget() {
  std::lock_guard lock(mu_);
  cache_.clear();
  failedUntil_ = SystemTime{};
  ++generation_;
}

size_t Resolver::cacheSizeForTest() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Result<std::vector<IPAddr>> Resolver::lookupHost(const Context& ctx, const std::string& host) {
  return lookupHost_(ctx, host);
}

Status Resolver::CheckProxiedTarget(const Context& ctx, std::string_view hostIn,
                                    const std::function<bool(const IPAddr&)>& allowed) {
  std::string_view host = hostIn;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (isLoopbackHost(host)) return Fail(Error(kPrivateAddressMessage));
  if (auto ip = ParseIP(host)) {
    if (allowed(*ip)) return Ok();
    return Fail(Error(kPrivateAddressMessage));
  }
  auto addrs = lookupHost(ctx, std::string(host));
  if (!addrs) return Ok();  // the proxy resolves names this machine cannot
  for (const IPAddr& ip : *addrs) {
    if (!allowed(ip)) return Fail(Error(kPrivateAddressMessage));
  }
  return Ok();
}

bool Resolver::tunnelsItself(const URL& request, const URL& proxy) const {
  return integrated_ != nullptr && proxy.scheme == "http" && !proxy.hasUser && Lower(request.scheme) == "https";
}

std::optional<std::string> Resolver::rememberedScheme(const std::string& proxyKey) {
  std::lock_guard lock(mapsMu_);
  auto it = schemes_.find(proxyKey);
  if (it == schemes_.end()) return std::nullopt;
  return it->second;
}

std::string Resolver::transportProxy(const httpclient::Request& request) {
  auto u = ParseURL(request.url);
  if (!u) return "";
  auto proxy = forURL(Context::Background(), *u);
  const std::string key = canonicalHostPort(*u);
  if (!proxy || !*proxy) {
    std::lock_guard lock(mapsMu_);
    tunnels_.erase(key);
    return "";
  }
  if (tunnelsItself(*u, **proxy)) {
    std::lock_guard lock(mapsMu_);
    tunnels_[key] = **proxy;
    return "";
  }
  {
    std::lock_guard lock(mapsMu_);
    tunnels_.erase(key);
  }
  URL p = **proxy;
  // libcurl resolves names itself only with socks5h; a SOCKS proxy from the settings resolves names remotely.
  if (p.scheme == "socks5") p.scheme = "socks5h";
  return p.String();
}

namespace resolverimpl {

// Copies bytes between two descriptors until either side ends; used when a tunnel holds bytes the transport must
// read first, so the transport sees them through one end of a socket pair.
void Relay(int outside, int inside, std::string first) {
  size_t off = 0;
  while (off < first.size()) {
    const ssize_t n = write(inside, first.data() + off, first.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char buf[16384];
  pollfd fds[2] = {{outside, POLLIN, 0}, {inside, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    for (int i = 0; i < 2 && !stop; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        stop = true;
        break;
      }
      const int to = fds[1 - i].fd;
      ssize_t done = 0;
      while (done < n) {
        const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) {
          stop = true;
          break;
        }
        done += w;
      }
    }
    if (stop) break;
  }
  close(outside);
  close(inside);
}

}  // namespace resolverimpl

// Turns a tunnel into one descriptor for the transport: the socket itself, or one end of a relayed socket pair
// when the proxy already sent bytes past its answer (they must be read before anything on the socket).
Result<int> TunnelDescriptor(std::unique_ptr<Conn> conn) {
  std::string buffered;
  const int fd = conn->Release(buffered);
  if (buffered.empty()) return fd;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int e = errno;
    close(fd);
    return Fail(Errorf("tunnel relay: %w", ErrnoError(e)));
  }
  // The relay lives exactly as long as the connection: it ends when either side closes.
  std::thread(resolverimpl::Relay, fd, pair[1], std::move(buffered)).detach();
  return pair[0];
}

Result<int> Resolver::transportTunnel(const Context& ctx, const httpclient::Request& request,
                                      const DialFunc& proxyDial) {
  auto u = ParseURL(request.url);
  if (!u) return -1;
  const std::string key = canonicalHostPort(*u);
  URL proxy;
  {
    std::lock_guard lock(mapsMu_);
    auto it = tunnels_.find(key);
    if (it == tunnels_.end()) return -1;
    proxy = it->second;
  }
  auto conn = connectTunnel(ctx, proxyDial, proxy, key);
  if (!conn) return Fail(conn.error());
  return TunnelDescriptor(std::move(*conn));
}

std::shared_ptr<Resolver> Default() {
  static std::mutex mu;
  static std::shared_ptr<Resolver> r;
  std::lock_guard lock(mu);
  if (!r) {
    Options o;
    o.environmentOnly = std::string_view(QUILLOMAR_PROXY_ENV_ONLY) == "1";
    r = Resolver::New(o);
  }
  return r;
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    DialFunc proxyDial = [](const Context& ctx, const std::string& hostPort) {
      return DialTCP(ctx, hostPort, std::chrono::seconds(30));
    };
    httpclient::SetDefaultProxy([](const httpclient::Request& req) { return Default()->transportProxy(req); });
    httpclient::SetDefaultTunnel([proxyDial](const Context& ctx, const httpclient::Request& req) {
      return Default()->transportTunnel(ctx, req, proxyDial);
    });
    auto r = Default();
    if (r->system() && r->system()->offersWarm()) {
      // Reading settings and starting discovery can take a while; the start of the program must not wait for it.
      std::thread([src = r->system()] { src->warm(); }).detach();
    }
  });
}

}  // namespace quillomar::netproxy
