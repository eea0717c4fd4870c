// A minimal client of the error-reporting service's envelope endpoint. Events are queued and sent one envelope each,
// in order, by one background thread; Flush waits until the queue has been worked off.
//
// An envelope, posted to <scheme>://<host>/<path>api/<project>/envelope/ for the address
// <scheme>://<public key>@<host>/<path><project>:
//   {"event_id":"<32 hex>","dsn":"<address>","sent_at":"<RFC 3339>"}\n
//   {"type":"event","length":<bytes of the event>}\n
//   <the event's JSON>\n
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/UtilsLib/http-client/transport.h"
#include "internal/telemetry/errorevent.h"

namespace quillomar::telemetry {

struct ErrorReportOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  std::string serverName;
  // Called on the capturing thread; false drops the event.
  std::function<bool(ErrorEvent&)> beforeSend;
  std::shared_ptr<httpclient::RoundTripper> transport;
  size_t maxQueued = 100;
};

class ErrorReportClient {
 public:
  virtual ~ErrorReportClient() = default;
  // Fills the client's fields (event id, time, release, environment, server name), runs beforeSend and queues it.
  virtual void Capture(ErrorEvent event) = 0;
  // Waits until every queued event was sent (or its sending failed); false when the time ran out first.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// Fails when the address cannot be read.
Result<std::unique_ptr<ErrorReportClient>> NewErrorReportClient(ErrorReportOptions options);

}  // namespace quillomar::telemetry
