// The proxy environment variables: HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case).
//
// HTTPS requests use the HTTPS value only and HTTP requests the HTTP value only. A value without a scheme or host is
// read again with "http://" in front; one that still cannot be read counts as unset. NO_PROXY is comma-separated:
// "*" bypasses everything; entries are IP addresses, CIDR ranges or host names, optionally with a port; a name
// matches itself and its subdomains, ".name" and "*.name" only its subdomains. Loopback hosts are never proxied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

struct EnvConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// Reads the three values through getenv (first non-blank of each pair, trimmed).
EnvConfig ReadEnvConfig(const std::function<std::string(std::string_view)>& getenv);

// A proxy value read as an address (nothing when it cannot be read).
std::optional<URL> ParseEnvProxy(std::string_view value);

// Whether the no-proxy list sends the request directly.
bool NoProxyMatches(std::string_view noProxy, const URL& request);

// The environment's choice for a request: a proxy or none.
std::optional<URL> EnvProxyFor(const EnvConfig& cfg, const URL& request);

}  // namespace quillomar::netproxy
