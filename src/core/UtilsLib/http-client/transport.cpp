// The transport's small shared pieces: in-memory bodies, reading a body whole, header look-up and failure classes.
#include "core/UtilsLib/http-client/transport.h"

#include <algorithm>
#include <cstring>

#include "core/UtilsLib/http-client/httpclient.h"
#include "core/base/utf8.h"

namespace quillomar::httpclient {

namespace transport_detail {

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override {
    data_.clear();
    pos_ = 0;
    return Ok();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace transport_detail

std::unique_ptr<BodyReader> StringBody(std::string data) {
  return std::make_unique<transport_detail::StringBodyReader>(std::move(data));
}

Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      (void)body.Close();
      return Fail(std::move(n).error());
    }
    if (*n == 0) break;
    if (*n > limit - out.size()) {
      (void)body.Close();
      return Fail(ErrResponseTooLarge());
    }
    out.append(buf, *n);
  }
  QUILLOMAR_TRY(body.Close());
  return out;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualIgnoringASCIICase(k, name)) return v;
  }
  return {};
}

std::string_view FailureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::kOther: return "other";
    case FailureClass::kNameNotFound: return "name not found";
    case FailureClass::kConnectionRefused: return "connection refused";
    case FailureClass::kConnectionReset: return "connection reset";
    case FailureClass::kBrokenPipe: return "broken pipe";
    case FailureClass::kTimeout: return "timeout";
    case FailureClass::kUnexpectedEOF: return "unexpected end of body";
    case FailureClass::kStreamReset: return "stream reset";
  }
  return "other";
}

FailureClass ClassOf(const Error& err) {
  if (const auto* f = As<TransportFailure>(err)) return f->kind;
  return FailureClass::kOther;
}

}  // namespace quillomar::httpclient
