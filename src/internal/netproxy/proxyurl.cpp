#include "internal/netproxy/proxyurl.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quillomar::netproxy {

namespace proxyurl {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexVal(s[i + 1]);
    const int lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace proxyurl

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<URL> ParseURL(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || !proxyurl::ValidScheme(text.substr(0, sep))) {
    return Failf("parse %q: missing protocol scheme", text);
  }
  URL u;
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.rest = std::string(rest.substr(end));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return Failf("parse %q: invalid character in host", text);
  }
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    const size_t colon = info.find(':');
    auto user = proxyurl::Unescape(info.substr(0, colon));
    if (!user) return Failf("parse %q: invalid userinfo", text);
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = proxyurl::Unescape(info.substr(colon + 1));
      if (!pass) return Failf("parse %q: invalid userinfo", text);
      u.password = *pass;
      u.hasPassword = true;
    }
  }
  std::string_view hostPart = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failf("parse %q: missing ']' in host", text);
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf("parse %q: invalid port after host", text);
      port = after.substr(1);
    }
    if (!ParseIP(hostPart.substr(0, hostPart.find('%')))) return Failf("parse %q: invalid IPv6 host", text);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (hostPart.find(':') != std::string_view::npos) return Failf("parse %q: invalid host", text);
  }
  if (!proxyurl::AllDigits(port) || port.size() > 5) return Failf("parse %q: invalid port %q", text, port);
  if (!port.empty() && std::atoi(std::string(port).c_str()) > 65535) return Failf("parse %q: invalid port %q", text, port);
  auto host = proxyurl::Unescape(hostPart);
  if (!host) return Failf("parse %q: invalid host", text);
  // An escape must not smuggle in a character that would change what the address means when written again (an
  // IPv6 zone after "%" is the one place such text may stand, and only inside brackets).
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const std::string_view forbidden = bracketed ? std::string_view(" /?#@[]\\") : std::string_view(" /?#@[]\\%:");
  for (unsigned char c : *host) {
    if (c < 0x21 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return Failf("parse %q: invalid host", text);
    }
  }
  u.host = *host;
  u.port = std::string(port);
  return u;
}

std::string URL::HostPortText() const {
  std::string escaped;
  for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);  // an IPv6 zone's "%"
  std::string h = host.find(':') != std::string::npos ? "[" + escaped + "]" : escaped;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::String() const {
  std::string s = scheme + "://";
  if (hasUser) {
    s += proxyurl::Escape(user);
    if (hasPassword) s += ":" + proxyurl::Escape(password);
    s += "@";
  }
  s += HostPortText();
  s += rest;
  return s;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IPAddr ip;
  in_addr a4{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &a6, 16);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::array<uint8_t, 16> v{};
    std::memcpy(v.data(), ip.b.data() + 12, 4);
    ip.b = v;
    ip.v4 = true;
  }
  return ip;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool IPAddr::IsLoopback() const {
  if (v4) return b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || !proxyurl::AllDigits(bitsText)) return std::nullopt;
  // A mapped IPv6 range must not turn into an IPv4 one with IPv6 prefix bits: read the address without unmapping.
  std::string_view addr = text.substr(0, slash);
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  const bool written4 = addr.find(':') == std::string_view::npos;
  int bits = std::atoi(std::string(bitsText).c_str());
  if (!written4 && ip->v4) {
    // "::ffff:a.b.c.d/n" names an IPv4 range of n-96 bits.
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  const int maxBits = ip->v4 ? 32 : 128;
  if (bits > maxBits) return std::nullopt;
  CIDR c;
  c.base = *ip;
  c.bits = bits;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::max(0, std::min(8, bits - i * 8));
    c.base.b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return c;
}

bool CIDR::Contains(const IPAddr& ip) const {
  if (ip.v4 != base.v4) return false;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::max(0, std::min(8, bits - i * 8));
    const uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
    if ((ip.b[i] & mask) != base.b[i]) return false;
  }
  return true;
}

std::string CIDR::String() const { return base.String() + "/" + std::to_string(bits); }

std::optional<std::string> ToASCIIHost(std::string_view host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(host);
  char* out = nullptr;
  const std::string in(host);
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out != nullptr) idn2_free(out);
    return std::nullopt;
  }
  std::string s(out);
  idn2_free(out);
  return s;
}

std::string PortOrDefault(const URL& u) {
  if (!u.port.empty()) return u.port;
  const std::string scheme = Lower(u.scheme);
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

std::string canonicalHostPort(const URL& u) {
  std::string host = ToASCIIHost(u.host).value_or(u.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Lower(host + ":" + PortOrDefault(u));
}

bool isLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  std::string_view v = h;
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  auto ip = ParseIP(v);
  return ip && ip->IsLoopback();
}

}  // namespace quillomar::netproxy
