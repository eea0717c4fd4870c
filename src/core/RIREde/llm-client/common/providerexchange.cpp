#include "core/RIREde/llm-client/common/providerexchange.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

namespace providerexchange_detail {

constexpr size_t kFirstEventLimit = 1048576;

const ContextKey<std::shared_ptr<ProviderExchange>> kExchangeKey;

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void SetHeader(httpclient::Headers& headers, std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return EqualIgnoringASCIICase(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The media type of a Content-Type header in lower case, without parameters; empty when it does not parse.
std::string MediaType(std::string_view header) {
  std::string_view type = header.substr(0, header.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return {};
  std::string out;
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (i != slash && !IsTokenChar(c)) return {};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

std::string_view StripLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// Yields a prefix held in memory, then the rest of another body (or a stored read error).
class PrefixBody final : public httpclient::BodyReader {
 public:
  PrefixBody(std::string prefix, std::unique_ptr<httpclient::BodyReader> rest, std::optional<Error> err)
      : prefix_(std::move(prefix)), rest_(std::move(rest)), err_(std::move(err)) {}
  ~PrefixBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (err_) return Fail(*err_);
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }

  Status Close() override {
    if (!rest_ || closed_) return Ok();
    closed_ = true;
    return rest_->Close();
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::unique_ptr<httpclient::BodyReader> rest_;
  std::optional<Error> err_;
  bool closed_ = false;
};

void SetBody(httpclient::Response& r, std::string bytes) {
  r.contentLength = static_cast<int64_t>(bytes.size());
  SetHeader(r.headers, "Content-Length", std::to_string(bytes.size()));
  r.body = httpclient::StringBody(std::move(bytes));
}

httpclient::Response ErrorResponse(httpclient::Response r, const GatewayLateError& late, std::string body) {
  r.code = late.status;
  r.status = std::to_string(late.status) + " " + std::string(ReasonPhrase(late.status));
  SetHeader(r.headers, "Content-Type", "application/json");
  if (!late.retryAfter.empty()) SetHeader(r.headers, "Retry-After", late.retryAfter);
  SetBody(r, std::move(body));
  return r;
}

}  // namespace providerexchange_detail

using namespace providerexchange_detail;

// ---- buffered body ----

BufferedBody::BufferedBody(std::unique_ptr<httpclient::BodyReader> inner, size_t size)
    : inner_(std::move(inner)), size_(size) {}

bool BufferedBody::Fill() {
  if (eof_ || err_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t have = buf_.size();
  buf_.resize(have + size_);
  auto got = inner_->Read(buf_.data() + have, size_);
  if (!got) {
    buf_.resize(have);
    err_ = got.error();
    return false;
  }
  buf_.resize(have + *got);
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

Result<size_t> BufferedBody::Read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == buf_.size()) {
    // Large reads bypass the buffer once it is empty.
    if (eof_) return size_t{0};
    if (err_) return Fail(*err_);
    if (n >= size_) return inner_->Read(out, n);
    if (!Fill()) {
      if (err_) return Fail(*err_);
      return size_t{0};
    }
  }
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BufferedBody::Close() { return inner_->Close(); }

BufferedBody::LineEnd BufferedBody::ReadLine(std::string& line, size_t max, std::optional<Error>& err) {
  for (;;) {
    if (line.size() >= max) return LineEnd::kLimit;
    const size_t room = max - line.size();
    const size_t avail = buf_.size() - pos_;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', std::min(avail, room));
    if (nl != nullptr) {
      const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, k);
      pos_ += k;
      return LineEnd::kLineFeed;
    }
    const size_t k = std::min(avail, room);
    line.append(start, k);
    pos_ += k;
    if (line.size() >= max) return LineEnd::kLimit;
    if (!Fill()) {
      err = err_;
      return LineEnd::kEndOfStream;
    }
  }
}

SSEFirstEvent firstSSEEvent(BufferedBody& body) {
  SSEFirstEvent ev;
  std::vector<std::string> data;
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) out += '\n';
      out += data[i];
    }
    return out;
  };
  while (ev.consumed.size() < kFirstEventLimit) {
    std::string raw;
    std::optional<Error> err;
    // A line never runs past the limit: one endless line must not hold the stream back, or fill memory.
    const BufferedBody::LineEnd end = body.ReadLine(raw, kFirstEventLimit - ev.consumed.size(), err);
    ev.consumed += raw;
    if (end == BufferedBody::LineEnd::kLimit) break;
    const bool complete = end == BufferedBody::LineEnd::kLineFeed;
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() && !data.empty() && complete) {
      ev.data = joined();
      return ev;
    }
    if (line.substr(0, 5) == "data:") {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      data.emplace_back(value);
    }
    if (!complete) {
      ev.data = joined();
      return ev;
    }
  }
  return ev;
}

// ---- late errors ----

std::optional<GatewayLateError> gatewayLateError(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;
  auto v = json::Parse(bytes);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Value* err = v->Find("error");
  if (!err || !err->IsObject()) return std::nullopt;
  const json::Value* status = err->Find("httpStatus");
  if (!status || !status->IsNumber()) return std::nullopt;
  auto code = status->ToInt64();
  if (!code || *code < 400 || *code >= 600) return std::nullopt;
  GatewayLateError late;
  late.status = static_cast<int>(*code);
  if (const json::Value* retry = err->Find("retryAfter"); retry && !retry->IsNull()) {
    if (!retry->IsString()) return std::nullopt;
    late.retryAfter = retry->Text();
  }
  return late;
}

httpclient::Response unwrapGatewayLateError(httpclient::Response r) {
  if (r.code != 200 || !r.body) return r;
  std::string media = MediaType(httpclient::HeaderValue(r.headers, "Content-Type"));
  if (media == "application/json") {
    std::string all;
    std::optional<Error> readErr;
    char chunk[16384];
    for (;;) {
      auto got = r.body->Read(chunk, sizeof chunk);
      if (!got) {
        readErr = got.error();
        break;
      }
      if (*got == 0) break;
      all.append(chunk, *got);
    }
    (void)r.body->Close();
    std::string stripped(StripLeadingBlanks(all));
    if (readErr) {
      r.body = std::make_unique<PrefixBody>(std::move(stripped), nullptr, std::move(readErr));
      return r;
    }
    if (auto late = gatewayLateError(stripped)) return ErrorResponse(std::move(r), *late, std::move(stripped));
    SetBody(r, std::move(stripped));
    return r;
  }
  if (media == "text/event-stream") {
    std::unique_ptr<BufferedBody> buffered;
    if (auto* already = dynamic_cast<BufferedBody*>(r.body.get()); already && already->BufferSize() >= 4096) {
      buffered.reset(static_cast<BufferedBody*>(r.body.release()));
    } else {
      buffered = std::make_unique<BufferedBody>(std::move(r.body), 4096);
    }
    SSEFirstEvent ev = firstSSEEvent(*buffered);
    if (auto late = gatewayLateError(ev.data)) {
      (void)buffered->Close();
      return ErrorResponse(std::move(r), *late, std::move(ev.data));
    }
    r.body = std::make_unique<PrefixBody>(std::move(ev.consumed), std::move(buffered), std::nullopt);
    return r;
  }
  return r;
}

// ---- middleware ----

Context WithProviderExchange(const Context& ctx, std::shared_ptr<ProviderExchange> exchange) {
  return kExchangeKey.With(ctx, std::move(exchange));
}

Result<httpclient::Response> ProviderExchangeMiddleware(const Context& ctx, httpclient::Request request,
                                                        const NextStep& next) {
  NextStep step = next;
  if (costMeterEnabled()) {
    step = [&next](const Context& c, httpclient::Request req) { return meteredNetworkCall(c, std::move(req), next); };
  }
  Result<httpclient::Response> resp = [&]() -> Result<httpclient::Response> {
    auto hook = kExchangeKey.Get(ctx);
    if (hook && *hook) return (*hook)->RoundTrip(ctx, std::move(request), step);
    return step(ctx, std::move(request));
  }();
  if (!resp) return resp;
  return unwrapGatewayLateError(std::move(*resp));
}

Result<httpclient::Response> ProviderExchangeTransport::RoundTrip(const Context& ctx, httpclient::Request request) {
  return ProviderExchangeMiddleware(ctx, std::move(request),
                                    [this](const Context& c, httpclient::Request req) {
                                      return inner_.RoundTrip(c, std::move(req));
                                    });
}

}  // namespace quillomar::llmclient
