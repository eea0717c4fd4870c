#include <gtest/gtest.h>

#include <map>

#include "internal/netproxy/resolver.h"

namespace quillomar::netproxy {
namespace {

class ListSource : public Source {
 public:
  std::map<std::string, std::string> byHost;  // host -> proxy address
  Result<std::vector<URL>> lookup(const Context&, const URL& request) override {
    auto it = byHost.find(request.host);
    if (it == byHost.end()) it = byHost.find("*");
    if (it == byHost.end()) return std::vector<URL>{};
    return std::vector<URL>{*ParseURL(it->second)};
  }
};

std::shared_ptr<Resolver> Make(std::map<std::string, std::string> env, std::shared_ptr<ListSource> src) {
  Options o;
  o.getenv = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  o.system = src;
  o.noIntegrated = true;
  o.lookupHost = [](const Context&, const std::string& host) -> Result<std::vector<IPAddr>> {
    if (host == "dual.example") return std::vector<IPAddr>{*ParseIP("2001:db8::7"), *ParseIP("198.51.100.7")};
    if (host == "six.example") return std::vector<IPAddr>{*ParseIP("2001:db8::8")};
    return Failf("lookup %s: no such host", host);
  };
  return Resolver::New(o);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

TEST(ChildEnvironment, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* proxy;  // the source's answer for every host, or null for none
    std::vector<std::string> child;
    const char* want;
  } cases[] = {
      {"child holds https_proxy", {}, "http://corp:3128", {"https_proxy=http://x:1"}, "NODE_USE_SYSTEM_CA=1"},
      {"http proxy with NO_PROXY", {{"NO_PROXY", ".internal"}}, "http://corp:3128", {"PATH=/bin"},
       "NODE_USE_SYSTEM_CA=1 | HTTPS_PROXY=http://corp:3128 | HTTP_PROXY=http://corp:3128 | "
       "NO_PROXY=.internal,localhost,127.0.0.1,::1"},
      {"http proxy without NO_PROXY", {}, "http://corp:3128", {},
       "NODE_USE_SYSTEM_CA=1 | HTTPS_PROXY=http://corp:3128 | HTTP_PROXY=http://corp:3128 | "
       "NO_PROXY=localhost,127.0.0.1,::1"},
      {"child has its own no_proxy and CA switch", {}, "http://corp:3128", {"node_use_system_ca=0", "no_proxy=x"},
       "HTTPS_PROXY=http://corp:3128 | HTTP_PROXY=http://corp:3128"},
      {"socks proxy", {}, "socks5://s:1080", {}, "NODE_USE_SYSTEM_CA=1"},
      {"no proxy", {}, nullptr, {}, "NODE_USE_SYSTEM_CA=1"},
      {"environment-driven", {{"HTTPS_PROXY", "http://e:1"}}, "http://corp:3128", {}, "NODE_USE_SYSTEM_CA=1"},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<ListSource>();
    if (c.proxy != nullptr) src->byHost["*"] = c.proxy;
    auto r = Make(c.env, src);
    EXPECT_EQ(Join(r->ChildEnvironment("https://api.example.com", c.child)), c.want) << c.name;
  }
}

TEST(ForSandbox, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> proxies;
    std::vector<std::string> targets;
    bool ok;
    const char* scheme;
    const char* address;
  } cases[] = {
      {"port 8443", {{"*", "http://10.9.9.9:3128"}}, {"https://a.example:8443/"}, false, "", ""},
      {"different proxies", {{"a.example", "http://10.9.9.9:3128"}, {"b.example", "http://10.9.9.8:3128"}},
       {"https://a.example/", "https://b.example/"}, false, "", ""},
      {"same proxy", {{"*", "http://10.9.9.9:3128"}}, {"https://a.example/", "https://b.example:443/"}, true, "http",
       "10.9.9.9:3128"},
      {"socks5h prefers IPv4", {{"*", "socks5h://dual.example"}}, {"https://a.example/"}, true, "socks5",
       "198.51.100.7:1080"},
      {"IPv6 only", {{"*", "http://six.example"}}, {"https://a.example/"}, true, "http", "[2001:db8::8]:80"},
      {"unresolvable proxy", {{"*", "http://nowhere.example:1"}}, {"https://a.example/"}, false, "", ""},
      {"plain http target", {{"*", "http://10.9.9.9:3128"}}, {"http://a.example/"}, false, "", ""},
      {"no targets", {{"*", "http://10.9.9.9:3128"}}, {}, false, "", ""},
      {"direct", {}, {"https://a.example/"}, false, "", ""},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<ListSource>();
    src->byHost = c.proxies;
    auto r = Make({}, src);
    auto got = r->ForSandbox(Context::Background(), c.targets);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Scheme, c.scheme) << c.name;
    EXPECT_EQ(got->Address, c.address) << c.name;
  }
  auto src = std::make_shared<ListSource>();
  src->byHost["*"] = "http://user:secret@10.9.9.9:3128";
  auto r = Make({}, src);
  auto got = r->ForSandbox(Context::Background(), {"https://a.example/"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "user");
  EXPECT_EQ(got->Password, "secret");
  src->byHost["*"] = "http://user@10.9.9.9:3128";
  got = Make({}, src)->ForSandbox(Context::Background(), {"https://a.example/"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "");
}

TEST(SandboxBypass, NoProxyEntries) {
  auto r = Make({{"NO_PROXY", "*.example.com, [2001:db8::1], 192.168.1.0/16, a b,*,,.Dotted.Example.,bücher.example,"
                              "-bad_label-ok.x,toolong" + std::string(64, 'x')}},
                std::make_shared<ListSource>());
  EXPECT_EQ(Join(r->SandboxBypass()),
            "10.0.0.0/8 | 172.16.0.0/12 | 192.168.0.0/16 | 169.254.0.0/16 | 100.64.0.0/10 | fc00::/7 | fe80::/10 | "
            "example.com | 2001:db8::1 | 192.168.0.0/16 | dotted.example | xn--bcher-kva.example | -bad_label-ok.x");
}

TEST(EnvironmentProxyPassword, OnlyTheEnvironmentHTTPSProxy) {
  auto src = std::make_shared<ListSource>();
  src->byHost["*"] = "http://u:fromsettings@p:1";
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://u:pw@p:1"}}, "pw"},
      {{{"https_proxy", "u:pw2@p:1"}}, "pw2"},
      {{{"HTTPS_PROXY", "http://p:1"}}, ""},
      {{{"HTTP_PROXY", "http://u:pw@p:1"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.env, src)->EnvironmentProxyPassword(), c.want);
  }
}

}  // namespace
}  // namespace quillomar::netproxy
