#include "core/RIREde/llm-client/common/providerexchange.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/json/json.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillomar::llmclient {
namespace {

using httpclient::Request;
using httpclient::Response;

// A body handing out its bytes a few at a time, then optionally failing; it counts reads and closes.
class ScriptedBody final : public httpclient::BodyReader {
 public:
  ScriptedBody(std::string data, size_t step, std::optional<Error> err, int* reads = nullptr, int* closes = nullptr)
      : data_(std::move(data)), step_(step), err_(std::move(err)), reads_(reads), closes_(closes) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (reads_) ++*reads_;
    if (pos_ == data_.size()) {
      if (err_) return Fail(*err_);
      return size_t{0};
    }
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override {
    if (closes_) ++*closes_;
    return Ok();
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> err_;
  int* reads_;
  int* closes_;
};

Response Answer(int code, std::string contentType, std::unique_ptr<httpclient::BodyReader> body) {
  Response r;
  r.code = code;
  r.status = std::to_string(code);
  r.headers = {{"Content-Type", contentType}, {"X-Request-Id", "r1"}};
  r.body = std::move(body);
  return r;
}

// Reads a body to its end; the error text, if any, is appended as "<error: ...>".
std::string Drain(httpclient::BodyReader& body) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto got = body.Read(buf, sizeof buf);
    if (!got) return out + "<error: " + got.error().Message() + ">";
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// Clears every QUILLOMAR_ variable before and after a test, so switches never leak between tests.
class EnvGuard {
 public:
  EnvGuard() { Clear(); }
  ~EnvGuard() { Clear(); }
  static void Clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("QUILLOMAR_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
  }
};

TEST(GatewayLateError, Cases) {
  struct Case {
    std::string bytes;
    int status;
    std::string retry;
  };
  const Case cases[] = {
      {R"({"error":{"httpStatus":429,"retryAfter":"30"}})", 429, "30"},
      {R"({"error":{"httpStatus":503,"message":"x"},"other":1})", 503, ""},
      {R"({"error":{"httpStatus":599}})", 599, ""},
      {R"({"error":{"httpStatus":600}})", 0, ""},
      {R"({"error":{"httpStatus":200}})", 0, ""},
      {R"({"error":{"httpStatus":302}})", 0, ""},
      {R"({"error":{"httpStatus":"429"}})", 0, ""},
      {R"({"error":{"httpStatus":429.5}})", 0, ""},
      {R"({"error":{"httpStatus":429,"retryAfter":30}})", 0, ""},
      {R"({"error":null})", 0, ""},
      {R"({"data":1})", 0, ""},
      {R"( {"error":{"httpStatus":429}})", 0, ""},
      {"", 0, ""},
      {"{broken", 0, ""},
  };
  for (const Case& c : cases) {
    auto late = gatewayLateError(c.bytes);
    EXPECT_EQ(late ? late->status : 0, c.status) << c.bytes;
    if (late) {
      EXPECT_EQ(late->retryAfter, c.retry) << c.bytes;
    }
  }
}

TEST(ProviderExchangeMiddleware, RewritesJSONLateError) {
  EnvGuard env;
  const std::string body = R"({"error":{"httpStatus":429,"retryAfter":"30"}})";
  NextStep next = [&](const Context&, Request) -> Result<Response> {
    return Answer(200, "application/json; charset=utf-8",
                  std::make_unique<ScriptedBody>(" \r\n\t" + body, 5, std::nullopt));
  };
  auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 429);
  EXPECT_EQ(r->status, "429 Too Many Requests");
  EXPECT_EQ(httpclient::HeaderValue(r->headers, "Retry-After"), "30");
  EXPECT_EQ(httpclient::HeaderValue(r->headers, "Content-Type"), "application/json");
  EXPECT_EQ(httpclient::HeaderValue(r->headers, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(httpclient::HeaderValue(r->headers, "X-Request-Id"), "r1");
  EXPECT_EQ(r->contentLength, static_cast<int64_t>(body.size()));
  EXPECT_EQ(Drain(*r->body), body);
}

TEST(ProviderExchangeMiddleware, JSONWithoutLateErrorIsStripped) {
  EnvGuard env;
  for (std::string body : {R"({"error":{"httpStatus":200}})", R"({"error":{"httpStatus":302}})", R"({"id":"x"})"}) {
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(200, "application/json", std::make_unique<ScriptedBody>("\n\n" + body, 3, std::nullopt));
    };
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(httpclient::HeaderValue(r->headers, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(Drain(*r->body), body);
  }
}

TEST(ProviderExchangeMiddleware, EventStreamLateErrors) {
  EnvGuard env;
  struct Case {
    std::string stream;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"event: error\ndata: {\"error\":{\"httpStatus\":503}}\n\ndata: more\n\n", 503, R"({"error":{"httpStatus":503}})"},
      {": comment\n\ndata: {\"error\":\r\ndata:{\"httpStatus\":502,\"retryAfter\":\"5\"}}\r\n\r\n", 502,
       "{\"error\":\n{\"httpStatus\":502,\"retryAfter\":\"5\"}}"},
      // The stream ends inside the first event: the data held so far is still tested.
      {"data: {\"error\":{\"httpStatus\":500}}", 500, R"({"error":{"httpStatus":500}})"},
  };
  for (const Case& c : cases) {
    int closes = 0;
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(200, "text/event-stream", std::make_unique<ScriptedBody>(c.stream, 7, std::nullopt, nullptr, &closes));
    };
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.code) << c.stream;
    EXPECT_EQ(Drain(*r->body), c.body) << c.stream;
    EXPECT_EQ(closes, 1);
    const std::string wantRetry = c.code == 502 ? "5" : "";
    EXPECT_EQ(httpclient::HeaderValue(r->headers, "Retry-After"), wantRetry);
  }
}

TEST(ProviderExchangeMiddleware, OrdinaryEventStreamPassesByteForByte) {
  EnvGuard env;
  std::string stream = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  for (int i = 0; i < 2000; ++i) stream += "data: {\"delta\":\"" + std::to_string(i) + "\"}\n\n";
  for (size_t step : {size_t{1}, size_t{7}, size_t{5000}}) {
    int closes = 0;
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(200, "text/event-stream; charset=utf-8",
                    std::make_unique<ScriptedBody>(stream, step, std::nullopt, nullptr, &closes));
    };
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(Drain(*r->body), stream) << step;
    EXPECT_EQ(closes, 0);
    ASSERT_TRUE(r->body->Close());
    EXPECT_EQ(closes, 1);
  }
}

TEST(ProviderExchangeMiddleware, FirstEventReadsAtMostOneMiB) {
  // One endless line: the reader stops at 1 MiB, and everything still reaches the client.
  std::string longLine = "data: " + std::string(3 << 20, 'x') + "\n\n";
  auto buffered = std::make_unique<BufferedBody>(std::make_unique<ScriptedBody>(longLine, 65536, std::nullopt));
  SSEFirstEvent ev = firstSSEEvent(*buffered);
  EXPECT_EQ(ev.consumed.size(), 1048576u);
  EXPECT_EQ(ev.data, "");

  // A late error after 1 MiB of comment lines is no longer looked for.
  std::string comments;
  while (comments.size() < 1048576) comments += ": keep-alive\n";
  const std::string stream = comments + "data: {\"error\":{\"httpStatus\":503}}\n\n";
  for (const std::string& body : {longLine, stream}) {
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(200, "text/event-stream", std::make_unique<ScriptedBody>(body, 4000, std::nullopt));
    };
    EnvGuard env;
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 200);
    EXPECT_TRUE(Drain(*r->body) == body);
  }
}

TEST(ProviderExchangeMiddleware, ReadErrorsReachTheReaderAtTheSamePoint) {
  EnvGuard env;
  struct Case {
    std::string type;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"application/json", "  {\"partial\":", "{\"partial\":<error: connection reset>"},
      {"text/event-stream", "data: x\n", "data: x\n<error: connection reset>"},
      {"text/event-stream", "data: x\n\ndata: y", "data: x\n\ndata: y<error: connection reset>"},
  };
  for (const Case& c : cases) {
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(200, c.type, std::make_unique<ScriptedBody>(c.bytes, 3, Error("connection reset")));
    };
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Drain(*r->body), c.want) << c.type;
  }
}

TEST(ProviderExchangeMiddleware, OtherAnswersAreNotExamined) {
  EnvGuard env;
  for (int code : {500, 401}) {
    int reads = 0;
    NextStep next = [&](const Context&, Request) -> Result<Response> {
      return Answer(code, "application/json",
                    std::make_unique<ScriptedBody>(R"({"error":{"httpStatus":429}})", 100, std::nullopt, &reads));
    };
    auto r = ProviderExchangeMiddleware(Context::Background(), Request{}, next);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, code);
    EXPECT_EQ(reads, 0);
  }
  int reads = 0;
  NextStep plain = [&](const Context&, Request) -> Result<Response> {
    return Answer(200, "text/plain", std::make_unique<ScriptedBody>(R"({"error":{"httpStatus":429}})", 100, std::nullopt, &reads));
  };
  EXPECT_EQ(ProviderExchangeMiddleware(Context::Background(), Request{}, plain)->code, 200);
  EXPECT_EQ(reads, 0);
  NextStep failing = [](const Context&, Request) -> Result<Response> { return Fail(Error("dial failed")); };
  EXPECT_EQ(ProviderExchangeMiddleware(Context::Background(), Request{}, failing).error().Message(), "dial failed");
}

class AnsweringHook final : public ProviderExchange {
 public:
  explicit AnsweringHook(bool callNext) : callNext_(callNext) {}
  Result<Response> RoundTrip(const Context& ctx, Request request, const NextStep& next) override {
    if (callNext_) return next(ctx, std::move(request));
    return Answer(200, "application/json",
                  httpclient::StringBody(R"({"model":"gpt-5.5","usage":{"input_tokens":10,"output_tokens":10}})"));
  }

 private:
  bool callNext_;
};

TEST(ProviderExchangeMiddleware, HookSitsOutsideTheMeter) {
  EnvGuard env;
  testing::TempDir dir;
  std::string ledger = dir.Path("ledger.jsonl");
  setenv("QUILLOMAR_COST_LEDGER", "1", 1);
  setenv("QUILLOMAR_COST_LEDGER_FILE", ledger.c_str(), 1);
  int network = 0;
  NextStep next = [&](const Context&, Request) -> Result<Response> {
    ++network;
    return Answer(200, "application/json", httpclient::StringBody("{}"));
  };
  Request req;
  req.url = "https://api.example.com/v1/responses";
  Context self = WithProviderExchange(Context::Background(), std::make_shared<AnsweringHook>(false));
  auto r = ProviderExchangeMiddleware(self, std::move(req), next);
  ASSERT_TRUE(r.has_value());
  Drain(*r->body);
  ASSERT_TRUE(r->body->Close());
  EXPECT_EQ(network, 0);
  EXPECT_FALSE(std::filesystem::exists(ledger));

  // A hook that calls the next step is metered: over budget, the next step refuses before the network.
  setenv("QUILLOMAR_MODEL_BUDGET_USD", "1", 1);
  CostLedgerEntry spent;
  spent.at = Time::Now();
  spent.usd = 1;
  spent.priced = true;
  AppendLedgerEntry(ledger, spent);
  Request req2;
  req2.url = "https://api.example.com/v1/responses";
  Context passing = WithProviderExchange(Context::Background(), std::make_shared<AnsweringHook>(true));
  auto refused = ProviderExchangeMiddleware(passing, std::move(req2), next);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("refused: today's model spend $1.00 has reached the $1.00 daily budget.", 0), 0u);
  EXPECT_EQ(network, 0);
}

}  // namespace
}  // namespace quillomar::llmclient
