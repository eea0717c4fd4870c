// The process's proxy resolver: for every outgoing request, direct or which proxy.
//
// The proxy environment variables win when HTTP_PROXY or HTTPS_PROXY is set; otherwise the desktop's proxy settings
// decide (with NO_PROXY alone still exempting its hosts). Loopback hosts always go direct. System lookups are cached
// per scheme, canonical host and port (300 s; 30 s for a direct answer after a script error), concurrent requests
// for one key share one lookup, a source-wide failure silences the source for 30 s, and a failed lookup never fails
// a request: it goes direct and the failure is logged once.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "internal/netproxy/auth.h"
#include "internal/netproxy/conn.h"
#include "internal/netproxy/envproxy.h"
#include "internal/netproxy/proxyurl.h"
#include "internal/netproxy/source.h"

namespace quillomar::netproxy {

using SystemTime = std::chrono::system_clock::time_point;
// Opens a TCP connection to "host:port"; answers a descriptor the caller owns.
using DialFunc = std::function<Result<int>(const Context&, const std::string& hostPort)>;

inline constexpr size_t kMaxCacheEntries = 4096;

struct Options {
  std::function<std::string(std::string_view)> getenv;  // absent: the process environment
  std::shared_ptr<Source> system;                       // absent: the desktop settings source
  bool environmentOnly = false;
  std::function<SystemTime()> now;                     // absent: the system clock
  std::shared_ptr<integratedAuth> integrated;          // absent: the platform provider
  bool noIntegrated = false;
  // Name resolution (absent: the system resolver); tests give names fixed addresses.
  std::function<Result<std::vector<IPAddr>>(const Context&, const std::string&)> lookupHost;
  // Trusted certificates for https proxies in place of the system's (tests); empty: the system's.
  std::string proxyCAFile;
};

struct SandboxProxy {
  std::string Scheme;
  std::string Address;
  std::string Username;
  std::string Password;
  std::vector<std::string> Bypass;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static std::shared_ptr<Resolver> New(Options options = {});

  // The proxy for an address text: a proxy, none, or the parse error.
  Result<std::optional<URL>> ForString(std::string_view address);
  // The choice for one request address; the only error is the caller's Context ending while it waits.
  Result<std::optional<URL>> forURL(const Context& ctx, const URL& request);

  Status CheckProxiedTarget(const Context& ctx, std::string_view host, const std::function<bool(const IPAddr&)>& allowed);

  // A byte stream to "host:port" through the chosen proxy (or directly).
  Result<std::unique_ptr<Conn>> DialHTTPS(const Context& ctx, const std::string& network, const std::string& target);
  // A tunnel through an http proxy with CONNECT, answering its sign-in challenges.
  Result<std::unique_ptr<Conn>> connectTunnel(const Context& ctx, const DialFunc& dial, const URL& proxy,
                                              const std::string& target);

  std::vector<std::string> ChildEnvironment(std::string_view target, const std::vector<std::string>& childEnv);
  std::optional<SandboxProxy> ForSandbox(const Context& ctx, const std::vector<std::string>& targets);
  std::vector<std::string> SandboxBypass();
  std::string EnvironmentProxyPassword();

  // Whether the resolver tunnels this request itself (https through an http proxy without user information, with a
  // sign-in provider).
  bool tunnelsItself(const URL& request, const URL& proxy) const;
  // Empties the cache and stops lookups that were running from storing their answers.
  void forget();
  const EnvConfig& envCfg() const { return envCfg_; }
  bool environmentDriven() const { return envDriven_; }
  const std::shared_ptr<Source>& system() const { return system_; }
  std::optional<std::string> rememberedScheme(const std::string& proxyKey);

  // Hooks of the process transport.
  std::string transportProxy(const httpclient::Request& request);
  Result<int> transportTunnel(const Context& ctx, const httpclient::Request& request, const DialFunc& proxyDial);

 private:
  struct Entry {
    std::optional<URL> proxy;
    SystemTime expires;
  };
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<URL> proxy;
  };
  Resolver() = default;
  Result<std::optional<URL>> systemLookup(const Context& ctx, const URL& request);
  void store(const std::string& key, Entry e, SystemTime now);
  Result<std::vector<IPAddr>> lookupHost(const Context& ctx, const std::string& host);

  EnvConfig envCfg_;
  bool envDriven_ = false;
  bool hasNoProxy_ = false;
  std::shared_ptr<Source> system_;
  std::function<SystemTime()> now_;
  std::shared_ptr<integratedAuth> integrated_;
  std::function<Result<std::vector<IPAddr>>(const Context&, const std::string&)> lookupHost_;
  std::string proxyCAFile_;

  std::mutex mu_;
  SystemTime failedUntil_{};
  std::string failure_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Entry> cache_;
  std::unordered_map<std::string, std::shared_ptr<Call>> inflight_;

  std::mutex mapsMu_;  // tunnels and schemes: small maps under their own lock, never held across I/O
  std::unordered_map<std::string, URL> tunnels_;
  std::unordered_map<std::string, std::string> schemes_;

 public:
  size_t cacheSizeForTest();
};

// The process-wide resolver, made on first use with every default (environment-only in test builds).
std::shared_ptr<Resolver> Default();

// Makes the process's default HTTP transport ask Default() for every request and tunnel HTTPS through http proxies
// itself; starts the source's early discovery. Runs once per process; later calls do nothing. The service registry
// calls it first thing, before building anything else.
void Install();

// A transport for clients that must not reach private or local addresses: allowed decides per IP address. Direct
// connections check every address the name resolves to as the socket opens; proxied requests check the target name
// locally first (a name that does not resolve here goes to the proxy).
std::unique_ptr<httpclient::RoundTripper> GuardedTransport(httpclient::CurlTransportOptions base, DialFunc proxyDial,
                                                           std::function<bool(const IPAddr&)> allowed,
                                                           std::shared_ptr<Resolver> resolver = nullptr);

inline constexpr const char* kPrivateAddressMessage = "this site resolves to a private or local network address";

}  // namespace quillomar::netproxy
