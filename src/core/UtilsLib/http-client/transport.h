// The process's HTTP transport: one request in, one answer out, with the answer's body pulled by its reader.
//
// A RoundTripper takes a Request (method, URL, headers, an optional body reader, and the Context that bounds the
// whole exchange) and returns a Response once the answer's header has arrived. The body is not read ahead: each
// Read of Response::body moves the exchange on by as much as that read needs, on the reading thread, so a stream of
// server-sent events arrives as it is sent and a large download keeps its memory flat. Close ends the exchange
// (early, when the body was not read to its end) and must be called once the body is no longer wanted.
//
// Redirects are never followed: a 3xx answer is returned as it stands.
//
// Failures of the exchange carry a TransportFailure detail (read it with As<TransportFailure>) naming their class, so
// that retry rules test kinds instead of message texts. A cancelled or expired Context ends the exchange with the
// context's error (IsContextDone).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::httpclient {

// A pull reader of bytes. Read returns 0 only at the end; Close releases what the reader holds and may be called
// more than once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

// A reader over bytes held in memory.
std::unique_ptr<BodyReader> StringBody(std::string data);

// Reads a body to its end (at most limit bytes; more fails with ErrResponseTooLarge) and closes it.
Result<std::string> ReadAll(BodyReader& body, size_t limit = size_t{64} << 20);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without letter case; empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::unique_ptr<BodyReader> body;  // absent: no body
  int64_t contentLength = -1;        // -1: unknown (sent chunked over HTTP/1.1)
};

struct Response {
  int code = 0;
  std::string status;  // the code and its reason phrase: "429 Too Many Requests"
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Headers headers;
  int64_t contentLength = -1;  // -1 when the answer does not say
  std::unique_ptr<BodyReader> body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request request) = 0;
};

// What kind of failure ended an exchange.
enum class FailureClass {
  kOther,
  kNameNotFound,       // the host name did not resolve
  kConnectionRefused,  // nothing listens on the port
  kConnectionReset,    // the peer reset the connection
  kBrokenPipe,         // the peer closed while the request was being sent
  kTimeout,            // a limit of the transport passed (not the context's deadline)
  kUnexpectedEOF,      // the answer ended before its header or body was complete
  kStreamReset,        // an HTTP/2 stream was reset; http2Code holds the peer's error code
};

std::string_view FailureClassName(FailureClass c);

struct TransportFailure : ErrorDetail {
  FailureClass kind = FailureClass::kOther;
  uint32_t http2Code = 0;  // kStreamReset: the RST_STREAM error code (when it could be read)
};

// The class of a failure, kOther when it carries none.
FailureClass ClassOf(const Error& err);

// Settings of the libcurl transport.
struct CurlTransportOptions {
  // The whole exchange, body included (zero: none besides the Context's deadline).
  std::chrono::milliseconds totalTimeout{0};
  // Until the answer's header has arrived (zero: none).
  std::chrono::milliseconds headerTimeout{0};
  // A file of trusted CA certificates used in place of the system's (for test certificates); empty: the system's.
  std::string caFile;
  // The proxy for one request: an address such as "http://proxy:3128", or empty for a direct connection. Absent:
  // always direct. The proxy resolver installs it.
  std::function<std::string(const Request&)> proxy;
  // Opens the socket of one connection in place of the transport: family, socket type, protocol and the peer's
  // address; returns the descriptor or -1. Absent: the transport opens its own.
  std::function<int(int family, int socktype, int protocol, const void* addr, size_t addrLen)> dial;
  // Opens, for one request, an already connected stream to its target (a tunnel the proxy resolver built itself)
  // and answers its descriptor, which the exchange then owns; -1 lets the transport connect on its own. An error
  // fails the exchange with it.
  std::function<Result<int>(const Context& ctx, const Request& request)> tunnel;
  // Bytes of answer held before the transfer pauses until they are read.
  size_t bufferLimit = size_t{256} << 10;
};

std::unique_ptr<RoundTripper> NewCurlTransport(CurlTransportOptions options = {});

// The process's default transport, made on first use with default options. SetDefaultProxy and SetDefaultDial
// replace its proxy choice and dial step for later exchanges (the proxy resolver calls them once at start).
RoundTripper& DefaultTransport();
void SetDefaultProxy(std::function<std::string(const Request&)> proxy);
void SetDefaultDial(std::function<int(int, int, int, const void*, size_t)> dial);
void SetDefaultTunnel(std::function<Result<int>(const Context&, const Request&)> tunnel);

}  // namespace quillomar::httpclient
