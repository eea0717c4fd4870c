// A minimal client of the product-analytics service's batch endpoint: messages are queued and posted in batches of
// at most batchSize to <endpoint>/batch/ as
//   {"api_key":"<key>","batch":[{"type":"capture","event":"<name>","distinct_id":"<id>","properties":{...},
//     "timestamp":"<RFC 3339>"}, ...],"sent_at":"<RFC 3339>"}
// by one background thread: when a full batch is waiting, after flushInterval, and at Close, which delivers what is
// still held within shutdownTimeout. Delivery failures stay inside the client; nothing is logged.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/timefmt.h"
#include "core/json/json.h"

namespace quillomar::telemetry {

struct AnalyticsMessage {
  std::string type = "capture";  // "capture", "identify" or "alias"
  std::string event;
  std::string distinctID;
  json::Value properties;  // an object
  Time timestamp;
};

struct AnalyticsOptions {
  std::string key;
  std::string endpoint;  // scheme and host, without a trailing "/"
  size_t batchSize = 50;
  std::chrono::milliseconds shutdownTimeout{1000};
  std::chrono::milliseconds uploadTimeout{10000};
  std::chrono::milliseconds flushInterval{5000};
  size_t maxQueued = 1000;
  std::shared_ptr<httpclient::RoundTripper> transport;
};

// The ingestion address used when none is configured (a setting of the build).
std::string DefaultAnalyticsEndpoint();

class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  virtual void Enqueue(AnalyticsMessage message) = 0;
  // Sends what is held (bounded by shutdownTimeout) and stops; later messages are dropped. Acts once.
  virtual void Close() = 0;
};

Result<std::unique_ptr<AnalyticsClient>> NewAnalyticsClient(AnalyticsOptions options);

}  // namespace quillomar::telemetry
