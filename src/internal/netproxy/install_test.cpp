// Install wires the process's default HTTP transport to the process-wide resolver. This test owns the process's
// proxy environment: nothing else in this program uses Default() or the default transport.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "internal/netproxy/resolver.h"
#include "internal/netproxy/testserver_test.h"

namespace quillomar::netproxy {
namespace {

TEST(Install, DefaultTransportAsksTheResolver) {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> heads;
  testserver::Server proxy([&](int fd) {
    const std::string head = testserver::ReadHead(fd);
    {
      std::lock_guard l(mu);
      lines.push_back(head.substr(0, head.find("\r\n")));
      heads.push_back(head);
    }
    if (head.rfind("CONNECT ", 0) == 0) {
      testserver::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      return;  // the TLS handshake then fails: only the tunnel's making is under test
    }
    testserver::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  });
  setenv("HTTP_PROXY", ("http://" + proxy.hostPort()).c_str(), 1);
  setenv("HTTPS_PROXY", ("http://" + proxy.hostPort()).c_str(), 1);
  Install();
  Install();  // a second call does nothing

  httpclient::Request plain;
  plain.url = "http://plain.test/x";
  auto resp = httpclient::DefaultTransport().RoundTrip(Context::Background(), std::move(plain));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto body = httpclient::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "via proxy");

  httpclient::Request secure;
  secure.url = "https://secure.test/y";
  (void)httpclient::DefaultTransport().RoundTrip(Context::Background(), std::move(secure));

  httpclient::Request local;
  local.url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/direct";
  resp = httpclient::DefaultTransport().RoundTrip(Context::Background(), std::move(local));
  ASSERT_TRUE(resp) << resp.error().Message();

  std::lock_guard l(mu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET http://plain.test/x HTTP/1.1");
  // Built by the resolver, whose CONNECT carries no header but Host (libcurl's adds Proxy-Connection).
  EXPECT_EQ(heads[1], "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n");
  EXPECT_EQ(lines[2], "GET /direct HTTP/1.1");               // loopback: direct
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
}

}  // namespace
}  // namespace quillomar::netproxy
