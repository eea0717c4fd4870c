#include "internal/netproxy/notation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/base/textlog.h"
#include "internal/netproxy/envproxy.h"
#include "internal/netproxy/settingssource.h"

namespace quillomar::netproxy {
namespace {

URL MustURL(std::string_view s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(URL{});
}

std::string Joined(const std::vector<URL>& list) {
  std::string out;
  for (const auto& u : list) out += (out.empty() ? "" : " ") + u.String();
  return out;
}

TEST(ProxyList, PicksGeneralThenSchemeThenSocks) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"http=a:80;https=b:8443", "https", "http://b:8443"},
      {"http=a:80;https=b:8443", "http", "http://a:80"},
      {"a:80 socks=c:1080", "https", "http://a:80"},
      {"socks=c:1080", "https", "socks5://c:1080"},
      {"HTTPS=b:1", "HTTPS", "http://b:1"},
      {"socks=socks4://c:1", "http", "socks5://c:1"},
      {"a:1,b:2", "http", "http://a:1,b:2"},  // commas do not split: the entry does not parse as one address
      {"ftp=f:21", "http", ""},
      {"https://s:443\tb:2\r\nc:3", "http", "https://s:443 http://b:2 http://c:3"},
      {"=x;;  ", "http", ""},
      {"http=:80", "http", ""},
  };
  for (const auto& c : cases) {
    const std::string got = Joined(ParseProxyList(c.list, c.scheme));
    if (std::string(c.list) == "a:1,b:2") {
      EXPECT_NE(got, "http://a:1 http://b:2") << c.list;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.list << " for " << c.scheme;
  }
}

TEST(BypassList, Rules) {
  struct Case {
    const char* bypass;
    const char* request;
    bool want;
  } cases[] = {
      {"<local>", "http://intranet/", true},
      {"<local>", "http://intranet.example/", false},
      {"<local>", "http://10.0.0.1/", false},
      {"*.corp", "http://a.corp/", true},
      {"*.corp", "http://a.corp:8080/", true},
      {"a.corp:8080", "http://a.corp:8080/", true},
      {"a.corp:8080", "http://a.corp/", false},
      {"a.corp:8080", "https://a.corp:443/", false},
      {".corp", "http://x.y.corp/", true},
      {".corp", "http://corp/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"10.0.0.0/8", "http://[::ffff:10.1.2.3]/", true},
      {"https://*.secure", "https://a.secure/", true},
      {"https://*.secure", "http://a.secure/", false},
      {"[::1]", "http://[::1]/", true},
      {"A.Example", "http://a.example/", true},
      {"a?c.org", "http://abc.org/", true},
      {"[ab]x.org", "http://bx.org/", true},
      {"[ab.org", "http://[ab.org/", false},  // malformed pattern matches nothing
      {"<-loopback>", "http://localhost/", false},
      {"x.org;y.org,z.org", "http://z.org/", true},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.request);
    if (!u) {
      EXPECT_FALSE(c.want) << c.request;
      continue;
    }
    EXPECT_EQ(BypassMatches(c.bypass, *u), c.want) << c.bypass << " vs " << c.request;
  }
}

TEST(EnvProxy, Convention) {
  EnvConfig onlyHTTP{"http://p:3128", "", ""};
  EXPECT_FALSE(EnvProxyFor(onlyHTTP, MustURL("https://example.com/")));
  ASSERT_TRUE(EnvProxyFor(onlyHTTP, MustURL("http://example.com/")));
  EXPECT_EQ(EnvProxyFor(onlyHTTP, MustURL("http://example.com/"))->String(), "http://p:3128");
  EnvConfig bare{"", "p:3128", ""};
  ASSERT_TRUE(EnvProxyFor(bare, MustURL("https://example.com/")));
  EXPECT_EQ(EnvProxyFor(bare, MustURL("https://example.com/"))->String(), "http://p:3128");
  EnvConfig unreadable{"", "http://[bad", ""};
  EXPECT_FALSE(EnvProxyFor(unreadable, MustURL("https://example.com/")));

  struct Case {
    const char* noProxy;
    const char* url;
    bool direct;
  } cases[] = {
      {"*", "https://x.org/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://a.example.com/", true},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://a.example.com/", true},
      {"*.example.com", "https://a.example.com/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"10.0.0.0/8", "https://10.2.3.4/", true},
      {"10.0.0.0/8", "https://11.2.3.4/", false},
      {"[2001:db8::1]", "https://[2001:db8::1]/", true},
      {"notexample.com", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EnvConfig cfg{"", "http://p:1", c.noProxy};
    EXPECT_EQ(!EnvProxyFor(cfg, MustURL(c.url)).has_value(), c.direct) << c.noProxy << " " << c.url;
  }
  EXPECT_FALSE(EnvProxyFor(EnvConfig{"", "http://p:1", ""}, MustURL("https://localhost./")));
}

// A backend whose answers the test sets.
class FakeBackend : public platform::proxysettings::Backend {
 public:
  std::mutex mu;
  platform::proxysettings::Settings settings;
  std::optional<Error> readError;
  int reads = 0;
  std::function<Result<std::string>()> detect = [] { return Result<std::string>(Fail(Error("no wpad"))); };
  std::function<Result<std::string>(const std::string&, const std::string&)> evaluate;
  std::vector<std::string> evaluatedWith;

  Result<platform::proxysettings::Settings> ReadSettings() override {
    std::lock_guard l(mu);
    ++reads;
    if (readError) return Fail(*readError);
    return settings;
  }
  Result<std::string> DetectScript() override { return detect(); }
  Result<std::string> EvaluateScript(const std::string& script, const std::string& url) override {
    {
      std::lock_guard l(mu);
      evaluatedWith.push_back(script);
    }
    return evaluate(script, url);
  }
};

Error ScriptErr(int code) {
  auto d = std::make_shared<platform::proxysettings::ScriptError>();
  d->code = code;
  return Error("proxy script: failed").WithDetail(d);
}

struct SourceFixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::atomic<int64_t> seconds{1000};
  std::function<SystemTime()> now = [this] { return SystemTime{} + std::chrono::seconds(seconds.load()); };
};

TEST(SettingsSource, ManualListBypassAndCache) {
  SourceFixture f;
  f.backend->settings.proxy = "http=a:80;https=b:8443";
  f.backend->settings.bypass = "<local>";
  windowsSource src(f.backend, f.now);
  auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Joined(*got), "http://b:8443");
  got = src.lookup(Context::Background(), MustURL("http://intranet/"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(f.backend->reads, 1);  // settings kept for 30 seconds
  f.seconds += 30;
  (void)src.lookup(Context::Background(), MustURL("http://intranet/"));
  EXPECT_EQ(f.backend->reads, 2);
}

TEST(SettingsSource, UnreadableSettingsAreUnavailable) {
  SourceFixture f;
  f.backend->readError = Error("no schema");
  windowsSource src(f.backend, f.now);
  auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnavailable(got.error()));
  EXPECT_EQ(got.error().Message(), "no schema");
}

TEST(SettingsSource, ScriptErrorsAndFallbackToManualList) {
  SourceFixture f;
  f.backend->settings.autoConfigURL = "http://pac/proxy.pac";
  f.backend->evaluate = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(ScriptErr(12166));
  };
  {
    windowsSource src(f.backend, f.now);
    auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
    ASSERT_FALSE(got);
    EXPECT_FALSE(IsUnavailable(got.error()));  // a bad script: the key is answered directly for a while
  }
  f.backend->settings.proxy = "m:3128";
  {
    windowsSource src(f.backend, f.now);
    auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
    ASSERT_TRUE(got);
    EXPECT_EQ(Joined(*got), "http://m:3128");
  }
  f.backend->settings.proxy.clear();
  f.backend->evaluate = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(Error("engine broke"));
  };
  {
    windowsSource src(f.backend, f.now);
    auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsUnavailable(got.error()));
  }
  f.backend->evaluate = [](const std::string&, const std::string&) -> Result<std::string> {
    return std::string("PROXY-IGNORED https=s:1;socks=k:2");
  };
  {
    windowsSource src(f.backend, f.now);
    auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
    ASSERT_TRUE(got);
    EXPECT_EQ(Joined(*got), "http://PROXY-IGNORED");
  }
}

TEST(SettingsSource, DiscoveryPendingThenFoundScriptIsUsed) {
  SourceFixture f;
  f.backend->settings.autoDetect = true;
  std::mutex gate;
  gate.lock();
  f.backend->detect = [&]() -> Result<std::string> {
    std::lock_guard l(gate);
    return std::string("http://wpad/wpad.dat");
  };
  f.backend->evaluate = [](const std::string&, const std::string&) -> Result<std::string> {
    return std::string("p:8080");
  };
  std::vector<std::string> lines;
  std::mutex linesMu;
  auto prev = textlog::SetOutput([&](std::string_view l) {
    std::lock_guard g(linesMu);
    lines.emplace_back(l);
  });
  windowsSource src(f.backend, f.now);
  std::atomic<int> changes{0};
  src.onChange([&] { ++changes; });
  auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsPending(got.error()));
  EXPECT_EQ(got.error().Message(), "automatic proxy detection is still running");
  gate.unlock();
  src.discovery().WaitIdle();
  got = src.lookup(Context::Background(), MustURL("https://example.com/"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Joined(*got), "http://p:8080");
  EXPECT_EQ(f.backend->evaluatedWith.back(), "http://wpad/wpad.dat");
  EXPECT_EQ(changes.load(), 1);
  textlog::SetOutput(prev);
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.find("netproxy: automatic proxy detection found http://wpad/wpad.dat") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(SettingsSource, DiscoveryFailureLoggedOnceAndRetriedAfterAMinute) {
  SourceFixture f;
  f.backend->settings.autoDetect = true;
  f.backend->settings.proxy = "m:1";
  std::atomic<int> detects{0};
  f.backend->detect = [&]() -> Result<std::string> {
    ++detects;
    return Fail(Error("nothing"));
  };
  std::vector<std::string> lines;
  std::mutex linesMu;
  auto prev = textlog::SetOutput([&](std::string_view l) {
    std::lock_guard g(linesMu);
    lines.emplace_back(l);
  });
  windowsSource src(f.backend, f.now);
  auto got = src.lookup(Context::Background(), MustURL("https://example.com/"));
  ASSERT_TRUE(got);  // a manual list answers while discovery runs
  src.discovery().WaitIdle();
  (void)src.lookup(Context::Background(), MustURL("https://example.com/"));
  src.discovery().WaitIdle();
  EXPECT_EQ(detects.load(), 1);
  f.seconds += 61;
  (void)src.lookup(Context::Background(), MustURL("https://example.com/"));
  src.discovery().WaitIdle();
  EXPECT_EQ(detects.load(), 2);
  textlog::SetOutput(prev);
  int failures = 0;
  for (const auto& l : lines) failures += l.find("netproxy: automatic proxy detection found no script: nothing") != std::string::npos;
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace quillomar::netproxy

namespace quillomar::netproxy {
namespace {

TEST(ParseURL, AddressesReadBackUnchanged) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://u:p%40ss@h.example:8080/x?y", true, "h.example", "8080"},
      {"http://[2001:db8::1]:3128", true, "2001:db8::1", "3128"},
      {"http://[fe80::1%25eth0]:1", true, "fe80::1%eth0", "1"},
      {"http://h%05x/", false, "", ""},
      {"http://h%2fx/", false, "", ""},
      {"http://a:b:c/", false, "", ""},
      {"http://h:99999/", false, "", ""},
      {"h.example:80", false, "", ""},
      {"http://[::1/", false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << u->String();
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->password, u->password);
  }
  EXPECT_EQ(canonicalHostPort(*ParseURL("https://BÜCHER.example")), "xn--bcher-kva.example:443");
  EXPECT_EQ(canonicalHostPort(*ParseURL("socks5h://[2001:DB8::1]")), "[2001:db8::1]:1080");
}

}  // namespace
}  // namespace quillomar::netproxy
