#include "internal/updater/feed.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <limits>

#include "core/PortableContractLib/model/url.h"
#include "core/base/base64.h"
#include "core/base/format.h"
#include "core/base/utf8.h"

namespace quillomar::updater {

namespace feed_detail {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits starting at i; false when there is none.
bool skipDigits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    const uint64_t d = uint64_t(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The address with any password replaced, so that an error message never carries it.
std::string redacted(const portable::URL& u) {
  std::string out = u.Scheme + ":";
  if (u.HasAuthority) {
    out += "//";
    if (u.HasUserInfo) {
      const size_t colon = u.UserInfo.find(':');
      out += colon == std::string::npos ? u.UserInfo : u.UserInfo.substr(0, colon) + ":xxxxx";
      out += "@";
    }
    out += u.HostWithPort();
  }
  out += u.Path;
  if (u.HasQuery) out += "?" + u.Query;
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}

std::string toText(const portable::URL& u) {
  std::string out = u.Scheme + ":";
  if (u.HasAuthority) {
    out += "//";
    if (u.HasUserInfo) out += u.UserInfo + "@";
    out += u.HostWithPort();
  }
  out += u.Path;
  if (u.HasQuery) out += "?" + u.Query;
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}

// Removes "." and ".." segments of a path (reference resolution, RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Resolves a parsed reference against a base address. A reference without a scheme is parsed with one borrowed
// from the base, which the strict parser needs; `relative` says whether that happened.
portable::URL resolve(const portable::URL& base, const portable::URL& ref, bool relative) {
  if (!relative) {
    portable::URL t = ref;
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  portable::URL t;
  t.Scheme = base.Scheme;
  if (ref.HasAuthority) {
    t = ref;
    t.Scheme = base.Scheme;
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  t.HasAuthority = base.HasAuthority;
  t.HasUserInfo = base.HasUserInfo;
  t.UserInfo = base.UserInfo;
  t.Host = base.Host;
  t.HasPort = base.HasPort;
  t.Port = base.Port;
  if (ref.Path.empty()) {
    t.Path = base.Path;
    t.HasQuery = ref.HasQuery ? true : base.HasQuery;
    t.Query = ref.HasQuery ? ref.Query : base.Query;
  } else {
    if (ref.Path[0] == '/') {
      t.Path = removeDotSegments(ref.Path);
    } else {
      std::string merged;
      if (base.HasAuthority && base.Path.empty()) {
        merged = "/" + ref.Path;
      } else {
        const size_t slash = base.Path.rfind('/');
        merged = (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) + ref.Path;
      }
      t.Path = removeDotSegments(merged);
    }
    t.HasQuery = ref.HasQuery;
    t.Query = ref.Query;
  }
  t.HasFragment = ref.HasFragment;
  t.Fragment = ref.Fragment;
  return t;
}

bool hasScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

bool loopbackHost(const std::string& hostIn) {
  if (hostIn == "localhost") return true;
  const std::string host = stripBrackets(hostIn);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace feed_detail

std::string Channel(std::string_view version) {
  using namespace feed_detail;
  const std::string_view v = TrimSpace(version);
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (!skipDigits(v, i)) return "stable";
    const char want = part < 2 ? '.' : '-';
    if (i >= v.size() || v[i] != want) return "stable";
    ++i;
  }
  return "beta";
}

bool loopbackFeed(std::string_view address) {
  if (address.empty()) return false;
  auto u = portable::ParseURL(address);
  if (!u) return false;
  return feed_detail::loopbackHost(u->Host);
}

std::string feedOverride() {
  const char* env = std::getenv(std::string(kFeedOverrideEnv).c_str());
  if (env == nullptr) return {};
  const std::string v(TrimSpace(env));
  if (v.empty()) return {};
  auto u = portable::ParseURL(v);
  if (!u || u->HostWithPort().empty()) return {};
  if (u->Scheme == "https") return v;
  if (u->Scheme == "http" && loopbackFeed(v)) return v;
  return {};
}

std::string FeedURL(std::string_view base, std::string_view version) {
  if (std::string o = feedOverride(); !o.empty()) return o;
  std::string_view b = TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.empty()) return {};
  return std::string(b) + "/" + std::string(kPlatform) + "/" + Channel(version) + ".xml";
}

int compareDotted(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s, std::vector<int64_t>& out) {
    size_t start = 0;
    while (true) {
      const size_t dot = s.find('.', start);
      const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      int64_t v = 0;
      if (!feed_detail::parseDecimal(part, v)) return false;
      out.push_back(v);
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  };
  std::vector<int64_t> x, y;
  if (!split(a, x) || !split(b, y)) return 0;
  const size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

PickResult pickRelease(const std::vector<AppcastItem>& items, int64_t currentBuild, std::string_view platform,
                       std::string_view systemVersion) {
  PickResult r;
  r.build = currentBuild;
  const std::string family(platform.substr(0, platform.find('-')));
  for (const AppcastItem& it : items) {
    int64_t build = 0;
    if (!feed_detail::parseDecimal(TrimSpace(it.Build), build) || build <= r.build) continue;
    if (TrimSpace(it.Enclosure.URL).empty()) continue;
    const std::string_view os = TrimSpace(it.Enclosure.OS);
    if (!os.empty() && os != family && os != platform) continue;
    const std::string_view minimum = TrimSpace(it.MinimumSystem);
    if (!minimum.empty() && !systemVersion.empty() && compareDotted(systemVersion, minimum) < 0) continue;
    r.build = build;
    r.chosen = true;
    r.item = it;
  }
  return r;
}

Result<std::string> enclosureURL(std::string_view feedURL, const AppcastItem& item) {
  using namespace feed_detail;
  auto base = portable::ParseURL(feedURL);
  if (!base) return Fail(base.error());
  const std::string_view text = TrimSpace(item.Enclosure.URL);
  const bool relative = !hasScheme(text);
  auto ref = portable::ParseURL(relative ? base->Scheme + ":" + std::string(text) : std::string(text));
  if (!ref) return Failf("installer URL: %w", ref.error());
  const portable::URL resolved = resolve(*base, *ref, relative);
  const std::string out = toText(resolved);
  const bool ok = (resolved.Scheme == "https" && !resolved.Host.empty()) ||
                  (resolved.Scheme == "http" && loopbackHost(resolved.Host));
  if (!ok) return Failf("installer URL %q is not https", redacted(resolved));
  return out;
}

Result<std::string> publicKey(std::string_view text) {
  auto raw = Base64Decode(TrimSpace(text));
  if (!raw || raw->size() != 32) return Fail(Error("updates.publicEdKey is not a base64 ed25519 public key"));
  return *raw;
}

}  // namespace quillomar::updater
