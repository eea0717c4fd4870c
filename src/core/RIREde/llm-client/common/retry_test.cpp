#include "core/RIREde/llm-client/common/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "core/UtilsLib/http-client/transport.h"

namespace quillomar::llmclient {
namespace retry_test {

using namespace std::chrono_literals;
using httpclient::FailureClass;

Error Transport(std::string message, FailureClass kind, uint32_t h2 = 0) {
  auto d = std::make_shared<httpclient::TransportFailure>();
  d->kind = kind;
  d->http2Code = h2;
  return Error(std::move(message)).WithDetail(d);
}

struct Explicit : RetryableError {
  explicit Explicit(bool r) : r_(r) {}
  bool Retryable() const override { return r_; }
  bool r_;
};
Error ExplicitError(std::string message, bool retryable, std::vector<Error> causes = {}) {
  return Error::Wrap(std::move(message), std::move(causes)).WithDetail(std::make_shared<Explicit>(retryable));
}

// Replaces the wait step for one test and records what the loop asked for.
class RecordedWaits {
 public:
  RecordedWaits() : saved_(retrySeams()) {
    retrySeams().wait = [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      waits.push_back(d);
      if (onWait) onWait(waits.size());
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
  ~RecordedWaits() { retrySeams() = saved_; }
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void(size_t)> onWait;

 private:
  RetrySeams saved_;
};

TEST(RetryLoopTest, ResetRunsSixTimesWithGrowingWaits) {
  RecordedWaits rec;
  int attempts = 0;
  auto r = doWithRetries(Context::Background(), kPhaseCompletion, 5, nullptr, [&]() -> Result<int> {
    ++attempts;
    return Fail(Transport("connection reset by peer", FailureClass::kConnectionReset));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection reset by peer");
  EXPECT_EQ(attempts, 6);
  ASSERT_EQ(rec.waits.size(), 5u);
  const std::chrono::nanoseconds bases[] = {500ms, 1s, 2s, 4s};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(rec.waits[i], bases[i]) << i;
    EXPECT_LE(rec.waits[i], bases[i] + bases[i] / 5) << i;
  }
  EXPECT_EQ(rec.waits[4], 8s);
}

TEST(RetryLoopTest, RefusingRuleGivesOneAttemptAndNoWait) {
  RecordedWaits rec;
  int attempts = 0;
  auto r = doWithRetries(Context::Background(), kPhaseCompletion, 5, [](const Error&) { return false; },
                         [&]() -> Result<int> {
                           ++attempts;
                           return Fail(Error("boom"));
                         });
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(rec.waits.empty());
}

TEST(RetryLoopTest, SuccessAfterRetriesAndZeroMaximum) {
  RecordedWaits rec;
  int attempts = 0;
  auto r = doWithRetries(Context::Background(), kPhaseCompletion, 5, nullptr, [&]() -> Result<int> {
    if (++attempts < 3) return Fail(Transport("refused", FailureClass::kConnectionRefused));
    return 42;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(rec.waits.size(), 2u);

  attempts = 0;
  auto once = doWithRetries(Context::Background(), kPhaseCompletion, -3, nullptr, [&]() -> Result<int> {
    ++attempts;
    return Fail(Transport("refused", FailureClass::kConnectionRefused));
  });
  EXPECT_FALSE(once);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(rec.waits.size(), 2u);
}

TEST(RetryLoopTest, CancellationDuringSecondWaitStopsBeforeThirdAttempt) {
  RecordedWaits rec;
  auto [ctx, cancel] = WithCancel(Context::Background());
  rec.onWait = [&cancel = cancel](size_t n) {
    if (n == 2) cancel();
  };
  int attempts = 0;
  auto r = doWithRetries(ctx, kPhaseCompletion, 5, nullptr, [&]() -> Result<int> {
    ++attempts;
    return Fail(Transport("reset", FailureClass::kConnectionReset));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_EQ(attempts, 2);
}

TEST(RetryLoopTest, EndedContextStopsBeforeFirstAttempt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int attempts = 0;
  auto r = doWithRetries(ctx, kPhaseCompletion, 5, nullptr, [&]() -> Result<int> {
    ++attempts;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_EQ(attempts, 0);
}

TEST(RetryLoopTest, ObserverSeesEachRetry) {
  RecordedWaits rec;
  std::vector<RetryEvent> events;
  Context ctx = WithRetryObserver(Context::Background(), [&](const RetryEvent& e) { events.push_back(e); });
  int attempts = 0;
  (void)doWithRetries(ctx, kPhaseEmbedding, 2, nullptr, [&]() -> Result<int> {
    ++attempts;
    return Fail(Transport("eof", FailureClass::kUnexpectedEOF));
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Phase, "embedding");
  EXPECT_EQ(events[0].Retry, 1);
  EXPECT_EQ(events[1].Retry, 2);
  EXPECT_EQ(events[1].MaxRetries, 2);
  EXPECT_EQ(events[1].Backoff, rec.waits[1]);
  EXPECT_EQ(events[0].Err.Message(), "eof");
  EXPECT_EQ(retryObserverFromContext(Context::Background()), nullptr);
}

TEST(RetryBackoffTest, BoundsAndLargeRetryNumbers) {
  EXPECT_EQ(defaultBackoffForRetry(0), 0ns);
  EXPECT_EQ(defaultBackoffForRetry(-4), 0ns);
  for (int n : {5, 6, 63, 64, 65, 1000, INT_MAX}) EXPECT_EQ(defaultBackoffForRetry(n), 8s) << n;
  for (int i = 0; i < 200; ++i) {
    const auto d = defaultBackoffForRetry(1);
    ASSERT_GE(d, 500ms);
    ASSERT_LE(d, 600ms);
  }
}

TEST(RetryWaitTest, SleepWithContext) {
  EXPECT_TRUE(sleepWithContext(Context::Background(), 0ns));
  EXPECT_TRUE(sleepWithContext(Context::Background(), -5s));
  EXPECT_TRUE(sleepWithContext(Context::Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = sleepWithContext(ctx, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error()));
}

TEST(RetryClassifyTest, TransientErrors) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"reset", Transport("x", FailureClass::kConnectionReset), true},
      {"refused", Transport("x", FailureClass::kConnectionRefused), true},
      {"broken pipe", Transport("x", FailureClass::kBrokenPipe), true},
      {"transport timeout", Transport("x", FailureClass::kTimeout), true},
      {"early end", Transport("x", FailureClass::kUnexpectedEOF), true},
      {"wrapped reset", Errorf("Post %q: %w", "https://api.example/v1", Transport("x", FailureClass::kConnectionReset)),
       true},
      {"missing host", Transport("could not resolve host", FailureClass::kNameNotFound), false},
      {"missing host in url error reading like a dial",
       Errorf("Post %q: %w", "https://nohost.invalid/v1",
              Transport("dial tcp: lookup nohost.invalid: no such host", FailureClass::kNameNotFound)),
       false},
      {"h2 internal error", Transport("stream reset", FailureClass::kStreamReset, 0x2), true},
      {"h2 refused stream", Transport("stream reset", FailureClass::kStreamReset, 0x7), true},
      {"h2 cancel", Transport("stream reset", FailureClass::kStreamReset, 0x8), false},
      {"h2 text internal", Error("stream error: stream ID 3; INTERNAL_ERROR; received from peer"), true},
      {"h2 text refused", Error("stream error: stream ID 3; REFUSED_STREAM; received from peer"), true},
      {"h2 text cancel", Error("stream error: stream ID 3; CANCEL; received from peer"), false},
      {"h2 text not from peer", Error("stream error: stream ID 3; INTERNAL_ERROR"), false},
      {"dial tcp text", Error("dial tcp 10.0.0.1:443: something odd"), true},
      {"i/o timeout text", Error("read: i/o timeout"), true},
      {"bad record mac", Error("local error: tls: bad record MAC"), true},
      {"errno reset", ErrnoError(ECONNRESET), true},
      {"errno aborted", ErrnoError(ECONNABORTED), true},
      {"errno unreachable", Errorf("send: %w", ErrnoError(ENETUNREACH)), true},
      {"errno host unreachable", ErrnoError(EHOSTUNREACH), true},
      {"other errno", ErrnoError(EACCES), false},
      {"plain", Error("invalid request"), false},
      {"cancelled", ErrCancelled(), false},
      {"deadline mentioning timeout", Errorf("request timeout: %w", ErrDeadlineExceeded()), false},
      {"explicit yes", ExplicitError("overloaded", true), true},
      {"explicit no", ExplicitError("bad", false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableTransientError(c.err), c.want) << c.name;
}

TEST(RetryClassifyTest, FirstRetryableCapabilityDecides) {
  const Error inner = ExplicitError("server busy", true);
  const Error outer = ExplicitError("gave up: server busy", false, {inner});
  EXPECT_FALSE(isExplicitRetryableError(outer));
  EXPECT_TRUE(isExplicitRetryableError(Errorf("call: %w", inner)));
  EXPECT_FALSE(isExplicitRetryableError(Error("plain")));
  // A connect-type failure stays retryable even under an error that says no.
  EXPECT_TRUE(isRetryableTransientError(
      ExplicitError("wrapped", false, {Transport("x", FailureClass::kConnectionReset)})));
}

TEST(RetryClassifyTest, HTTP2TextRule) {
  EXPECT_TRUE(isRetryableHTTP2StreamError("Stream Error: Stream ID 1; internal_error; Received From Peer"));
  EXPECT_FALSE(isRetryableHTTP2StreamError("stream error: stream ID 1; internal_error"));
  EXPECT_FALSE(isRetryableHTTP2StreamError(""));
}

}  // namespace retry_test
}  // namespace quillomar::llmclient
