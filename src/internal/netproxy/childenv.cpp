// Proxy settings handed to child processes and sandboxes.
#include <algorithm>

#include "internal/netproxy/resolver.h"

namespace quillomar::netproxy {

namespace childenv {

const char* const kSandboxRanges[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                      "100.64.0.0/10", "fc00::/7",      "fe80::/10"};

bool Present(const std::vector<std::string>& env, std::string_view name) {
  const std::string want = Lower(name);
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return Lower(std::string_view(e).substr(0, e.find('='))) == want;
  });
}

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    for (size_t i = start; i < dot; ++i) {
      const char c = h[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = dot + 1;
    if (dot == h.size()) break;
  }
  return true;
}

}  // namespace childenv

std::vector<std::string> Resolver::ChildEnvironment(std::string_view target, const std::vector<std::string>& env) {
  std::vector<std::string> out;
  if (!childenv::Present(env, "NODE_USE_SYSTEM_CA")) out.emplace_back("NODE_USE_SYSTEM_CA=1");
  if (envDriven_) return out;
  if (childenv::Present(env, "HTTPS_PROXY") || childenv::Present(env, "HTTP_PROXY")) return out;
  auto proxy = ForString(target);
  if (!proxy || !*proxy) return out;
  if ((*proxy)->scheme != "http" && (*proxy)->scheme != "https") return out;
  const std::string text = (*proxy)->String();
  out.push_back("HTTPS_PROXY=" + text);
  out.push_back("HTTP_PROXY=" + text);
  if (!childenv::Present(env, "NO_PROXY")) {
    const std::string loop = "localhost,127.0.0.1,::1";
    out.push_back("NO_PROXY=" + (envCfg_.noProxy.empty() ? loop : envCfg_.noProxy + "," + loop));
  }
  return out;
}

std::optional<SandboxProxy> Resolver::ForSandbox(const Context& ctx, const std::vector<std::string>& targets) {
  if (targets.empty()) return std::nullopt;
  std::optional<URL> chosen;
  for (const auto& t : targets) {
    auto u = ParseURL(t);
    if (!u) return std::nullopt;
    const bool https = u->port == "443" || (u->port.empty() && Lower(u->scheme) == "https");
    if (!https) return std::nullopt;
    auto p = forURL(ctx, *u);
    if (!p || !*p) return std::nullopt;
    if (chosen && chosen->String() != (*p)->String()) return std::nullopt;
    chosen = **p;
  }
  SandboxProxy sp;
  if (chosen->scheme == "http") {
    sp.Scheme = "http";
  } else if (chosen->scheme == "socks5" || chosen->scheme == "socks5h") {
    sp.Scheme = "socks5";
  } else {
    return std::nullopt;
  }
  const std::string port = !chosen->port.empty() ? chosen->port : (sp.Scheme == "http" ? "80" : "1080");
  IPAddr ip;
  if (auto literal = ParseIP(chosen->host)) {
    ip = *literal;
  } else {
    auto addrs = lookupHost(ctx, chosen->host);
    if (!addrs || addrs->empty()) return std::nullopt;
    auto v4 = std::find_if(addrs->begin(), addrs->end(), [](const IPAddr& a) { return a.v4; });
    ip = v4 != addrs->end() ? *v4 : addrs->front();
  }
  sp.Address = ip.v4 ? ip.String() + ":" + port : "[" + ip.String() + "]:" + port;
  if (chosen->hasPassword && !chosen->password.empty()) {
    sp.Username = chosen->user;
    sp.Password = chosen->password;
  }
  sp.Bypass = SandboxBypass();
  return sp;
}

std::vector<std::string> Resolver::SandboxBypass() {
  std::vector<std::string> out(std::begin(childenv::kSandboxRanges), std::end(childenv::kSandboxRanges));
  std::string_view list = envCfg_.noProxy;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty() || entry == "*") continue;
    if (auto range = ParseCIDR(entry)) {
      out.push_back(range->String());
      continue;
    }
    std::string_view bare = entry;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto ip = ParseIP(bare.substr(0, bare.find('%')))) {
      out.push_back(ip->String());
      continue;
    }
    std::string_view d = entry;
    if (d.starts_with("*.")) {
      d.remove_prefix(2);
    } else if (d.starts_with(".")) {
      d.remove_prefix(1);
    }
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    auto ascii = ToASCIIHost(d);
    if (!ascii) continue;
    if (childenv::ValidHostName(*ascii)) out.push_back(Lower(*ascii));
  }
  return out;
}

std::string Resolver::EnvironmentProxyPassword() {
  if (!envDriven_ || envCfg_.httpsProxy.empty()) return "";
  std::string text(Trim(envCfg_.httpsProxy));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return "";
  return u->password;
}

}  // namespace quillomar::netproxy
