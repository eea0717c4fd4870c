#include "internal/netproxy/notation.h"

namespace quillomar::netproxy {

namespace notation {

std::vector<std::string_view> SplitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<URL> EntryURL(std::string_view entry, std::string_view defaultScheme) {
  entry = Trim(entry);
  if (entry.empty()) return std::nullopt;
  std::string text(entry);
  if (text.find("://") == std::string::npos) text = std::string(defaultScheme) + "://" + text;
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return std::nullopt;
  const std::string scheme = Lower(u->scheme);
  if (scheme == "socks" || scheme == "socks4") u->scheme = "socks5";
  return *u;
}

// One step of a bracket class at p (just past "["); returns the position after "]" or npos when malformed.
size_t MatchClass(std::string_view p, size_t i, char c, bool& matched) {
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool any = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::string_view::npos;
    if (p[i] == ']' && !first) break;
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return std::string_view::npos;
      lo = p[i];
    }
    ++i;
    char hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      i += 2;
      if (hi == '\\') {
        if (i >= p.size()) return std::string_view::npos;
        hi = p[i++];
      }
    }
    if (lo <= c && c <= hi) any = true;
  }
  matched = any != negate;
  return i + 1;
}

bool Match(std::string_view p, std::string_view t, int depth) {
  if (depth > 64) return false;
  size_t i = 0;
  size_t j = 0;
  while (i < p.size()) {
    const char pc = p[i];
    if (pc == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      if (i == p.size()) return true;
      for (size_t k = j; k <= t.size(); ++k) {
        if (Match(p.substr(i), t.substr(k), depth + 1)) return true;
      }
      return false;
    }
    if (j >= t.size()) {
      // Remaining pattern must still be well formed for a clean "no".
      return false;
    }
    if (pc == '?') {
      ++i;
      ++j;
    } else if (pc == '[') {
      bool m = false;
      const size_t next = MatchClass(p, i + 1, t[j], m);
      if (next == std::string_view::npos || !m) return false;
      i = next;
      ++j;
    } else {
      char lit = pc;
      if (pc == '\\') {
        if (++i >= p.size()) return false;
        lit = p[i];
      }
      if (lit != t[j]) return false;
      ++i;
      ++j;
    }
  }
  return j == t.size();
}

bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      bool m = false;
      const size_t next = MatchClass(p, i + 1, 'a', m);
      if (next == std::string_view::npos) return false;
      i = next - 1;
    }
  }
  return true;
}

bool EntryMatches(std::string_view entry, std::string_view text) {
  if (entry.find_first_of("*?[\\") == std::string_view::npos) return entry == text;
  return ShellMatch(entry, text);
}

}  // namespace notation

bool ShellMatch(std::string_view pattern, std::string_view text) {
  if (!notation::WellFormed(pattern)) return false;
  return notation::Match(pattern, text, 0);
}

std::vector<URL> ParseProxyList(std::string_view list, std::string_view requestScheme) {
  std::vector<URL> general;
  std::vector<URL> scheme;
  std::vector<URL> socks;
  const std::string want = Lower(requestScheme);
  for (std::string_view entry : notation::SplitAny(list, " \t\r\n;")) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto u = notation::EntryURL(entry, "http")) general.push_back(*u);
      continue;
    }
    const std::string key = Lower(Trim(entry.substr(0, eq)));
    const std::string_view value = entry.substr(eq + 1);
    if (key == "socks") {
      if (auto u = notation::EntryURL(value, "socks5")) socks.push_back(*u);
    } else if (key == want) {
      if (auto u = notation::EntryURL(value, "http")) scheme.push_back(*u);
    }
  }
  if (!general.empty()) return general;
  if (!scheme.empty()) return scheme;
  return socks;
}

bool BypassMatches(std::string_view bypass, const URL& request) {
  const std::string host = Lower(request.host);
  const std::string hostPort = request.port.empty() ? host : host + ":" + request.port;
  const auto hostIP = ParseIP(host);
  const std::string scheme = Lower(request.scheme);
  for (std::string_view raw : notation::SplitAny(bypass, " \t\r\n,;")) {
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (!hostIP && host.find('.') == std::string::npos) return true;
      continue;
    }
    if (entry == "<-loopback>") continue;
    const size_t sep = entry.find("://");
    if (sep != std::string::npos) {
      if (entry.substr(0, sep) != scheme) continue;
      entry = entry.substr(sep + 3);
    }
    if (entry.find('/') != std::string::npos) {
      if (auto range = ParseCIDR(entry)) {
        if (hostIP && range->Contains(*hostIP)) return true;
        continue;
      }
    }
    std::string_view e = entry;
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (notation::EntryMatches(e, host) || notation::EntryMatches(e, hostPort)) return true;
    if (e.size() > 1 && e.front() == '.' && host.ends_with(e)) return true;
  }
  return false;
}

}  // namespace quillomar::netproxy
