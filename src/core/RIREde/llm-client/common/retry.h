// Bounded retries of model requests: at most maxRetries + 1 attempts, an exponential jittered backoff between them
// (500 ms doubling to 8 s, plus up to a fifth), the context looked at before every attempt and during every wait,
// and a rule that says which failures a new attempt may cure.
//
// Transient failures are recognised by the transport's failure classes, never by the words of the HTTP library:
// resets, refusals, broken pipes, timeouts of the transport and an early end are retried; a host name that does not
// resolve is not, even when the text around it looks like a failed dial; an HTTP/2 stream reset is retried only for
// the peer's INTERNAL_ERROR or REFUSED_STREAM. Errors without a class fall back to their text. A context's own
// cancellation or deadline is never retried.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::llmclient {

// The capability of an error to say whether a new attempt may help; the first error in a chain that has it decides.
struct RetryableError : ErrorDetail {
  virtual bool Retryable() const = 0;
};

using RetryPhase = std::string;
inline constexpr std::string_view kPhaseCompact = "compact";
inline constexpr std::string_view kPhaseEmbedding = "embedding";
inline constexpr std::string_view kPhaseCompletion = "completion";
inline constexpr std::string_view kPhaseCompletionStreaming = "completion_streaming";

inline constexpr int kMaxModelRetries = 5;

struct RetryEvent {
  RetryPhase Phase;
  int Retry = 0;
  int MaxRetries = 0;
  std::chrono::nanoseconds Backoff{0};
  Error Err;
};
using RetryObserver = std::function<void(const RetryEvent&)>;

// A context that reports each retry to observer.
Context WithRetryObserver(const Context& ctx, RetryObserver observer);
const RetryObserver* retryObserverFromContext(const Context& ctx);

using RetryRule = std::function<bool(const Error&)>;

bool isRetryableTransientError(const Error& err);
bool isRetryableConnectError(const Error& err);
bool isExplicitRetryableError(const Error& err);
bool isRetryableHTTP2StreamError(std::string_view text);

std::chrono::nanoseconds defaultBackoffForRetry(int retry);
Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds d);

// The backoff and wait steps of every loop; tests replace them (and put them back) to run without real waits.
struct RetrySeams {
  std::function<std::chrono::nanoseconds(int)> backoff = defaultBackoffForRetry;
  std::function<Status(const Context&, std::chrono::nanoseconds)> wait = sleepWithContext;
};
RetrySeams& retrySeams();

// Runs attempt until it succeeds, the rule (isRetryableTransientError when empty) refuses its error, the retries run
// out (the last error comes back) or the context ends (its error comes back).
template <class F>
auto doWithRetries(const Context& ctx, std::string_view phase, int maxRetries, const RetryRule& rule, F&& attempt)
    -> decltype(attempt()) {
  if (maxRetries < 0) maxRetries = 0;
  for (int i = 0;; ++i) {
    if (auto done = ctx.Err()) return Fail(*done);
    auto result = attempt();
    if (result) return result;
    const Error& err = result.error();
    if (i >= maxRetries) return result;
    if (!(rule ? rule(err) : isRetryableTransientError(err))) return result;
    const auto backoff = retrySeams().backoff(i + 1);
    if (const RetryObserver* observer = retryObserverFromContext(ctx)) {
      (*observer)(RetryEvent{RetryPhase(phase), i + 1, maxRetries, backoff, err});
    }
    if (auto waited = retrySeams().wait(ctx, backoff); !waited) return Fail(waited.error());
  }
}

}  // namespace quillomar::llmclient
