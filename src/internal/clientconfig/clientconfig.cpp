#include "internal/clientconfig/clientconfig.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/PortableContractLib/model/url.h"
#include "core/base/base64.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "platform/fs.h"

#ifndef QUILLOMAR_BUILD_EDITION
#define QUILLOMAR_BUILD_EDITION "saas"
#endif

namespace quillomar::clientconfig {

namespace clientconfig_detail {

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(TrimSpace(v)) : std::string();
}

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

bool LoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

Status FromJSON(const json::Value& v, UpdatesConfig& u, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("feedBaseUrl", &u.FeedBaseURL).Field("publicEdKey", &u.PublicEDKey).Finish();
}

}  // namespace clientconfig_detail

Status FromJSON(const json::Value& v, ClientConfig& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("serverUrl", &c.ServerURL)
      .Field("modelCatalogUrl", &c.ModelCatalogURL)
      .Field("relayGatewayUrl", &c.RelayGatewayURL)
      .Field("aiGatewayUrl", &c.AIGatewayURL)
      .Field("portalUrl", &c.PortalURL)
      .Field("sentryDsn", &c.SentryDSN)
      .Field("posthogKey", &c.PostHogKey)
      .Field("posthogHost", &c.PostHogHost)
      .Field("updates", &c.Updates)
      .Finish();
}
Status FromJSON(const json::Value& v, UpdatesConfig& u, const json::DecodeOptions& o) {
  return clientconfig_detail::FromJSON(v, u, o);
}

std::string_view BuildEdition() {
  static const std::string_view edition =
      std::string_view(QUILLOMAR_BUILD_EDITION) == "enterprise" ? "enterprise" : "saas";
  return edition;
}

Result<std::string> normalizeServerURL(std::string_view text) {
  using namespace clientconfig_detail;
  std::string_view t = TrimSpace(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return Fail(Error("Quillomar server URL is required"));
  auto u = portable::ParseURL(t);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || u->HasUserInfo || u->HasQuery ||
      u->HasFragment) {
    return Fail(Error("invalid Quillomar server URL"));
  }
  if (u->Scheme == "http") {
    std::string host = u->Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    host = Lower(host);
    const bool local = host == "localhost" || host.ends_with(".localhost") || LoopbackIP(host) ||
                       (host.ends_with(".test") && !Env(kE2EInstanceEnv).empty());
    if (!local) return Fail(Error("Quillomar server URL must use HTTPS outside localhost"));
  }
  return std::string(t);
}

Result<ClientConfig> parseClientConfig(std::string_view text, std::string_view edition) {
  using namespace clientconfig_detail;
  // Read the first value's extent, so that what follows it can be told apart: a second value or stray text.
  json::TokenizerOptions topts;
  topts.multipleValues = true;
  json::Tokenizer tok(text, topts);
  do {
    auto t = tok.Next();
    if (!t) return Fail(t.error());
    if (t->kind == json::TokenKind::kEnd) return Fail(json::ErrUnexpectedEnd());
  } while (tok.Depth() > 0);
  const size_t end = tok.Offset();
  ClientConfig c;
  if (auto st = json::Unmarshal(text.substr(0, end), c); !st) return Fail(st.error());
  bool second = false;
  while (true) {
    auto t = tok.Next();
    if (!t) return Failf("invalid trailing data: %w", t.error());
    if (t->kind == json::TokenKind::kEnd) break;
    second = true;
    if (tok.Depth() == 0) return Fail(Error("multiple JSON values"));
  }
  (void)second;

  bool exempt = false;
  if (edition == "enterprise" && Blank(c.ServerURL) && Blank(c.PortalURL)) {
    c.ServerURL.clear();
    c.PortalURL.clear();
    exempt = true;
  }
  if (!exempt) {
    if (Blank(c.ServerURL)) return Fail(Error("serverUrl is required"));
    auto s = normalizeServerURL(c.ServerURL);
    if (!s) return Failf("invalid serverUrl: %w", s.error());
    c.ServerURL = *s;
  }
  if (!Blank(c.RelayGatewayURL)) {
    auto s = normalizeServerURL(c.RelayGatewayURL);
    if (!s) return Failf("invalid relayGatewayUrl: %w", s.error());
    c.RelayGatewayURL = *s;
  }
  if (!Blank(c.AIGatewayURL)) {
    auto s = normalizeServerURL(c.AIGatewayURL);
    if (!s) return Failf("invalid aiGatewayUrl: %w", s.error());
    c.AIGatewayURL = *s;
  }
  if (!exempt) {
    if (Blank(c.PortalURL)) return Fail(Error("portalUrl is required"));
    auto s = normalizeServerURL(c.PortalURL);
    if (!s) return Failf("invalid portalUrl: %w", s.error());
    c.PortalURL = *s;
  }
  if (!Blank(c.Updates.FeedBaseURL)) {
    auto s = normalizeServerURL(c.Updates.FeedBaseURL);
    if (!s) return Failf("invalid updates.feedBaseUrl: %w", s.error());
    c.Updates.FeedBaseURL = *s;
  }
  if (!Blank(c.Updates.PublicEDKey)) {
    const std::string key(TrimSpace(c.Updates.PublicEDKey));
    auto raw = Base64Decode(key);
    if (!raw || raw->size() != 32) return Fail(Error("updates.publicEdKey must be a base64 ed25519 public key"));
    c.Updates.PublicEDKey = key;
  }
  return c;
}

std::string findClientProjectRoot(std::string_view dir) {
  std::string cur = platform::CleanPath(dir);
  while (true) {
    auto st = platform::Stat(platform::JoinPath(platform::JoinPath(cur, "build"), "product.json"));
    if (st && !st->IsDir()) return cur;
    std::string parent = platform::DirName(cur);
    if (parent == cur) return {};
    cur = std::move(parent);
  }
}

std::vector<std::string> uniqueClientConfigPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string c = platform::CleanPath(p);
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == c;
    if (!seen) out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> clientConfigCandidatePaths() {
  std::vector<std::string> paths;
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  Error exeErr;
  bool haveExe = n > 0 && size_t(n) < exe.size();
  if (haveExe) {
    exe.resize(size_t(n));
    paths.push_back(platform::JoinPath(platform::DirName(exe), "quillomar.config.json"));
  } else {
    exeErr = ErrnoError(n < 0 ? errno : ENAMETOOLONG);
  }
  auto wd = platform::Getwd();
  if (!haveExe && !wd) {
    return Failf("locate Server client config: executable: %v; working directory: %v", exeErr, wd.error());
  }
  if (wd) {
    const std::string root = findClientProjectRoot(*wd);
    if (!root.empty()) paths.push_back(platform::JoinPath(root, "quillomar.config.dev.json"));
  }
  return uniqueClientConfigPaths(paths);
}

Result<ClientConfig> loadFirstClientConfig(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Failf("read Server client config %s: %w", p, ErrnoError(errno));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Failf("read Server client config %s: %w", p, ErrnoError(EIO));
    auto c = parseClientConfig(ss.str());
    if (!c) return Failf("parse Server client config %s: %w", p, c.error());
    return c;
  }
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) joined += (i ? ", " : "") + paths[i];
  return Failf("Server client config not found; searched: %s", joined);
}

Result<ClientConfig> LoadPackagedClientConfig() {
  auto paths = clientConfigCandidatePaths();
  if (!paths) return Fail(paths.error());
  return loadFirstClientConfig(*paths);
}

Result<ClientConfig> LoadClientConfig() {
  using namespace clientconfig_detail;
  const std::string server = Env(kE2EServerEnv);
  if (!server.empty()) {
    if (Env(kE2EInstanceEnv).empty()) return Failf("%s requires %s", kE2EServerEnv, kE2EInstanceEnv);
    std::string portal = Env(kE2EPortalEnv);
    if (portal.empty()) portal = kDevPortalURL;
    const std::string text = Format("{\"serverUrl\":%q,\"portalUrl\":%q,\"relayGatewayUrl\":%q,\"aiGatewayUrl\":%q}",
                                    server, portal, Env(kE2ERelayEnv), Env(kE2EAIGatewayEnv));
    auto c = parseClientConfig(text);
    if (!c) return Failf("parse UI E2E Server client config: %w", c.error());
    return c;
  }
  // The company server choice exists only in the enterprise edition, which this build is not.
  return LoadPackagedClientConfig();
}

}  // namespace quillomar::clientconfig
