// The gateway late-error repair over arbitrary answers: an answer that is not rewritten reaches the reader byte for
// byte (event streams) or with only leading white space removed (JSON), whatever the read sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/RIREde/llm-client/common/providerexchange.h"

using namespace quillomar;

namespace {

class ChunkedBody final : public httpclient::BodyReader {
 public:
  ChunkedBody(std::string data, size_t step) : data_(std::move(data)), step_(std::max<size_t>(step, 1)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Drain(httpclient::BodyReader& b) {
  std::string out;
  char buf[333];
  for (;;) {
    auto n = b.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 64 + 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)llmclient::gatewayLateError(body);
  for (const char* type : {"text/event-stream", "application/json"}) {
    httpclient::Response r;
    r.code = 200;
    r.headers = {{"Content-Type", type}};
    r.body = std::make_unique<ChunkedBody>(body, step);
    httpclient::Response out = llmclient::unwrapGatewayLateError(std::move(r));
    std::string got = Drain(*out.body);
    if (out.code == 200) {
      std::string want = body;
      if (std::strcmp(type, "application/json") == 0) {
        size_t i = 0;
        while (i < want.size() && std::strchr(" \t\r\n", want[i]) != nullptr && want[i] != '\0') ++i;
        want = want.substr(i);
      }
      if (got != want) std::abort();
    } else if (out.code < 400 || out.code >= 600) {
      std::abort();
    }
  }
  return 0;
}
