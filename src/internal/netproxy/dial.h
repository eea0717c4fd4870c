// Plain TCP for the proxy code: name lookups and connects that watch the caller's Context.
#pragma once

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

// Resolves a host name (or reads an IP address) to its addresses, in the resolver's order.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host);

// Connects to "host:port" ("[v6]:port" for IPv6), trying each address in turn; timeout bounds each connect (zero:
// only the Context). Answers a blocking descriptor the caller owns.
Result<int> DialTCP(const Context& ctx, const std::string& hostPort, std::chrono::milliseconds timeout);

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port);

}  // namespace quillomar::netproxy
