#include "internal/netproxy/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/base/base64.h"
#include "internal/netproxy/challenge.h"
#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"
#include "internal/netproxy/testserver_test.h"

namespace quillomar::netproxy {
namespace {

// A sign-in provider that answers every challenge with a fixed token and records what it was asked.
class FakeAuth : public integratedAuth {
 public:
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<int> open{0};

  class Session : public authSession {
   public:
    explicit Session(FakeAuth* a) : a_(a) {}
    Result<Bytes> next(const Bytes&) override { return Bytes{'a', 'n', 's'}; }
    void close() override { --a_->open; }

   private:
    FakeAuth* a_;
  };

  Result<Started> start(const std::string& scheme, const std::string&) override {
    {
      std::lock_guard l(mu);
      started.push_back(scheme);
    }
    ++open;
    Started s;
    s.session = std::make_unique<Session>(this);
    s.first = Bytes{'t', 'o', 'k'};
    return s;
  }
  std::vector<std::string> Started_() {
    std::lock_guard l(mu);
    return started;
  }
};

struct ProxyRequest {
  int connection;
  int round;
  std::string scheme;  // of Proxy-Authorization, empty without
  std::string head;
};

// A CONNECT proxy whose answer to each request the test computes; an empty answer closes the connection.
class ScriptedProxy {
 public:
  using Answer = std::function<std::string(const ProxyRequest&)>;
  explicit ScriptedProxy(Answer answer)
      : answer_(std::move(answer)), server_([this](int fd) { Serve(fd); }) {}
  int port() const { return server_.port(); }
  std::string hostPort() const { return server_.hostPort(); }
  int connections() const { return server_.accepted(); }
  std::vector<ProxyRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    const int conn = next_++;
    for (int round = 0;; ++round) {
      std::string head = testserver::ReadHead(fd);
      if (head.empty()) return;
      ProxyRequest req{conn, round, "", head};
      std::string auth = testserver::HeaderOf(head, "Proxy-Authorization");
      req.scheme = auth.substr(0, auth.find(' '));
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      const std::string out = answer_(req);
      if (out.empty()) return;
      testserver::SendAll(fd, out);
      if (out.starts_with("HTTP/1.1 200")) {
        // Echo whatever the client sends through the tunnel.
        char buf[4096];
        while (true) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          testserver::SendAll(fd, std::string(buf, static_cast<size_t>(n)));
        }
      }
      if (out.find("Connection: close") != std::string::npos) return;
    }
  }
  Answer answer_;
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::vector<ProxyRequest> requests_;
  testserver::Server server_;  // last: stops before the members it uses go away
};

const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";
const std::string k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

std::shared_ptr<Resolver> MakeResolver(std::shared_ptr<integratedAuth> auth) {
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.environmentOnly = true;
  o.integrated = std::move(auth);
  return Resolver::New(o);
}

DialFunc Plain() {
  return [](const Context& ctx, const std::string& hp) { return DialTCP(ctx, hp, std::chrono::seconds(5)); };
}

Result<std::unique_ptr<Conn>> Tunnel(Resolver& r, const std::string& proxy, const std::string& target = "t.example:443") {
  return r.connectTunnel(Context::Background(), Plain(), *ParseURL(proxy), target);
}

std::string ProxyName(const ScriptedProxy& p) { return "127.0.0.1:" + std::to_string(p.port()); }

TEST(Challenges, Splitting) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"Basic realm=\"a, b\", NTLM", {"Basic realm=\"a, b\"", "NTLM"}},
      {"Digest realm=\"x\", qop=\"auth\", nonce=\"1\", Negotiate abc=", {"Digest realm=\"x\", qop=\"auth\", nonce=\"1\"", "Negotiate abc="}},
      {"Negotiate", {"Negotiate"}},
      {" , ,", {}},
      {"Basic realm=\"unterminated, NTLM", {"Basic realm=\"unterminated, NTLM"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitChallenges(c.value), c.want) << c.value;
  EXPECT_EQ(OfferedSchemes({"negotiate x", "NTLM, Negotiate", "Basic realm=\"r\""}),
            (std::vector<std::string>{"negotiate", "NTLM", "Basic"}));
  EXPECT_EQ(ChallengeToken({"NTLM dG9r"}, "ntlm"), (Bytes{'t', 'o', 'k'}));
  EXPECT_EQ(ChallengeToken({"NTLM !!notbase64"}, "NTLM"), Bytes{});
  EXPECT_EQ(ChallengeToken({"NTLM"}, "NTLM"), Bytes{});
  EXPECT_FALSE(ChallengeToken({"Basic realm=x"}, "NTLM"));
}

TEST(Tunnel, RefusedWindowsSignInNamesTheLastSchemeAndTheOffers) {
  ScriptedProxy proxy([](const ProxyRequest&) {
    return k407 + "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  });
  auto auth = std::make_shared<FakeAuth>();
  auto r = MakeResolver(auth);
  auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "proxy " + ProxyName(proxy) +
                                       ": 407 Proxy Authentication Required: the proxy refused the Windows sign-in "
                                       "(NTLM): account not accepted (proxy offers: Negotiate, NTLM)");
  auto* detail = As<ProxyAuthError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Offered, (std::vector<std::string>{"Negotiate", "NTLM"}));
  EXPECT_EQ(auth->Started_(), (std::vector<std::string>{"Negotiate", "NTLM"}));
  EXPECT_EQ(proxy.connections(), 3);
  EXPECT_EQ(auth->open.load(), 0);  // every session released
}

TEST(Tunnel, PlatformProviderRefusesNTLM) {
  ScriptedProxy proxy([](const ProxyRequest&) {
    return k407 + "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  });
  auto r = MakeResolver(NewPlatformAuth());
  auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "proxy " + ProxyName(proxy) +
                                       ": 407 Proxy Authentication Required: the proxy refused the Windows sign-in "
                                       "(NTLM): starting NTLM sign-in: unsupported sign-in scheme \"NTLM\" (proxy "
                                       "offers: NTLM)");
}

TEST(Tunnel, OffersWithoutAWindowsScheme) {
  struct Case {
    const char* challenges;
    const char* offers;
  } cases[] = {
      {"Proxy-Authenticate: Basic realm=\"a, b\"\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n",
       "Basic, Digest"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    const std::string ch = c.challenges;
    ScriptedProxy proxy([&](const ProxyRequest&) { return k407 + ch + "Content-Length: 0\r\n\r\n"; });
    auto auth = std::make_shared<FakeAuth>();
    auto r = MakeResolver(auth);
    auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "proxy " + ProxyName(proxy) +
                                         ": 407 Proxy Authentication Required: no sign-in Quillomar can give (proxy "
                                         "offers: " + c.offers + ")");
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(auth->Started_().empty());
  }
}

TEST(Tunnel, ProxyThatKeepsAskingIsLeftAfterFourRequests) {
  ScriptedProxy proxy([](const ProxyRequest& req) {
    const std::string fresh = Base64Encode("round" + std::to_string(req.round));
    return k407 + "Proxy-Authenticate: Negotiate " + (req.scheme.empty() ? "" : fresh) + "\r\nContent-Length: 0\r\n\r\n";
  });
  auto r = MakeResolver(std::make_shared<FakeAuth>());
  auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("the proxy refused the Windows sign-in (Negotiate): the proxy kept asking for "
                                       "sign-in (proxy offers: Negotiate)"),
            std::string::npos)
      << got.error().Message();
  int onSecond = 0;
  for (const auto& q : proxy.requests()) onSecond += q.connection == 1;
  EXPECT_EQ(onSecond, 4);
}

TEST(Tunnel, ClosedConnectionDuringSignInMovesOnAndRememberedSchemeGoesFirst) {
  std::atomic<int> phase{0};
  ScriptedProxy proxy([&](const ProxyRequest& req) -> std::string {
    const std::string offer = "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n";
    if (req.scheme.empty()) return k407 + offer + "Content-Length: 0\r\n\r\n";
    if (phase == 0) {
      // Negotiate refused outright; NTLM accepted after one round.
      if (req.scheme == "Negotiate") return k407 + offer + "Content-Length: 0\r\n\r\n";
      if (req.round == 0) return k407 + "Proxy-Authenticate: NTLM Y2hhbA==\r\nContent-Length: 0\r\n\r\n";
      return k200;
    }
    // Later: NTLM's first round closes the connection; Negotiate is accepted.
    if (req.scheme == "NTLM") {
      return k407 + "Proxy-Authenticate: NTLM Y2hhbA==\r\nProxy-Authenticate: Negotiate\r\nConnection: close\r\n" +
             "Content-Length: 0\r\n\r\n";
    }
    return k200;
  });
  auto auth = std::make_shared<FakeAuth>();
  auto r = MakeResolver(auth);
  const std::string p = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto first = Tunnel(*r, p);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(r->rememberedScheme(ProxyName(proxy)), "NTLM");
  (*first)->Close();
  phase = 1;
  auth->started.clear();
  const size_t before = proxy.requests().size();
  auto second = Tunnel(*r, p);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(auth->Started_(), (std::vector<std::string>{"NTLM", "Negotiate"}));
  EXPECT_EQ(proxy.requests()[before].scheme, "NTLM");  // no attempt without sign-in first
  EXPECT_EQ(r->rememberedScheme(ProxyName(proxy)), "Negotiate");
}

TEST(Tunnel, BodiesOf407Answers) {
  struct Case {
    const char* name;
    std::string body;
    bool continues;
  } cases[] = {
      {"declared 70000 bytes", "Content-Length: 70000\r\n\r\n" + std::string(70000, 'x'), false},
      {"declared 65536 bytes", "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), true},
      {"undeclared 60000 bytes", "Transfer-Encoding: chunked\r\n\r\nEA60\r\n" + std::string(60000, 'x') + "\r\n0\r\n\r\n", true},
      {"undeclared 70000 bytes", "Transfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(32768, 'x') + "\r\n8000\r\n" +
                                     std::string(32768, 'x') + "\r\n1194\r\n" + std::string(4500, 'x') + "\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const std::string body = c.body;
    ScriptedProxy proxy([&](const ProxyRequest& req) -> std::string {
      if (req.scheme.empty()) return k407 + "Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n";
      if (req.round == 0) return k407 + "Proxy-Authenticate: Negotiate Y2hhbA==\r\n" + body;
      return k200;
    });
    auto r = MakeResolver(std::make_shared<FakeAuth>());
    auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(got.has_value(), c.continues) << c.name;
    if (!got) {
      EXPECT_NE(got.error().Message().find("the proxy closed the connection during sign-in"), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST(Tunnel, DataRightAfterTheAnswerIsTheFirstRead) {
  ScriptedProxy proxy([](const ProxyRequest&) { return k200 + "early bytes"; });
  auto r = MakeResolver(std::make_shared<FakeAuth>());
  auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(got) << got.error().Message();
  char buf[64];
  auto n = (*got)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "early bytes");
  ASSERT_TRUE((*got)->WriteAll("echo"));
  n = (*got)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "echo");

  // Handed to a transport as one descriptor, the early bytes still come first.
  auto again = Tunnel(*r, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(again);
  auto fd = TunnelDescriptor(std::move(*again));
  ASSERT_TRUE(fd);
  std::string seen;
  while (seen.size() < 11) {
    const ssize_t k = recv(*fd, buf, sizeof buf, 0);
    ASSERT_GT(k, 0);
    seen.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(seen, "early bytes");
  ASSERT_EQ(send(*fd, "ping", 4, MSG_NOSIGNAL), 4);
  seen.clear();
  while (seen.size() < 4) {
    const ssize_t k = recv(*fd, buf, sizeof buf, 0);
    ASSERT_GT(k, 0);
    seen.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(seen, "ping");
  close(*fd);
}

TEST(Tunnel, UserInformationSendsBasic) {
  ScriptedProxy proxy([](const ProxyRequest& req) -> std::string {
    if (testserver::HeaderOf(req.head, "Proxy-Authorization") == "Basic " + Base64Encode("u:p w")) return k200;
    return k407 + "Proxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  });
  auto auth = std::make_shared<FakeAuth>();
  auto r = MakeResolver(auth);
  auto ok = Tunnel(*r, "http://u:p%20w@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(ok) << ok.error().Message();
  auto bad = Tunnel(*r, "http://u:wrong@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "proxy " + ProxyName(proxy) +
                                       ": 407 Proxy Authentication Required: the proxy refused the user name and "
                                       "password (proxy offers: Basic)");
  EXPECT_TRUE(auth->Started_().empty());
  EXPECT_EQ(proxy.requests().front().head.substr(0, proxy.requests().front().head.find("\r\n")),
            "CONNECT t.example:443 HTTP/1.1");
}

TEST(Tunnel, OtherFailures) {
  ScriptedProxy forbidden([](const ProxyRequest&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); });
  auto r = MakeResolver(std::make_shared<FakeAuth>());
  auto got = Tunnel(*r, "http://127.0.0.1:" + std::to_string(forbidden.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "proxy " + ProxyName(forbidden) + ": CONNECT t.example:443: 403 Forbidden");

  ScriptedProxy hangs([](const ProxyRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::string();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  got = r->connectTunnel(ctx, Plain(), *ParseURL("http://127.0.0.1:" + std::to_string(hangs.port())), "t.example:443");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsDeadlineExceeded(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("proxy " + ProxyName(hangs) + ": CONNECT t.example:443: ", 0), 0u);

  // Nothing listens: the dial failure is named.
  const int port = hangs.port();
  got = r->connectTunnel(Context::Background(), [](const Context&, const std::string&) -> Result<int> {
    return Fail(Error("connection refused"));
  }, *ParseURL("http://127.0.0.1:" + std::to_string(port)), "t.example:443");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "proxyconnect tcp: connection refused");
}

// A SOCKS5 server that wants user "u" with password "pw", expects a CONNECT to echo.example:443 and then echoes.
void ServeSocks(int fd) {
  auto readN = [&](size_t n) {
    std::string s(n, '\0');
    size_t off = 0;
    while (off < n) {
      const ssize_t r = recv(fd, s.data() + off, n - off, 0);
      if (r <= 0) return std::string();
      off += static_cast<size_t>(r);
    }
    return s;
  };
  std::string g = readN(2);
  if (g.size() != 2) return;
  std::string methods = readN(static_cast<unsigned char>(g[1]));
  if (methods.find('\x02') == std::string::npos) {
    testserver::SendAll(fd, std::string("\x05\xff", 2));
    return;
  }
  testserver::SendAll(fd, std::string("\x05\x02", 2));
  std::string v = readN(2);
  std::string user = readN(static_cast<unsigned char>(v[1]));
  std::string plen = readN(1);
  std::string pass = readN(static_cast<unsigned char>(plen[0]));
  if (user != "u" || pass != "pw") {
    testserver::SendAll(fd, std::string("\x01\x01", 2));
    return;
  }
  testserver::SendAll(fd, std::string("\x01\x00", 2));
  std::string head = readN(4);
  if (head.size() != 4 || head[3] != '\x03') return;
  std::string len = readN(1);
  std::string host = readN(static_cast<unsigned char>(len[0]));
  std::string port = readN(2);
  const bool ok = host == "echo.example" && port == std::string("\x01\xbb", 2);
  testserver::SendAll(fd, std::string(ok ? "\x05\x00\x00\x03\x04host\x00\x00" : "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
                                      ok ? 11 : 10));
  if (!ok) return;
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) testserver::SendAll(fd, std::string(buf, static_cast<size_t>(n)));
}

class FixedSource : public Source {
 public:
  explicit FixedSource(std::string p) : p_(std::move(p)) {}
  Result<std::vector<URL>> lookup(const Context&, const URL&) override { return std::vector<URL>{*ParseURL(p_)}; }

 private:
  std::string p_;
};

TEST(DialHTTPS, ThroughSOCKS5WithUserAndPassword) {
  testserver::Server socks(ServeSocks);
  auto make = [&](const std::string& userinfo) {
    Options o;
    o.getenv = [](std::string_view) { return std::string(); };
    o.system = std::make_shared<FixedSource>("socks5h://" + userinfo + "@" + socks.hostPort());
    o.noIntegrated = true;
    return Resolver::New(o);
  };
  auto conn = make("u:pw")->DialHTTPS(Context::Background(), "tcp", "echo.example:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->WriteAll("hello"));
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");

  auto refused = make("u:nope")->DialHTTPS(Context::Background(), "tcp", "echo.example:443");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("username/password authentication failed"), std::string::npos)
      << refused.error().Message();
  auto unreachable = make("u:pw")->DialHTTPS(Context::Background(), "tcp", "other.example:443");
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().Message().find("connection refused"), std::string::npos)
      << unreachable.error().Message();
}

TEST(DialHTTPS, ThroughAnHTTPProxyAndDirect) {
  ScriptedProxy proxy([](const ProxyRequest&) { return k200; });
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.system = std::make_shared<FixedSource>("http://" + proxy.hostPort());
  o.integrated = std::make_shared<FakeAuth>();
  auto r = Resolver::New(o);
  auto conn = r->DialHTTPS(Context::Background(), "tcp", "far.example:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(proxy.requests().at(0).head.substr(0, 35), "CONNECT far.example:443 HTTP/1.1\r\nH");
  // Loopback targets are never proxied.
  auto direct = r->DialHTTPS(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(direct) << direct.error().Message();
  for (int i = 0; i < 200 && proxy.connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace quillomar::netproxy
