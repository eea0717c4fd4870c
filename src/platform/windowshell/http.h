// The HTTP shapes the window shell's router, its two hosts and the handlers behind them (the page's assets, the local
// preview files, the shell's runtime endpoints) share.
//
// A handler answers one Request by writing to a ResponseWriter: headers first, then WriteHeader (optional; the first
// Write sends 200), then the body in as many Write calls as it likes. The body is never gathered in memory by the
// writer: each host hands every Write on to its peer as it comes (a socket for the browser host, a pipe read by the
// web view for the desktop host), so a file of any size is streamed in bounded pieces. A Write that returns false
// means the peer has gone; the handler stops. Request::ctx is the shell's context, cancelled when the shell stops, so
// a handler that waits can watch it.
//
// Hosts call handlers on worker threads, never on the UI thread, and one request at a time per writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/percent.h"

namespace quillomar::windowshell {

// Header fields in arrival order; names compare without regard to ASCII letter case.
class HttpHeaders {
 public:
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // The first value of `name`, or nothing when the field is absent (an empty value is present).
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // "GET", "HEAD", ... as sent
  std::string path;      // the path, percent-decoded, always beginning with "/"
  std::string raw_path;  // the path as sent (still percent-encoded)
  std::string raw_query; // the text after "?", without it; empty when none
  // The authority the request was addressed to: the Host header on a TCP host; on the desktop host's custom scheme,
  // where no Host header exists, the authority of the page's address ("app").
  std::string host;
  HttpHeaders headers;
  std::string body;          // small request bodies only (the shell's endpoints take no large uploads)
  std::string remote_addr;   // "127.0.0.1:port" on the browser host; empty on the desktop host
  Context ctx = Context::Background();

  // The first value of the query parameter `name` (percent- and plus-decoded), or empty.
  std::string QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the header is written have no effect.
  virtual HttpHeaders& Header() = 0;
  // Sends the status line and the header fields. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Sends a piece of the body (writing the header with 200 first when needed). False when the peer has gone; a HEAD
  // request's writer drops body bytes and still answers true.
  virtual bool Write(std::string_view data) = 0;
  // True once the header has been written.
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
// Wraps the next handler: a middleware may answer by itself or call `next`.
using Middleware = std::function<Handler(Handler next)>;

// The standard reason phrase of a status code ("Not Found"), or empty for an unknown code.
std::string_view StatusText(int status);

// Answers `status` with the plain-text body `text` and a line end, as a plain error page does: Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff"; Content-Length is dropped.
void HttpError(ResponseWriter& w, std::string_view text, int status);

using quillomar::PercentDecode;

// A writer that keeps everything in memory, for tests and for small internal answers.
class RecordingResponseWriter : public ResponseWriter {
 public:
  explicit RecordingResponseWriter(bool head = false) : head_(head) {}
  HttpHeaders& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool HeaderWritten() const override { return written_; }

  int status() const { return status_; }
  const HttpHeaders& sent_header() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  bool head_;
  bool written_ = false;
  int status_ = 0;
  HttpHeaders header_;
  HttpHeaders sent_;
  std::string body_;
};

}  // namespace quillomar::windowshell
