// The transport gate in front of both reporting clients: while the reporting switch is off, nothing leaves the
// machine and every request is answered, without network traffic, "200 OK" (HTTP/1.1, no headers, length 2,
// body "{}"), so reports already queued inside a client are discarded and never retried.
#pragma once

#include <atomic>
#include <memory>

#include "core/UtilsLib/http-client/transport.h"

namespace quillomar::telemetry {

class GateTransport final : public httpclient::RoundTripper {
 public:
  // base must outlive the gate unless owner keeps it alive.
  GateTransport(httpclient::RoundTripper* base, std::shared_ptr<httpclient::RoundTripper> owner,
                std::shared_ptr<const std::atomic<bool>> enabled)
      : base_(base), owner_(std::move(owner)), enabled_(std::move(enabled)) {}
  Result<httpclient::Response> RoundTrip(const Context& ctx, httpclient::Request request) override;

 private:
  httpclient::RoundTripper* base_;
  std::shared_ptr<httpclient::RoundTripper> owner_;
  std::shared_ptr<const std::atomic<bool>> enabled_;
};

}  // namespace quillomar::telemetry
