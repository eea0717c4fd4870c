// The two notations of the system proxy settings.
//
// Proxy list: entries split at white space and ";" (never at commas). "key=value" entries name a scheme ("http=h:p")
// or "socks=h:p"; an entry without "=" applies to every scheme. General entries win over entries for the request's
// scheme, which win over SOCKS entries. Values without "://" take http (socks5 for SOCKS entries); "socks" and
// "socks4" read as socks5.
//
// Bypass list: entries split at white space, "," and ";". "<local>" matches dot-less names that are not IP
// addresses; "scheme://rest" applies only to that scheme; CIDR ranges match IP hosts only; other entries are
// shell-style patterns over the host or "host:port", or ".suffix" matches.
#pragma once

#include <string_view>
#include <vector>

#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

// The proxies that the list prescribes for a request of the given scheme, in order.
std::vector<URL> ParseProxyList(std::string_view list, std::string_view requestScheme);

// Whether the bypass list exempts the request address.
bool BypassMatches(std::string_view bypass, const URL& request);

// Shell-style match: "*" any run, "?" one character, "[...]" classes with ranges and "^"/"!" negation, "\" escapes.
// A malformed pattern matches nothing.
bool ShellMatch(std::string_view pattern, std::string_view text);

}  // namespace quillomar::netproxy
