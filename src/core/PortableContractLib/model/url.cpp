#include "core/PortableContractLib/model/url.h"

#include "core/base/utf8.h"

namespace quillomar::portable {
namespace url_impl {

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Unreserved(char c) { return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool SubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether every character is unreserved, a sub-delimiter, one of `extra`, or a well-formed percent escape.
bool Component(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (Unreserved(c) || SubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

tl::unexpected<Error> Bad(std::string_view text, std::string_view why) {
  return Failf("invalid address %q: %s", text, why);
}

}  // namespace url_impl

Result<URL> ParseURL(std::string_view text) {
  using namespace url_impl;
  URL u;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Bad(text, "missing scheme");
  const std::string_view scheme = text.substr(0, colon);
  if (!Alpha(scheme[0])) return Bad(text, "invalid scheme");
  for (char c : scheme) {
    if (!(Alpha(c) || Digit(c) || c == '+' || c == '-' || c == '.')) return Bad(text, "invalid scheme");
    u.Scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = text.substr(colon + 1);

  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = rest.substr(hash + 1);
    if (!Component(u.Fragment, ":@/?")) return Bad(text, "invalid fragment");
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = rest.substr(q + 1);
    if (!Component(u.Query, ":@/?")) return Bad(text, "invalid query");
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.HasAuthority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUserInfo = true;
      u.UserInfo = authority.substr(0, at);
      if (!Component(u.UserInfo, ":")) return Bad(text, "invalid user information");
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return Bad(text, "invalid host");
      host = authority.substr(0, close + 1);
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty()) return Bad(text, "invalid host");
      for (char c : literal) {
        if (!(Hex(c) || c == ':' || c == '.' || c == 'v' || c == 'V' || Unreserved(c) || SubDelim(c))) {
          return Bad(text, "invalid host");
        }
      }
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority[0] != ':') return Bad(text, "invalid host");
    } else {
      const size_t portColon = authority.find(':');
      host = authority.substr(0, portColon);
      if (!Component(host, "")) return Bad(text, "invalid host");
      authority = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
    }
    u.Host = host;
    if (!authority.empty()) {  // ":" port
      u.HasPort = true;
      u.Port = authority.substr(1);
      for (char c : u.Port) {
        if (!Digit(c)) return Bad(text, "invalid port");
      }
    }
    if (!rest.empty() && rest[0] != '/') return Bad(text, "invalid path");
  }
  if (!Component(rest, ":@/")) return Bad(text, "invalid path");
  u.Path = rest;
  return u;
}

bool validHTTPSURL(std::string_view text) {
  auto u = ParseURL(TrimSpace(text));
  return u && u->Scheme == "https" && !u->HostWithPort().empty() && !u->HasUserInfo && !u->HasFragment;
}

}  // namespace quillomar::portable
