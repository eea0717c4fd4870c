// A small JSON-over-HTTP client for local model servers: one JSON request to a server given by host and port, and
// either one JSON answer decoded into a record or the answer's lines handed one by one to the caller.
//
// Failure messages never show the values of secret-bearing query parameters (see RedactURL and RedactBodyText).
// Answers are read within bounds: a success body of Do up to kMaxResponseBodyBytes, an error body up to
// kMaxErrorBodyBytes (the rest is not read), a streamed line up to kMaxStreamLineBytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::httpclient {

inline constexpr size_t kMaxResponseBodyBytes = size_t{64} << 20;
inline constexpr size_t kMaxErrorBodyBytes = size_t{1} << 20;
inline constexpr size_t kMaxStreamLineBytes = size_t{64} << 20;

// A success body larger than kMaxResponseBodyBytes: "http response body exceeds allowed size limit".
const Error& ErrResponseTooLarge();
// A streamed line longer than kMaxStreamLineBytes: "token too long".
const Error& ErrLineTooLong();

// The server: host is the scheme and host name without a port ("http://127.0.0.1"); port is kept as given. A client
// holds nothing else and may be used by many tasks at once.
struct GenericHttpClient {
  std::string host;
  int port = 0;
};

// Trims white space from host and puts "http://" in front unless it is empty or already begins with "http://" or
// "https://".
GenericHttpClient NewGenericHttpClient(std::string_view host, int port);

// Sends body (JSON text) with the method to host:port + path, with the one header Content-Type: application/json,
// and returns the body of a 2xx answer. Another status fails with "http %s %s returned %d: %s" (method, redacted
// address, status, redacted body). "host is empty" and "port is invalid" fail before anything is sent. Transport
// failures name the method and the redacted address; the context's cancellation or deadline ends the call with its
// error (test with IsCancelled / IsDeadlineExceeded).
Result<std::string> DoRaw(const Context& ctx, const GenericHttpClient& client, std::string_view body,
                          std::string_view method, std::string_view path);

// As DoRaw, but a 2xx body is read as lines: a line ends at a line feed, one carriage return before it is removed,
// a last line without a line feed is delivered when it is not empty, empty lines are delivered as empty. Before each
// line the context is checked (a cancelled context ends the stream with its error); an error of onLine ends the
// stream and is returned as it is. onLine runs on the calling thread, one line at a time, in order; the view is valid
// only during the call.
Status DoStreamRaw(const Context& ctx, const GenericHttpClient& client, std::string_view body, std::string_view method,
                   std::string_view path, const std::function<Status(std::string_view line)>& onLine);

// The ordinary JSON form of a request: compact, HTML characters escaped.
template <class Req>
Result<std::string> EncodeRequest(const Req& request) {
  return json::Marshal(request, json::kCompact);
}

// The ordinary reading of an answer: members the record does not declare are skipped, a repeated key keeps its last
// value.
inline json::DecodeOptions AnswerDecodeOptions() {
  json::DecodeOptions o;
  o.allowDuplicateKeys = true;
  o.allowUnknownFields = true;
  return o;
}

// Encodes request, sends it, and decodes a 2xx answer into a new Resp.
template <class Resp, class Req>
Result<Resp> Do(const Context& ctx, const GenericHttpClient& client, const Req& request, std::string_view method,
                std::string_view path) {
  if (client.host.empty()) return Fail(Error("host is empty"));
  if (client.port < 1) return Fail(Error("port is invalid"));
  auto body = EncodeRequest(request);
  if (!body) return Fail(std::move(body).error());
  auto answer = DoRaw(ctx, client, *body, method, path);
  if (!answer) return Fail(std::move(answer).error());
  Resp out{};
  QUILLOMAR_TRY(json::Unmarshal(*answer, out, AnswerDecodeOptions()));
  return out;
}

// Encodes request, sends it, and hands the lines of a 2xx answer to onLine (see DoStreamRaw).
template <class Req>
Status DoStream(const Context& ctx, const GenericHttpClient& client, const Req& request, std::string_view method,
                std::string_view path, const std::function<Status(std::string_view line)>& onLine) {
  if (client.host.empty()) return Fail(Error("host is empty"));
  if (client.port < 1) return Fail(Error("port is invalid"));
  auto body = EncodeRequest(request);
  if (!body) return Fail(std::move(body).error());
  return DoStreamRaw(ctx, client, *body, method, path, onLine);
}

// The address with every query parameter named in the secret list ("api_key", "api-token", "api_token",
// "access_token", "auth_token", "authorization", "key", "password", "refresh_token", "secret", "token"; letter case
// counts) given the single value "[REDACTED]", and the query written again in the standard form (names sorted, names
// and values percent-encoded, so the marker reads %5BREDACTED%5D). The rest of the address is unchanged.
std::string RedactURL(std::string_view address);
// The text with the value after every "?name=" or "&name=" of a secret name (up to "&", a quote or white space)
// replaced by "[REDACTED]".
std::string RedactBodyText(std::string_view text);

}  // namespace quillomar::httpclient
