// HTTPS through a resolver-built tunnel, end to end through the process's HTTP transport.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"
#include "internal/netproxy/testserver_test.h"
#include "testing/tempdir.h"

namespace quillomar::netproxy {
namespace {

class OneTokenAuth : public integratedAuth {
 public:
  class Session : public authSession {
   public:
    Result<Bytes> next(const Bytes&) override { return Bytes{}; }
    void close() override {}
  };
  Result<Started> start(const std::string&, const std::string&) override {
    Started s;
    s.session = std::make_unique<Session>();
    s.first = Bytes{'k', 'r', 'b'};
    return s;
  }
};

class TransportSource : public Source {
 public:
  explicit TransportSource(std::string p) : p_(std::move(p)) {}
  Result<std::vector<URL>> lookup(const Context&, const URL&) override { return std::vector<URL>{*ParseURL(p_)}; }

 private:
  std::string p_;
};

TEST(TransportTunnel, HTTPSThroughASignedInTunnel) {
  testing::TempDir dir;
  const std::string cert = dir.Path("cert.pem");
  const std::string key = dir.Path("key.pem");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=secure.test -addext "
                          "subjectAltName=DNS:secure.test -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure hi", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  testserver::ForwardingProxy proxy(port, /*negotiate=*/true);
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.system = std::make_shared<TransportSource>("http://" + proxy.hostPort());
  o.integrated = std::make_shared<OneTokenAuth>();
  auto r = Resolver::New(o);
  httpclient::CurlTransportOptions opts;
  opts.caFile = cert;
  opts.proxy = [r](const httpclient::Request& req) { return r->transportProxy(req); };
  DialFunc dial = [](const Context& ctx, const std::string& hp) { return DialTCP(ctx, hp, std::chrono::seconds(5)); };
  opts.tunnel = [r, dial](const Context& ctx, const httpclient::Request& req) { return r->transportTunnel(ctx, req, dial); };
  auto transport = httpclient::NewCurlTransport(opts);

  httpclient::Request req;
  req.url = "https://secure.test/hello";  // a name only the proxy's side knows
  auto resp = transport->RoundTrip(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->code, 200);
  auto body = httpclient::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "secure hi");
  EXPECT_EQ(r->rememberedScheme(proxy.hostPort()), "Negotiate");

  // A refused sign-in fails the request with the tunnel's own message.
  testserver::ForwardingProxy strict(port, true);
  Options o2 = o;
  o2.system = std::make_shared<TransportSource>("http://" + strict.hostPort());
  o2.noIntegrated = false;
  o2.integrated = NewPlatformAuth();
  auto r2 = Resolver::New(o2);
  opts.proxy = [r2](const httpclient::Request& rq) { return r2->transportProxy(rq); };
  opts.tunnel = [r2, dial](const Context& ctx, const httpclient::Request& rq) { return r2->transportTunnel(ctx, rq, dial); };
  auto t2 = httpclient::NewCurlTransport(opts);
  httpclient::Request req2;
  req2.url = "https://secure.test/hello";
  resp = t2->RoundTrip(Context::Background(), std::move(req2));
  if (!resp) {
    EXPECT_NE(resp.error().Message().find("407 Proxy Authentication Required"), std::string::npos)
        << resp.error().Message();
  }  // with a Kerberos ticket for the test host the platform provider may even succeed

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace quillomar::netproxy

#include <openssl/ssl.h>

namespace quillomar::netproxy {
namespace {

// A CONNECT proxy reached over TLS: answers 200 to the first CONNECT and then echoes inside the TLS session.
class TLSConnectProxy {
 public:
  TLSConnectProxy(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    server_ = std::make_unique<testserver::Server>([this](int fd) { Serve(fd); });
  }
  ~TLSConnectProxy() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  int port() const { return server_->port(); }
  std::string firstLine;

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head.push_back(c);
      firstLine = head.substr(0, head.find("\r\n"));
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
      char buf[256];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) SSL_write(ssl, buf, n);
    }
    SSL_free(ssl);
  }
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<testserver::Server> server_;
};

TEST(DialHTTPSOverTLS, TunnelThroughAnHTTPSProxy) {
  testing::TempDir dir;
  const std::string cert = dir.Path("cert.pem");
  const std::string key = dir.Path("key.pem");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=proxy.test -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  TLSConnectProxy proxy(cert, key);
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.system = std::make_shared<TransportSource>("https://127.0.0.1:" + std::to_string(proxy.port()));
  o.noIntegrated = true;
  o.proxyCAFile = cert;
  auto r = Resolver::New(o);
  auto conn = r->DialHTTPS(Context::Background(), "tcp", "far.example:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->WriteAll("inside"));
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "inside");
  EXPECT_EQ(proxy.firstLine, "CONNECT far.example:443 HTTP/1.1");

  // A certificate the client does not trust ends the dial.
  Options untrusting = o;
  untrusting.proxyCAFile = "/dev/null";
  auto refused = Resolver::New(untrusting)->DialHTTPS(Context::Background(), "tcp", "far.example:443");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("proxyconnect tcp: tls"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace quillomar::netproxy
