#include "internal/netproxy/envproxy.h"

#include <algorithm>

namespace quillomar::netproxy {

namespace envproxy {

std::string FirstSet(const std::function<std::string(std::string_view)>& getenv, std::string_view a,
                     std::string_view b) {
  std::string v(Trim(getenv(a)));
  if (!v.empty()) return v;
  return std::string(Trim(getenv(b)));
}

}  // namespace envproxy

EnvConfig ReadEnvConfig(const std::function<std::string(std::string_view)>& getenv) {
  EnvConfig c;
  c.httpProxy = envproxy::FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  c.httpsProxy = envproxy::FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  c.noProxy = envproxy::FirstSet(getenv, "NO_PROXY", "no_proxy");
  return c;
}

std::optional<URL> ParseEnvProxy(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  auto u = ParseURL(value);
  if ((!u || u->host.empty()) && value.find("://") == std::string_view::npos) {
    u = ParseURL("http://" + std::string(value));
  }
  if (!u || u->host.empty()) return std::nullopt;
  return *u;
}

bool NoProxyMatches(std::string_view noProxy, const URL& request) {
  const std::string host = Lower(request.host);
  const std::string port = PortOrDefault(request);
  const auto hostIP = ParseIP(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = Lower(Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto range = ParseCIDR(entry)) {
      if (hostIP && range->Contains(*hostIP)) return true;
      continue;
    }
    // Split an optional port: "[v6]:p", "v4:p", "name:p".
    std::string entryHost = entry;
    std::string entryPort;
    if (!entry.empty() && entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (auto ip = ParseIP(entryHost)) {
      if (hostIP && hostIP->v4 == ip->v4 && hostIP->b == ip->b) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost = entryHost.substr(1);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      if (host.ends_with(entryHost)) return true;
      continue;
    }
    if (host == entryHost || host.ends_with("." + entryHost)) return true;
  }
  return false;
}

std::optional<URL> EnvProxyFor(const EnvConfig& cfg, const URL& request) {
  if (isLoopbackHost(request.host)) return std::nullopt;
  const std::string scheme = Lower(request.scheme);
  std::optional<URL> proxy;
  if (scheme == "https") {
    proxy = ParseEnvProxy(cfg.httpsProxy);
  } else if (scheme == "http") {
    proxy = ParseEnvProxy(cfg.httpProxy);
  }
  if (!proxy) return std::nullopt;
  if (!cfg.noProxy.empty() && NoProxyMatches(cfg.noProxy, request)) return std::nullopt;
  return proxy;
}

}  // namespace quillomar::netproxy
