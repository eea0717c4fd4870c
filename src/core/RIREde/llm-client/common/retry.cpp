#include "core/RIREde/llm-client/common/retry.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include "core/RIREde/llm-client/common/errchain.h"
#include "core/UtilsLib/http-client/transport.h"
#include "core/base/random.h"
#include "core/base/unicode.h"

namespace quillomar::llmclient {

namespace retry_detail {
const ContextKey<RetryObserver> kObserverKey;

// HTTP/2 error codes of RST_STREAM that a new attempt may cure.
constexpr uint32_t kH2InternalError = 0x2;
constexpr uint32_t kH2RefusedStream = 0x7;

uint64_t JitterNanos(uint64_t bound) {
  // One generator per thread, seeded from the system: concurrent loops never share generator state.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    if (!FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof(seed)))) {
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  return std::uniform_int_distribution<uint64_t>(0, bound)(gen);
}
}  // namespace retry_detail

Context WithRetryObserver(const Context& ctx, RetryObserver observer) {
  return retry_detail::kObserverKey.With(ctx, std::move(observer));
}

const RetryObserver* retryObserverFromContext(const Context& ctx) {
  auto p = retry_detail::kObserverKey.Get(ctx);
  return p && *p ? p.get() : nullptr;
}

RetrySeams& retrySeams() {
  static RetrySeams seams;
  return seams;
}

std::chrono::nanoseconds defaultBackoffForRetry(int retry) {
  using namespace std::chrono;
  constexpr nanoseconds kMax = seconds(8);
  if (retry <= 0) return nanoseconds(0);
  // 500 ms doubles four times to 8 s; from the fifth retry on the base stays at 8 s, so no shift can overflow.
  const nanoseconds base = retry >= 5 ? kMax : nanoseconds(milliseconds(500)) * (int64_t{1} << (retry - 1));
  const int64_t jitter = static_cast<int64_t>(static_cast<double>(base.count()) * 0.2);
  if (jitter <= 0) return base;
  const nanoseconds d = base + nanoseconds(static_cast<int64_t>(retry_detail::JitterNanos(static_cast<uint64_t>(jitter))));
  return d > kMax ? kMax : d;
}

Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return Ok();
  if (ctx.WaitFor(std::chrono::duration_cast<Clock::duration>(d))) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return Ok();
}

bool isRetryableHTTP2StreamError(std::string_view text) {
  const std::string lower = unicode::ToLower(text);
  return lower.find("stream error: stream id") != std::string::npos &&
         lower.find("received from peer") != std::string::npos &&
         (lower.find("internal_error") != std::string::npos || lower.find("refused_stream") != std::string::npos);
}

bool isRetryableConnectError(const Error& err) {
  if (IsContextDone(err)) return false;
  using httpclient::FailureClass;
  if (const auto* failure = As<httpclient::TransportFailure>(err)) {
    switch (failure->kind) {
      case FailureClass::kNameNotFound:
        return false;
      case FailureClass::kConnectionRefused:
      case FailureClass::kConnectionReset:
      case FailureClass::kBrokenPipe:
      case FailureClass::kTimeout:
      case FailureClass::kUnexpectedEOF:
        return true;
      case FailureClass::kStreamReset:
        return failure->http2Code == retry_detail::kH2InternalError ||
               failure->http2Code == retry_detail::kH2RefusedStream;
      case FailureClass::kOther:
        break;
    }
  }
  switch (FindErrno(err)) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      break;
  }
  const std::string lower = unicode::ToLower(err.Message());
  for (std::string_view word : {"connection refused", "connection reset", "broken pipe", "bad record mac",
                                "unexpected eof", "tls handshake timeout", "i/o timeout", "timeout", "dial tcp"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return isRetryableHTTP2StreamError(lower);
}

bool isExplicitRetryableError(const Error& err) {
  const RetryableError* found = nullptr;
  WalkErrorTree(err, [&](const Error& e) {
    if (const auto* r = dynamic_cast<const RetryableError*>(e.Detail())) {
      found = r;
      return true;
    }
    return false;
  });
  return found != nullptr && found->Retryable();
}

bool isRetryableTransientError(const Error& err) { return isRetryableConnectError(err) || isExplicitRetryableError(err); }

}  // namespace quillomar::llmclient
