#include "core/UtilsLib/http-client/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace quillomar::httpclient {
namespace {

// A cpp-httplib server on a loopback port, stopped with the test.
class Loopback {
 public:
  Loopback() = default;
  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A bare TCP listener whose accepted connections a test handles by hand (resets, short bodies, silence).
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> onConn) : onConn_(std::move(onConn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) onConn_(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::function<void(int)> onConn_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string ReadRequestHead(int c) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Result<Response> Get(RoundTripper& t, const std::string& url, const Context& ctx = Context::Background()) {
  Request r;
  r.url = url;
  return t.RoundTrip(ctx, std::move(r));
}

TEST(TransportTest, ServerSentEventsArriveAsSent) {
  Loopback srv;
  std::promise<void> firstRead;
  auto firstReadDone = firstRead.get_future().share();
  srv.server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [firstReadDone](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("data: one\n\n", 11);
        return true;
      }
      // The second event is sent only after the client has read the first: a reader that waited for the whole
      // body would hang here.
      firstReadDone.wait();
      sink.write("data: two\n\n", 11);
      sink.done();
      return true;
    });
  });
  srv.Start();
  auto t = NewCurlTransport();
  auto r = Get(*t, srv.URL("/events"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(HeaderValue(r->headers, "content-type"), "text/event-stream");
  std::string got;
  char buf[256];
  while (got.size() < 11) {
    auto n = r->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: one\n\n");
  firstRead.set_value();
  auto rest = ReadAll(*r->body);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, "data: two\n\n");
}

TEST(TransportTest, StatusLinesHeadersBodiesAndNoRedirects) {
  Loopback srv;
  srv.server.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content("slow down", "text/plain");
  });
  srv.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere"); });
  srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Tag") + ":" + req.body, "text/plain");
  });
  srv.Start();
  auto t = NewCurlTransport();

  auto busy = Get(*t, srv.URL("/busy"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, 429);
  EXPECT_EQ(busy->status, "429 Too Many Requests");
  EXPECT_EQ(busy->contentLength, 9);
  EXPECT_EQ(*ReadAll(*busy->body), "slow down");

  auto moved = Get(*t, srv.URL("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->code, 302);
  EXPECT_EQ(HeaderValue(moved->headers, "Location"), "/elsewhere");
  (void)moved->body->Close();

  for (int64_t length : {int64_t{5}, int64_t{-1}}) {  // known length, then chunked
    Request req;
    req.method = "POST";
    req.url = srv.URL("/echo");
    req.headers = {{"X-Tag", "t1"}};
    req.body = StringBody("hello");
    req.contentLength = length;
    auto echo = t->RoundTrip(Context::Background(), std::move(req));
    ASSERT_TRUE(echo) << echo.error().Message();
    EXPECT_EQ(*ReadAll(*echo->body), "t1:hello") << length;
  }

  Request bad;
  bad.url = srv.URL("/echo");
  bad.headers = {{"X-Tag", "a\r\nInjected: yes"}};
  EXPECT_FALSE(t->RoundTrip(Context::Background(), std::move(bad)));
}

TEST(TransportTest, FailuresCarryTheirClass) {
  CurlTransportOptions options;
  options.headerTimeout = std::chrono::milliseconds(300);
  auto t = NewCurlTransport(options);

  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int freePort = ntohs(a.sin_port);
  ::close(probe);
  auto refused = Get(*t, "http://127.0.0.1:" + std::to_string(freePort) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ClassOf(refused.error()), FailureClass::kConnectionRefused) << refused.error().Message();

  auto unknown = Get(*t, "http://no-such-host.invalid/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ClassOf(unknown.error()), FailureClass::kNameNotFound) << unknown.error().Message();

  {
    RawServer reset([](int c) {
      ReadRequestHead(c);
      linger l{1, 0};  // close with a reset instead of a clean end
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
    auto r = Get(*t, reset.URL());
    ASSERT_FALSE(r);
    EXPECT_EQ(ClassOf(r.error()), FailureClass::kConnectionReset) << r.error().Message();
  }
  {
    RawServer shortBody([](int c) {
      ReadRequestHead(c);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
    auto r = Get(*t, shortBody.URL());
    ASSERT_TRUE(r) << r.error().Message();
    auto body = ReadAll(*r->body);
    ASSERT_FALSE(body);
    EXPECT_EQ(ClassOf(body.error()), FailureClass::kUnexpectedEOF) << body.error().Message();
  }
  {
    std::promise<void> release;
    auto released = release.get_future();
    RawServer silent([&released](int c) {
      ReadRequestHead(c);
      released.wait();
      ::close(c);
    });
    auto r = Get(*t, silent.URL());
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(ClassOf(r.error()), FailureClass::kTimeout) << r.error().Message();
  }
}

TEST(TransportTest, CancelledContextEndsTheExchange) {
  std::promise<void> release;
  auto released = release.get_future();
  RawServer silent([&released](int c) {
    ReadRequestHead(c);
    released.wait();
    ::close(c);
  });
  auto t = NewCurlTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = Get(*t, silent.URL(), ctx);
  canceller.join();
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error())) << r.error().Message();
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(TransportTest, LargeBodyStreamsWithFlatMemory) {
  constexpr size_t kTotal = size_t{200} << 20;
  Loopback srv;
  srv.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 << 10, 'z');
                               (void)offset;
                               sink.write(block.data(), std::min(length, block.size()));
                               return true;
                             });
  });
  srv.Start();
  auto t = NewCurlTransport();
  auto r = Get(*t, srv.URL("/big"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->contentLength, static_cast<int64_t>(kTotal));
  const long before = ResidentKiB();
  long peak = before;
  size_t total = 0;
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto n = r->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    total += *n;
    if ((total & ((8 << 20) - 1)) < *n) peak = std::max(peak, ResidentKiB());
  }
  EXPECT_EQ(total, kTotal);
  // The body is never gathered: the process grows by far less than the body's size.
  EXPECT_LT(peak - before, 32 * 1024);
}

}  // namespace
}  // namespace quillomar::httpclient
