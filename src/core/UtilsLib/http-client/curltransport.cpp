// The libcurl transport: one easy handle and one multi handle per exchange, driven from the thread that waits for the
// header and then from the thread that reads the body, so that nothing is read before somebody asks for it.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "core/UtilsLib/http-client/curlshared.h"
#include "core/UtilsLib/http-client/httpclient.h"
#include "core/UtilsLib/http-client/transport.h"
#include "core/base/utf8.h"

namespace quillomar::httpclient {

namespace curlshared {

void GlobalInit() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

void MultiWaker::Wake() {
  std::lock_guard lock(mu);
  if (multi != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

}  // namespace curlshared

namespace curltransport_detail {

using PollWaker = curlshared::MultiWaker;

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "(err 2)" at the end of libcurl's message of a reset HTTP/2 stream.
uint32_t StreamErrorCode(std::string_view message) {
  const size_t at = message.rfind("(err ");
  if (at == std::string_view::npos) return 0;
  uint32_t v = 0;
  for (size_t i = at + 5; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(message[i] - '0');
  }
  return v;
}

FailureClass Classify(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureClass::kNameNotFound;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return FailureClass::kConnectionRefused;
      if (osErrno == ETIMEDOUT) return FailureClass::kTimeout;
      return FailureClass::kOther;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureClass::kTimeout;
    case CURLE_SEND_ERROR:
      if (osErrno == EPIPE) return FailureClass::kBrokenPipe;
      if (osErrno == ECONNRESET) return FailureClass::kConnectionReset;
      return FailureClass::kOther;
    case CURLE_RECV_ERROR:
      if (osErrno == ECONNRESET) return FailureClass::kConnectionReset;
      if (osErrno == EPIPE) return FailureClass::kBrokenPipe;
      return FailureClass::kOther;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return FailureClass::kUnexpectedEOF;
    case CURLE_HTTP2_STREAM:
      return FailureClass::kStreamReset;
    default:
      return FailureClass::kOther;
  }
}

// A connect-to entry that sends any host and port to 127.0.0.1:1 without a name lookup; the tunnel's descriptor is
// handed over in place of the socket, so the address is never used.
std::string TunnelResolveEntry(const std::string&) { return "::127.0.0.1:1"; }

struct Exchange {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  bool added = false;

  Context ctx = Context::Background();
  CurlTransportOptions options;
  std::string method;
  std::string url;
  std::string redacted;
  std::string proxy;
  std::unique_ptr<BodyReader> requestBody;
  std::optional<Error> requestBodyError;

  // The answer's header.
  int code = 0;
  std::string proto;
  std::string reason;
  Headers headers;
  bool headerDone = false;

  // Body bytes received and not yet read.
  std::string buf;
  size_t bufPos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::shared_ptr<PollWaker> waker = std::make_shared<PollWaker>();
  CancelRegistration registration;
  Clock::time_point headerDeadline = Clock::time_point::max();
  int tunnelFd = -1;  // a connected stream handed over by the tunnel hook, until libcurl takes it

  ~Exchange() {
    Release();
    if (tunnelFd >= 0) close(tunnelFd);
  }

  void Release() {
    registration.Stop();
    waker->Detach();
    if (multi != nullptr && easy != nullptr && added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (resolveList != nullptr) curl_slist_free_all(resolveList);
    resolveList = nullptr;
    easy = nullptr;
    multi = nullptr;
    headerList = nullptr;
    if (requestBody) {
      (void)requestBody->Close();
      requestBody.reset();
    }
  }

  size_t Buffered() const { return buf.size() - bufPos; }

  Error Failure(std::string_view detail, FailureClass kind, uint32_t h2 = 0) const {
    auto f = std::make_shared<TransportFailure>();
    f->kind = kind;
    f->http2Code = h2;
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i) {
      if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
    }
    return Errorf("%s %q: %s", op, redacted, detail).WithDetail(std::move(f));
  }

  Error ResultError() const {
    if (requestBodyError) return Errorf("%s %q: request body: %w", method, redacted, *requestBodyError);
    long osErrno = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    const FailureClass kind = Classify(result, osErrno);
    return Failure(detail, kind, kind == FailureClass::kStreamReset ? StreamErrorCode(detail) : 0);
  }

  // Moves the exchange on once: runs libcurl, and when it made no progress waits for the sockets, a wake-up from a
  // cancellation, or the next deadline.
  Status Step() {
    if (auto err = ctx.Err()) return Fail(Errorf("%s %q: %w", method, redacted, *err));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(Failure(curl_multi_strerror(mc), FailureClass::kOther));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || Buffered() > 0 || (headerDone && paused)) return Ok();
    if (!headerDone && Clock::now() >= headerDeadline) {
      return Fail(Failure("timed out waiting for the answer's header", FailureClass::kTimeout));
    }
    int timeoutMs = 1000;
    auto limit = [&](Clock::time_point t) {
      if (t == Clock::time_point::max()) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, timeoutMs));
    };
    if (auto deadline = ctx.Deadline()) limit(*deadline);
    if (!headerDone) limit(headerDeadline);
    mc = curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
    if (mc != CURLM_OK) return Fail(Failure(curl_multi_strerror(mc), FailureClass::kOther));
    return Ok();
  }

  Status WaitHeader() {
    while (!headerDone) {
      if (done) {
        if (result != CURLE_OK) return Fail(ResultError());
        return Fail(Failure("the connection ended before the answer's header", FailureClass::kUnexpectedEOF));
      }
      QUILLOMAR_TRY(Step());
    }
    return Ok();
  }

  Result<size_t> Read(char* out, size_t n) {
    if (n == 0) return size_t{0};
    while (Buffered() == 0) {
      buf.clear();
      bufPos = 0;
      if (done) {
        if (result != CURLE_OK) return Fail(ResultError());
        return size_t{0};
      }
      if (easy == nullptr) return Fail(Errorf("%s %q: read after close", method, redacted));
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand the held data over at once
        continue;
      }
      QUILLOMAR_TRY(Step());
    }
    const size_t k = std::min(n, Buffered());
    std::memcpy(out, buf.data() + bufPos, k);
    bufPos += k;
    return k;
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    const size_t n = size * nmemb;
    // Hold at most about bufferLimit bytes: the rest waits inside libcurl (and in the socket) until it is read.
    if (x->Buffered() > 0 && x->Buffered() + n > x->options.bufferLimit) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->bufPos > 0 && x->bufPos == x->buf.size()) {
      x->buf.clear();
      x->bufPos = 0;
    }
    x->buf.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    const size_t n = size * nitems;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A status line: a new answer (interim 1xx answers come before the final one).
      x->headers.clear();
      const size_t sp = line.find(' ');
      x->proto = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      const std::string_view codeText = rest.substr(0, sp2);
      int code = 0;
      for (char c : codeText) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
      x->code = code;
      x->reason = sp2 == std::string_view::npos ? std::string() : std::string(TrimSpace(rest.substr(sp2 + 1)));
      return n;
    }
    if (line.empty()) {
      if (x->code >= 200) x->headerDone = true;
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t OnRead(char* buffer, size_t size, size_t nitems, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    if (!x->requestBody) return 0;
    auto n = x->requestBody->Read(buffer, size * nitems);
    if (!n) {
      x->requestBodyError = std::move(n).error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  static curl_socket_t OnOpenSocket(void* userp, curlsocktype, struct curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(userp);
    return x->options.dial(address->family, address->socktype, address->protocol, &address->addr, address->addrlen);
  }

  // Hands libcurl the tunnel's descriptor once; libcurl closes it with the connection.
  static curl_socket_t OnTunnelSocket(void* userp, curlsocktype, struct curl_sockaddr*) {
    auto* x = static_cast<Exchange*>(userp);
    const int fd = x->tunnelFd;
    x->tunnelFd = -1;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  static int OnTunnelSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
};

class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  ~CurlBody() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!x_) return Fail(Error("read of a closed body"));
    return x_->Read(buf, n);
  }
  Status Close() override {
    x_.reset();
    return Ok();
  }

 private:
  std::unique_ptr<Exchange> x_;
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {}

  void SetProxy(std::function<std::string(const Request&)> proxy) {
    std::lock_guard lock(mu_);
    options_.proxy = std::move(proxy);
  }
  void SetDial(std::function<int(int, int, int, const void*, size_t)> dial) {
    std::lock_guard lock(mu_);
    options_.dial = std::move(dial);
  }
  void SetTunnel(std::function<Result<int>(const Context&, const Request&)> tunnel) {
    std::lock_guard lock(mu_);
    options_.tunnel = std::move(tunnel);
  }

  Result<Response> RoundTrip(const Context& ctx, Request request) override {
    curlshared::GlobalInit();
    auto x = std::make_unique<Exchange>();
    {
      std::lock_guard lock(mu_);
      x->options = options_;
    }
    x->ctx = ctx;
    x->method = request.method.empty() ? std::string("GET") : request.method;
    x->url = request.url;
    x->redacted = RedactURL(request.url);
    x->requestBody = std::move(request.body);
    if (auto err = ctx.Err()) return Fail(Errorf("%s %q: %w", x->method, x->redacted, *err));
    if (x->options.proxy) x->proxy = x->options.proxy(request);

    x->easy = curl_easy_init();
    x->multi = curl_multi_init();
    if (x->easy == nullptr || x->multi == nullptr) {
      return Fail(x->Failure("cannot start an HTTP transfer", FailureClass::kOther));
    }
    CURL* e = x->easy;
    curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Always set, so that proxy variables of the environment never apply behind the resolver's back.
    curl_easy_setopt(e, CURLOPT_PROXY, x->proxy.c_str());
    if (!x->options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, x->options.caFile.c_str());
    if (x->options.totalTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(x->options.totalTimeout.count()));
    }
    if (x->options.headerTimeout.count() > 0) {
      x->headerDeadline = Clock::now() + x->options.headerTimeout;
    }
    if (x->options.tunnel && x->proxy.empty()) {
      auto fd = x->options.tunnel(ctx, request);
      if (!fd) return Fail(Errorf("%s %q: %w", x->method, x->redacted, fd.error()));
      x->tunnelFd = *fd;
    }
    if (x->tunnelFd >= 0) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnTunnelSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.get());
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::OnTunnelSockopt);
      // The stream is already connected: keep libcurl from resolving a name only the proxy may know.
      x->resolveList = curl_slist_append(nullptr, TunnelResolveEntry(x->url).c_str());
      if (x->resolveList != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, x->resolveList);
    } else if (x->options.dial) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.get());
    }
    curl_slist* list = curl_slist_append(nullptr, "Expect:");  // no "100-continue" round trip
    for (const auto& [k, v] : request.headers) {
      // A header line must not carry line breaks: they would start another header.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        if (list != nullptr) curl_slist_free_all(list);
        return Fail(Errorf("%s %q: invalid header %q", x->method, x->redacted, k));
      }
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) break;
      list = next;
    }
    x->headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (x->method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (x->requestBody) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, x.get());
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.contentLength));
    }
    if (x->method != "GET" || x->requestBody) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x->method.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
    if (curl_multi_add_handle(x->multi, e) != CURLM_OK) {
      return Fail(x->Failure("cannot start an HTTP transfer", FailureClass::kOther));
    }
    x->added = true;
    x->waker->multi = x->multi;
    auto waker = x->waker;
    x->registration = ctx.OnCancel([waker] { waker->Wake(); });

    QUILLOMAR_TRY(x->WaitHeader());

    Response r;
    r.code = x->code;
    const std::string reason = x->reason.empty() ? std::string(ReasonPhrase(x->code)) : x->reason;
    r.status = reason.empty() ? std::to_string(x->code) : std::to_string(x->code) + " " + reason;
    r.proto = x->proto == "HTTP/2" || x->proto == "HTTP/2.0" ? "HTTP/2" : x->proto;
    r.headers = x->headers;
    curl_off_t cl = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
      r.contentLength = static_cast<int64_t>(cl);
    }
    r.body = std::make_unique<CurlBody>(std::move(x));
    return r;
  }

 private:
  std::mutex mu_;
  CurlTransportOptions options_;
};

CurlTransport& DefaultCurl() {
  static CurlTransport* t = new CurlTransport(CurlTransportOptions{});  // lives for the process
  return *t;
}

}  // namespace curltransport_detail

std::unique_ptr<RoundTripper> NewCurlTransport(CurlTransportOptions options) {
  return std::make_unique<curltransport_detail::CurlTransport>(std::move(options));
}

RoundTripper& DefaultTransport() { return curltransport_detail::DefaultCurl(); }

void SetDefaultProxy(std::function<std::string(const Request&)> proxy) {
  curltransport_detail::DefaultCurl().SetProxy(std::move(proxy));
}

void SetDefaultDial(std::function<int(int, int, int, const void*, size_t)> dial) {
  curltransport_detail::DefaultCurl().SetDial(std::move(dial));
}

void SetDefaultTunnel(std::function<Result<int>(const Context&, const Request&)> tunnel) {
  curltransport_detail::DefaultCurl().SetTunnel(std::move(tunnel));
}

}  // namespace quillomar::httpclient
