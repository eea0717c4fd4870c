// The middleware every HTTP exchange of the Anthropic and OpenAI provider clients passes through. It
//  - meters the network call when the cost meter is on (costmeter.h);
//  - lets a ProviderExchange carried by the request's Context take the exchange over (demo replay answers model
//    requests from recordings this way). Metering sits inside the hook: an exchange the hook answers itself is never
//    metered, and a hook that calls the next step gets a metered exchange;
//  - repairs late errors of the AI gateway, which may answer 200 and only then send the real error, as the JSON
//    body or as the first server-sent event: {"error":{"httpStatus":429,"retryAfter":"30"}} (status 400 to 599).
//    Such an answer becomes an ordinary error response with that status, its Retry-After and the error body.
//
// Bodies are pull streams: a JSON answer is read whole (it is small and the client reads it whole anyway), an event
// stream only up to its first event (at most 1 MiB), after which the new body hands on exactly the bytes consumed
// and then the rest of the stream. A read error reaches the downstream reader at the same point it happened.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/RIREde/llm-client/common/costmeter.h"
#include "core/UtilsLib/http-client/transport.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::llmclient {

class ProviderExchange {
 public:
  virtual ~ProviderExchange() = default;
  // May call next to make the real exchange, or answer by itself. Must be safe for concurrent requests.
  virtual Result<httpclient::Response> RoundTrip(const Context& ctx, httpclient::Request request,
                                                 const NextStep& next) = 0;
};

Context WithProviderExchange(const Context& ctx, std::shared_ptr<ProviderExchange> exchange);

Result<httpclient::Response> ProviderExchangeMiddleware(const Context& ctx, httpclient::Request request,
                                                        const NextStep& next);

// A RoundTripper that runs every exchange of the inner transport through ProviderExchangeMiddleware. The inner
// transport must outlive it.
class ProviderExchangeTransport final : public httpclient::RoundTripper {
 public:
  explicit ProviderExchangeTransport(httpclient::RoundTripper& inner) : inner_(inner) {}
  Result<httpclient::Response> RoundTrip(const Context& ctx, httpclient::Request request) override;

 private:
  httpclient::RoundTripper& inner_;
};

// ---- pieces, exposed for tests, fuzzing and benchmarks ----

struct GatewayLateError {
  int status = 0;
  std::string retryAfter;
};
// The late error in a body or event data: non-empty, beginning "{", {"error":{"httpStatus":400..599,...}}.
std::optional<GatewayLateError> gatewayLateError(std::string_view bytes);

httpclient::Response unwrapGatewayLateError(httpclient::Response response);

// Reads through an inner body with a buffer, offering line reads; a read error is kept and returned again after the
// buffered bytes, so every reader meets it at the same point.
class BufferedBody final : public httpclient::BodyReader {
 public:
  explicit BufferedBody(std::unique_ptr<httpclient::BodyReader> inner, size_t size = 4096);
  Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;
  enum class LineEnd { kLineFeed, kEndOfStream, kLimit };
  // Appends bytes up to and including the next line feed to line, stopping early at the end of the stream (err then
  // holds the read error, if that ended it) or once line holds max bytes.
  LineEnd ReadLine(std::string& line, size_t max, std::optional<Error>& err);
  size_t BufferSize() const { return size_; }

 private:
  bool Fill();

  std::unique_ptr<httpclient::BodyReader> inner_;
  size_t size_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

struct SSEFirstEvent {
  std::string consumed;
  std::string data;  // the data lines joined with "\n"
};
SSEFirstEvent firstSSEEvent(BufferedBody& body);

}  // namespace quillomar::llmclient
