#include "internal/netproxy/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "core/base/textlog.h"
#include "internal/netproxy/testserver_test.h"

namespace quillomar::netproxy {
namespace {

// A source whose answers the test sets; lookups can be held at a gate.
class FakeSource : public Source {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> lookups{0};
  bool gated = false;
  int waiting = 0;
  std::function<Result<std::vector<URL>>(const URL&)> answer = [](const URL&) {
    return Result<std::vector<URL>>(std::vector<URL>{*ParseURL("http://proxy.example:3128")});
  };

  Result<std::vector<URL>> lookup(const Context&, const URL& request) override {
    ++lookups;
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return !gated; });
    --waiting;
    return answer(request);
  }
  void Open() {
    std::lock_guard l(mu);
    gated = false;
    cv.notify_all();
  }
  void WaitForCallers(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting >= n; });
  }
};

struct Fixture {
  std::map<std::string, std::string> env;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::atomic<int64_t> seconds{1000};
  std::function<Result<std::vector<IPAddr>>(const Context&, const std::string&)> lookupHost =
      [](const Context&, const std::string& host) -> Result<std::vector<IPAddr>> {
    return Failf("lookup %s: no such host", host);
  };

  std::shared_ptr<Resolver> Make() {
    Options o;
    o.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    o.system = source;
    o.now = [this] { return SystemTime{} + std::chrono::seconds(seconds.load()); };
    o.noIntegrated = true;
    o.lookupHost = lookupHost;
    return Resolver::New(o);
  }
};

std::string Choice(Resolver& r, std::string_view url) {
  auto got = r.ForString(url);
  if (!got) return "error: " + got.error().Message();
  return *got ? (*got)->String() : "direct";
}

class LogCapture {
 public:
  LogCapture() {
    prev_ = textlog::SetOutput([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { textlog::SetOutput(prev_); }
  int Count(std::string_view needle) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  textlog::Output prev_;
};

TEST(Resolver, ModesAndLoopback) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
    int lookups;
  } cases[] = {
      {"only HTTP_PROXY: https goes direct", {{"HTTP_PROXY", "http://envproxy:1"}}, "https://example.com/", "direct", 0},
      {"only HTTP_PROXY: http uses it", {{"http_proxy", "envproxy:1"}}, "http://example.com/", "http://envproxy:1", 0},
      {"only NO_PROXY: listed host direct", {{"NO_PROXY", ".internal"}}, "https://a.internal/", "direct", 0},
      {"only NO_PROXY: others follow the source", {{"NO_PROXY", ".internal"}}, "https://example.com/",
       "http://proxy.example:3128", 1},
      {"system", {}, "https://example.com/x?y", "http://proxy.example:3128", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.env = c.env;
    auto r = f.Make();
    EXPECT_EQ(Choice(*r, c.url), c.want) << c.name;
    EXPECT_EQ(f.source->lookups.load(), c.lookups) << c.name;
  }
  const std::map<std::string, std::string> modes[] = {
      {}, {{"HTTPS_PROXY", "http://envproxy:1"}, {"HTTP_PROXY", "http://envproxy:1"}}, {{"NO_PROXY", "x"}}};
  for (const auto& env : modes) {
    for (const char* url : {"https://localhost/", "https://a.localhost/", "https://localhost./", "http://127.0.0.1/",
                            "https://[::1]:8443/", "https://LOCALHOST/"}) {
      Fixture f;
      f.env = env;
      auto r = f.Make();
      EXPECT_EQ(Choice(*r, url), "direct") << url;
      EXPECT_EQ(f.source->lookups.load(), 0) << url;
    }
  }
}

TEST(Resolver, FirstUsableSchemeAndKeyIgnoresPath) {
  Fixture f;
  f.source->answer = [](const URL&) {
    return Result<std::vector<URL>>(std::vector<URL>{*ParseURL("ftp://f:1"), *ParseURL("socks5://s:1080")});
  };
  auto r = f.Make();
  EXPECT_EQ(Choice(*r, "https://Example.com/a"), "socks5://s:1080");
  EXPECT_EQ(Choice(*r, "https://example.com:443/b"), "socks5://s:1080");
  EXPECT_EQ(f.source->lookups.load(), 1);
  EXPECT_EQ(Choice(*r, "http://example.com/"), "socks5://s:1080");
  EXPECT_EQ(f.source->lookups.load(), 2);  // another scheme, another key
}

TEST(Resolver, ConcurrentRequestsShareOneLookupAndTheAnswerLastsFiveMinutes) {
  Fixture f;
  auto r = f.Make();
  f.source->gated = true;
  std::string a;
  std::string b;
  std::thread t1([&] { a = Choice(*r, "https://example.com/1"); });
  f.source->WaitForCallers(1);
  std::thread t2([&] { b = Choice(*r, "https://EXAMPLE.com:443/2"); });
  // Give the second caller time to reach the wait; whether it did or not, only one lookup may be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.source->Open();
  t1.join();
  t2.join();
  EXPECT_EQ(a, "http://proxy.example:3128");
  EXPECT_EQ(b, "http://proxy.example:3128");
  EXPECT_EQ(f.source->lookups.load(), 1);
  f.seconds += 299;
  EXPECT_EQ(Choice(*r, "https://example.com/3"), "http://proxy.example:3128");
  EXPECT_EQ(f.source->lookups.load(), 1);
  f.seconds += 1;
  EXPECT_EQ(Choice(*r, "https://example.com/3"), "http://proxy.example:3128");
  EXPECT_EQ(f.source->lookups.load(), 2);
}

TEST(Resolver, CancelledWaiterGetsItsOwnErrorWhileTheLookupGoesOn) {
  Fixture f;
  auto r = f.Make();
  f.source->gated = true;
  Result<std::optional<URL>> first = std::optional<URL>{};
  std::thread t1([&] { first = r->forURL(Context::Background(), *ParseURL("https://example.com/")); });
  f.source->WaitForCallers(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::optional<URL>> second = std::optional<URL>{};
  std::thread t2([&, c = ctx] { second = r->forURL(c, *ParseURL("https://example.com/")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cancel();
  t2.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsCancelled(second.error()));
  f.source->Open();
  t1.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->String(), "http://proxy.example:3128");
  EXPECT_EQ(f.source->lookups.load(), 1);
}

TEST(Resolver, FailuresAreLoggedOnceAndRecoveryOnce) {
  LogCapture log;
  Fixture f;
  std::atomic<int> mode{0};
  f.source->answer = [&](const URL&) -> Result<std::vector<URL>> {
    if (mode == 0) return Fail(unavailableError(Error("settings unreadable")));
    if (mode == 1) return Fail(pendingError(Error("automatic proxy detection is still running")));
    if (mode == 2) return Fail(Error("proxy script: bad"));
    return std::vector<URL>{*ParseURL("http://p:1")};
  };
  auto r = f.Make();
  EXPECT_EQ(Choice(*r, "https://a.example/"), "direct");
  EXPECT_EQ(Choice(*r, "https://b.example/"), "direct");  // the source is silenced for 30 s
  EXPECT_EQ(f.source->lookups.load(), 1);
  EXPECT_EQ(log.Count("netproxy: system proxy lookup failed, connecting directly for 30s: settings unreadable"), 1);
  f.seconds += 30;
  mode = 1;  // still running: direct, nothing cached, nothing logged
  EXPECT_EQ(Choice(*r, "https://a.example/"), "direct");
  EXPECT_EQ(Choice(*r, "https://a.example/"), "direct");
  EXPECT_EQ(f.source->lookups.load(), 3);
  EXPECT_EQ(log.Size(), 1u);
  mode = 2;  // a script error: the key is direct for 30 s
  EXPECT_EQ(Choice(*r, "https://a.example/"), "direct");
  EXPECT_EQ(Choice(*r, "https://a.example/"), "direct");
  EXPECT_EQ(f.source->lookups.load(), 4);
  EXPECT_EQ(log.Count("netproxy: system proxy lookup failed, connecting directly for 30s: proxy script: bad"), 1);
  mode = 3;
  EXPECT_EQ(Choice(*r, "https://b.example/"), "http://p:1");
  EXPECT_EQ(Choice(*r, "https://c.example/"), "http://p:1");
  EXPECT_EQ(log.Count("netproxy: system proxy lookup works again"), 1);
  EXPECT_EQ(log.Size(), 3u);
}

TEST(Resolver, ForgetDropsAnswersOfRunningLookups) {
  Fixture f;
  auto r = f.Make();
  f.source->gated = true;
  std::thread t([&] { (void)Choice(*r, "https://example.com/"); });
  f.source->WaitForCallers(1);
  r->forget();
  f.source->Open();
  t.join();
  EXPECT_EQ(r->cacheSizeForTest(), 0u);
  (void)Choice(*r, "https://example.com/");
  EXPECT_EQ(f.source->lookups.load(), 2);
  EXPECT_EQ(r->cacheSizeForTest(), 1u);
}

TEST(Resolver, CacheIsBounded) {
  Fixture f;
  auto r = f.Make();
  for (size_t i = 0; i < kMaxCacheEntries; ++i) (void)Choice(*r, "https://h" + std::to_string(i) + ".example/");
  EXPECT_EQ(r->cacheSizeForTest(), kMaxCacheEntries);
  (void)Choice(*r, "https://one-more.example/");
  EXPECT_EQ(r->cacheSizeForTest(), 1u);  // every entry was live: the cache was emptied
  // Expired entries go first when the cache is full again.
  for (size_t i = 1; i < kMaxCacheEntries; ++i) (void)Choice(*r, "https://g" + std::to_string(i) + ".example/");
  f.seconds += 200;
  (void)Choice(*r, "https://late.example/");  // fills the cache to the limit
  f.seconds += 150;  // the first 4095 expire
  (void)Choice(*r, "https://later.example/");
  EXPECT_EQ(r->cacheSizeForTest(), 2u);
}

TEST(Resolver, TunnelsItselfOnlyForHTTPSThroughPlainHTTPProxies) {
  Fixture f;
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.system = f.source;
  o.integrated = nullptr;
  auto r = Resolver::New(o);
  EXPECT_TRUE(r->tunnelsItself(*ParseURL("HTTPS://a/"), *ParseURL("http://p:1")));
  EXPECT_FALSE(r->tunnelsItself(*ParseURL("https://a/"), *ParseURL("http://u:pw@p:1")));
  EXPECT_FALSE(r->tunnelsItself(*ParseURL("http://a/"), *ParseURL("http://p:1")));
  EXPECT_FALSE(r->tunnelsItself(*ParseURL("https://a/"), *ParseURL("socks5://p:1")));
  auto off = f.Make();  // sign-in switched off
  EXPECT_FALSE(off->tunnelsItself(*ParseURL("https://a/"), *ParseURL("http://p:1")));
}

bool PublicOnly(const IPAddr& ip) {
  if (ip.IsLoopback()) return false;
  if (ip.v4) return !(ip.b[0] == 10 || (ip.b[0] == 192 && ip.b[1] == 168) || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16));
  return true;
}

TEST(Resolver, CheckProxiedTarget) {
  Fixture f;
  f.lookupHost = [](const Context&, const std::string& host) -> Result<std::vector<IPAddr>> {
    if (host == "intranet.example") return std::vector<IPAddr>{*ParseIP("93.184.216.34"), *ParseIP("10.0.0.5")};
    if (host == "public.example") return std::vector<IPAddr>{*ParseIP("93.184.216.34")};
    return Failf("lookup %s: no such host", host);
  };
  auto r = f.Make();
  struct Case {
    const char* host;
    bool refused;
  } cases[] = {{"intranet.example", true}, {"public.example", false}, {"unknown.example", false},
               {"localhost", true},        {"[::1]", true},             {"10.1.1.1", true},
               {"[::ffff:10.1.1.1]", true}, {"8.8.8.8", false}};
  for (const auto& c : cases) {
    auto s = r->CheckProxiedTarget(Context::Background(), c.host, PublicOnly);
    EXPECT_EQ(!s.has_value(), c.refused) << c.host;
    if (!s) {
      EXPECT_EQ(s.error().Message(), "this site resolves to a private or local network address");
    }
  }
}

TEST(GuardedTransport, ProxiedRequests) {
  // The proxy answers every request itself and records the request line it got.
  std::mutex mu;
  std::vector<std::string> seen;
  testserver::Server proxy([&](int fd) {
    std::string head = testserver::ReadHead(fd);
    {
      std::lock_guard l(mu);
      seen.push_back(head.substr(0, head.find("\r\n")));
    }
    testserver::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Fixture f;
  f.lookupHost = [](const Context&, const std::string& host) -> Result<std::vector<IPAddr>> {
    if (host == "private.example") return std::vector<IPAddr>{*ParseIP("192.168.1.20")};
    return Failf("lookup %s: no such host", host);
  };
  const std::string proxyURL = "http://" + proxy.hostPort();
  f.source->answer = [&](const URL&) { return Result<std::vector<URL>>(std::vector<URL>{*ParseURL(proxyURL)}); };
  auto r = f.Make();
  auto t = GuardedTransport({}, nullptr, PublicOnly, r);

  httpclient::Request refused;
  refused.url = "http://private.example/x";
  auto resp = t->RoundTrip(Context::Background(), std::move(refused));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "this site resolves to a private or local network address");

  httpclient::Request unresolved;
  unresolved.url = "http://only-the-proxy-knows.example/y";
  resp = t->RoundTrip(Context::Background(), std::move(unresolved));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->code, 200);
  auto body = httpclient::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "ok");
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET http://only-the-proxy-knows.example/y HTTP/1.1");
}

TEST(GuardedTransport, DirectConnectionsCheckEachAddressAsTheSocketOpens) {
  testserver::Server server([](int fd) {
    (void)testserver::ReadHead(fd);
    testserver::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Fixture f;
  f.source->answer = [](const URL&) { return Result<std::vector<URL>>(std::vector<URL>{}); };
  auto r = f.Make();
  // A loopback target goes direct; its address is refused as the socket opens, before any connect.
  httpclient::CurlTransportOptions base;
  auto t = GuardedTransport(base, nullptr, PublicOnly, r);
  httpclient::Request direct;
  direct.url = "http://" + server.hostPort() + "/";
  auto resp = t->RoundTrip(Context::Background(), std::move(direct));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "this site resolves to a private or local network address");
  EXPECT_EQ(server.accepted(), 0);
  auto open = GuardedTransport(base, nullptr, [](const IPAddr&) { return true; }, r);
  httpclient::Request allowed;
  allowed.url = "http://" + server.hostPort() + "/";
  resp = open->RoundTrip(Context::Background(), std::move(allowed));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->code, 200);
}

}  // namespace
}  // namespace quillomar::netproxy
