// Tunnels through http proxies with CONNECT and the sign-in they ask for.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace quillomar::netproxy {

// Every refused proxy sign-in of a tunnel ends in an error carrying this detail. Its message is
// "proxy %s: 407 Proxy Authentication Required: %s (proxy offers: %s)".
struct ProxyAuthError : ErrorDetail {
  std::string Proxy;                 // the proxy's canonical host and port
  std::vector<std::string> Offered;  // scheme names the proxy offered
  std::string Reason;
};

Error MakeProxyAuthError(std::string proxy, std::vector<std::string> offered, std::string reason);

}  // namespace quillomar::netproxy
