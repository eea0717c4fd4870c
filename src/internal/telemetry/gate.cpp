#include "internal/telemetry/gate.h"

namespace quillomar::telemetry {

Result<httpclient::Response> GateTransport::RoundTrip(const Context& ctx, httpclient::Request request) {
  if (enabled_->load()) return base_->RoundTrip(ctx, std::move(request));
  if (request.body) (void)request.body->Close();
  httpclient::Response r;
  r.code = 200;
  r.status = "200 OK";
  r.proto = "HTTP/1.1";
  r.contentLength = 2;
  r.body = httpclient::StringBody("{}");
  return r;
}

}  // namespace quillomar::telemetry
