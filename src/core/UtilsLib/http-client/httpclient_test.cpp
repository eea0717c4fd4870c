#include "core/UtilsLib/http-client/httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillomar::httpclient {
namespace httpclient_test {

struct EchoRequest {
  std::string prompt;
  int64_t n = 0;
};

void ToJSON(json::Writer& w, const EchoRequest& r) {
  w.BeginObject();
  w.Field("prompt", r.prompt);
  w.Field("n", r.n);
  w.EndObject();
}

struct EchoAnswer {
  std::string method;
  std::string body;
  std::string contentType;
};

Status FromJSON(const json::Value& v, EchoAnswer& a, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("method", &a.method)
      .Field("body", &a.body)
      .Field("contentType", &a.contentType)
      .Finish();
}

// A loopback server on 127.0.0.1 with the answers the tests need.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      json::Value answer = json::Value::Object();
      answer.Add("method", json::Value::String(req.method));
      answer.Add("body", json::Value::String(req.body));
      answer.Add("contentType", json::Value::String(req.get_header_value("Content-Type")));
      answer.Add("expect", json::Value::String(req.get_header_value("Expect")));
      answer.Add("undeclared", json::Value::Int(1));  // ignored by the reader
      res.set_content(*json::Write(answer, json::kCompact), "application/json");
    });
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"method\":\"" + req.method + "\",\"body\":" + json::Write(json::Value::String(req.body), json::kCompact).value() + "}",
                      "application/json");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no route for /missing?token=abc123&b=2 (see token = xyz)", "text/plain");
    });
    server_.Post("/notjson", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("not json", "text/plain");
    });
    server_.Post("/big-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(3 << 20, 'e'), "text/plain");
    });
    server_.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
      // One byte more than a success body may hold, streamed.
      res.set_content_provider(kMaxResponseBodyBytes + 1, "application/json",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(1 << 16, ' ');
                                 (void)offset;
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    server_.Post("/stream", [](const httplib::Request& req, httplib::Response& res) {
      const std::string kind = req.get_param_value("kind");
      std::string text;
      if (kind == "lf") text = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}";
      if (kind == "crlf") text = "one\r\ntwo\r\n\r\nfour\r\n";
      if (kind == "cr-at-end") text = "one\ntwo\r";
      if (kind == "trailing") text = "one\n\n";
      res.set_chunked_content_provider("application/x-ndjson", [text](size_t, httplib::DataSink& sink) {
        // Byte by byte, so lines cross the reads.
        for (char c : text) sink.write(&c, 1);
        sink.done();
        return true;
      });
    });
    server_.Post("/long-line", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kMaxStreamLineBytes + 10, "application/x-ndjson",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(1 << 16, 'a');
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    server_.Post("/block", [this](const httplib::Request&, httplib::Response& res) {
      // Answers only when the test lets it (or after ten seconds, so that a failing test cannot hang).
      for (int i = 0; i < 1000 && !release_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only stops a running server: wait until it runs, or TearDown could miss it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = NewGenericHttpClient("127.0.0.1", port_);
  }

  void TearDown() override {
    release_ = true;
    server_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> release_{false};
  GenericHttpClient client_;
};

TEST(HttpClientSetupTest, NewClientAndItsChecks) {
  EXPECT_EQ(NewGenericHttpClient("  localhost ", 11434).host, "http://localhost");
  EXPECT_EQ(NewGenericHttpClient("https://models.example", 443).host, "https://models.example");
  EXPECT_EQ(NewGenericHttpClient("http://x", 0).port, 0);
  EXPECT_EQ(NewGenericHttpClient(" \t", 1).host, "");
  // Letter case matters: this one gets a second scheme in front.
  EXPECT_EQ(NewGenericHttpClient("HTTP://x", 1).host, "http://HTTP://x");

  const Context ctx = Context::Background();
  const EchoRequest req{"hi", 1};
  auto blank = Do<EchoAnswer>(ctx, NewGenericHttpClient("  ", 80), req, "POST", "/echo");
  EXPECT_EQ(blank.error().Message(), "host is empty");
  auto noPort = Do<EchoAnswer>(ctx, NewGenericHttpClient("127.0.0.1", 0), req, "POST", "/echo");
  EXPECT_EQ(noPort.error().Message(), "port is invalid");
  Status streamBlank = DoStream(ctx, GenericHttpClient{}, req, "POST", "/", [](std::string_view) { return Ok(); });
  EXPECT_EQ(streamBlank.error().Message(), "host is empty");
  EXPECT_EQ(DoRaw(ctx, GenericHttpClient{"http://x", -1}, "{}", "POST", "/").error().Message(), "port is invalid");
}

TEST(HttpClientSetupTest, RedactingAddresses) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:1/p?key=s3cret&b=1", "http://h:1/p?b=1&key=%5BREDACTED%5D"},
      {"http://h:1/p?z=1&a=2&a=1", "http://h:1/p?a=2&a=1&z=1"},  // rewritten even when nothing is secret
      {"http://h:1/p?token=a&token=b", "http://h:1/p?token=%5BREDACTED%5D"},
      {"http://h:1/p?Token=a&api-token=b", "http://h:1/p?Token=a&api-token=%5BREDACTED%5D"},
      {"http://h:1/p?q=a+b%21&password", "http://h:1/p?password=%5BREDACTED%5D&q=a+b%21"},
      {"http://h:1/p?a=%zz&b=1;c=2&c=3", "http://h:1/p?c=3"},  // malformed pairs are dropped
      {"http://h:1/p?secret=x#frag", "http://h:1/p?secret=%5BREDACTED%5D#frag"},
      {"http://h:1/p", "http://h:1/p"},
      {"http://h:1/p?", "http://h:1/p?"},
      {"http://h:1/p?&", "http://h:1/p"},
      {"http://h:1/a b?x=~y z", "http://h:1/a b?x=~y+z"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(HttpClientSetupTest, RedactingBodyText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"GET /x?access_token=abc&b=1 failed", "GET /x?access_token=[REDACTED]&b=1 failed"},
      {"see token = xyz and token=xyz", "see token = xyz and token=xyz"},  // not after "?" or "&"
      {"&key=v1 ?key=v2\"tail", "&key=[REDACTED] ?key=[REDACTED]\"tail"},
      {"?api_key=a'b", "?api_key=[REDACTED]'b"},
      {"?key=&b=1", "?key=&b=1"},                                            // no value, nothing to hide
      {"?KEY=abc", "?KEY=abc"},                                              // letter case counts
      {"?refresh_token=r1\t&secret=s\n", "?refresh_token=[REDACTED]\t&secret=[REDACTED]\n"},
      {"?authorization=Bearer%20x", "?authorization=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBodyText(c.in), c.want) << c.in;
}

TEST_F(HttpClientTest, DoSendsJsonAndDecodesTheAnswer) {
  const Context ctx = Context::Background();
  auto answer = Do<EchoAnswer>(ctx, client_, EchoRequest{"<hi>", 7}, "POST", "/echo");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->method, "POST");
  EXPECT_EQ(answer->body, "{\"prompt\":\"\\u003chi\\u003e\",\"n\":7}");
  EXPECT_EQ(answer->contentType, "application/json");

  // A large body goes without an "Expect: 100-continue" round trip.
  auto raw = DoRaw(ctx, client_, "\"" + std::string(100000, 'x') + "\"", "POST", "/echo");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_NE(raw->find("\"expect\":\"\""), std::string::npos);

  auto empty = DoRaw(ctx, client_, "", "POST", "/echo");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_NE(empty->find("\"body\":\"\""), std::string::npos) << *empty;

  auto put = Do<EchoAnswer>(ctx, client_, EchoRequest{"p", 1}, "PUT", "/echo");
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_EQ(put->method, "PUT");

  auto notJson = Do<EchoAnswer>(ctx, client_, EchoRequest{}, "POST", "/notjson");
  EXPECT_FALSE(notJson.has_value());
  EXPECT_EQ(DoRaw(ctx, client_, "{}", "GE T", "/echo").error().Message(), "invalid method \"GE T\"");
}

TEST_F(HttpClientTest, StatusErrorsCarryRedactedAddressAndBody) {
  const Context ctx = Context::Background();
  auto r = Do<EchoAnswer>(ctx, client_, EchoRequest{}, "GET", "/missing?key=s3cret&b=x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "http GET " + Base() +
                                     "/missing?b=x&key=%5BREDACTED%5D returned 404: no route for "
                                     "/missing?token=[REDACTED]&b=2 (see token = xyz)");

  // Only the first MiB of an error body is read.
  auto big = DoRaw(ctx, client_, "{}", "POST", "/big-error");
  ASSERT_FALSE(big.has_value());
  const std::string prefix = "http POST " + Base() + "/big-error returned 500: ";
  EXPECT_EQ(big.error().Message(), prefix + std::string(kMaxErrorBodyBytes, 'e'));
}

TEST_F(HttpClientTest, SuccessBodyIsBounded) {
  auto r = DoRaw(Context::Background(), client_, "{}", "POST", "/huge");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrResponseTooLarge()));
  EXPECT_EQ(r.error().Message(), "http POST " + Base() + "/huge: http response body exceeds allowed size limit");
}

TEST_F(HttpClientTest, StreamedLines) {
  const Context ctx = Context::Background();
  struct Case {
    const char* kind;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"lf", {"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}},  // the last line has no line feed
      {"crlf", {"one", "two", "", "four"}},
      {"cr-at-end", {"one", "two"}},
      {"trailing", {"one", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    Status st = DoStream(ctx, client_, EchoRequest{}, "POST", std::string("/stream?kind=") + c.kind,
                         [&got](std::string_view line) {
                           got.emplace_back(line);
                           return Ok();
                         });
    ASSERT_TRUE(st.has_value()) << c.kind << ": " << st.error().Message();
    EXPECT_EQ(got, c.lines) << c.kind;
  }
}

TEST_F(HttpClientTest, StreamStopsOnLineFunctionErrorAndCancellation) {
  const Error stop = NewSentinel("stop here");
  int calls = 0;
  Status st = DoStream(Context::Background(), client_, EchoRequest{}, "POST", "/stream?kind=lf",
                       [&](std::string_view) -> Status {
                         ++calls;
                         if (calls == 2) return Fail(stop);
                         return Ok();
                       });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(stop));  // returned as it is
  EXPECT_EQ(calls, 2);

  auto [ctx, cancel] = WithCancel(Context::Background());
  calls = 0;
  st = DoStream(ctx, client_, EchoRequest{}, "POST", "/stream?kind=lf", [&, c = cancel](std::string_view) {
    ++calls;
    c();  // cancelled between the first and the second line
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsCancelled(st.error()));
  EXPECT_EQ(calls, 1);

  auto longLine = DoStreamRaw(Context::Background(), client_, "{}", "POST", "/long-line",
                              [](std::string_view) { return Ok(); });
  ASSERT_FALSE(longLine.has_value());
  EXPECT_TRUE(Is(longLine.error(), ErrLineTooLong()));
}

TEST_F(HttpClientTest, ContextEndsAWaitingRequest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = DoRaw(ctx, client_, "{}", "POST", "/block");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCancelled(r.error())) << r.error().Message();

  auto [timed, stopTimer] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto late = DoRaw(timed, client_, "{}", "POST", "/block");
  stopTimer();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(late.error())) << late.error().Message();

  // An already cancelled context sends nothing.
  auto [done, cancelNow] = WithCancel(Context::Background());
  cancelNow();
  auto none = DoRaw(done, client_, "{}", "POST", "/echo");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsCancelled(none.error()));
}

TEST_F(HttpClientTest, TransportFailuresNameTheRequest) {
  // A port with nothing listening: bind one, read its number, close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  auto r = DoRaw(Context::Background(), NewGenericHttpClient("127.0.0.1", port), "{}", "POST", "/x?token=t");
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "Post \"http://127.0.0.1:" + std::to_string(port) + "/x?token=%5BREDACTED%5D\": ";
  EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_FALSE(IsContextDone(r.error()));
}

}  // namespace httpclient_test
}  // namespace quillomar::httpclient
