// Addresses as the proxy code reads them: "scheme://[user[:password]@]host[:port][/path...]", with IPv6 hosts in
// square brackets. Only what proxy decisions need is kept: the scheme, user information, host, port and the rest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::netproxy {

struct URL {
  std::string scheme;  // as written
  std::string user;    // decoded
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // without square brackets
  std::string port;  // digits, or empty when the address names none
  std::string rest;  // path, query and fragment as written

  // The address text: scheme "://" [user[:password]@] host [":" port] rest, the IPv6 host in brackets.
  std::string String() const;
  // Host and port as written in an address: "h:p", "[::1]:p", or the host alone without a port.
  std::string HostPortText() const;
};

// Parses an absolute address; fails for text without "scheme://" or with a malformed authority.
Result<URL> ParseURL(std::string_view text);

// An IP address, IPv4-mapped IPv6 addresses already unmapped to IPv4.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4: first four bytes
  std::string String() const;
  bool IsLoopback() const;
};

// Reads an IP address (no brackets, no zone); an IPv4-mapped IPv6 address becomes IPv4.
std::optional<IPAddr> ParseIP(std::string_view text);

// An address range "address/bits", the address masked to the prefix.
struct CIDR {
  IPAddr base;
  int bits = 0;
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
};
std::optional<CIDR> ParseCIDR(std::string_view text);

// The ASCII (IDNA) form of a host name; nothing when the conversion fails.
std::optional<std::string> ToASCIIHost(std::string_view host);

// The port of the address, else the scheme's default: 443 for https, 1080 for socks5/socks5h, 80 otherwise.
std::string PortOrDefault(const URL& u);

// The canonical host and port: IDNA host (raw when conversion fails), ":", the port or its default; IPv6 in
// brackets; all lower case. It keys caches, tunnels and remembered sign-in schemes.
std::string canonicalHostPort(const URL& u);

// Whether a host is loopback: after dropping one trailing dot and lower-casing, "localhost", a name ending in
// ".localhost", or (inside optional brackets) a loopback IP address.
bool isLoopbackHost(std::string_view host);

std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);

}  // namespace quillomar::netproxy
