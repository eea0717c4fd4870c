#include "internal/telemetry/analytics.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifndef QUILLOMAR_ANALYTICS_ENDPOINT
#define QUILLOMAR_ANALYTICS_ENDPOINT "https://us.i.posthog.com"
#endif

namespace quillomar::telemetry {

std::string DefaultAnalyticsEndpoint() { return QUILLOMAR_ANALYTICS_ENDPOINT; }

namespace analytics_detail {

class Client final : public AnalyticsClient {
 public:
  explicit Client(AnalyticsOptions options) : options_(std::move(options)) {
    while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
    worker_ = std::thread([this] { Run(); });
  }
  ~Client() override { Close(); }

  void Enqueue(AnalyticsMessage m) override {
    if (m.timestamp.IsZero()) m.timestamp = Time::Now();
    {
      std::lock_guard lock(mu_);
      if (closing_ || queue_.size() >= options_.maxQueued) return;
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    std::lock_guard joinLock(joinMu_);
    if (worker_.joinable()) worker_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    auto nextFlush = Clock::now() + options_.flushInterval;
    for (;;) {
      cv_.wait_until(lock, nextFlush, [&] { return closing_ || queue_.size() >= options_.batchSize; });
      if (closing_) break;
      if (queue_.size() >= options_.batchSize || Clock::now() >= nextFlush) {
        SendOneBatch(lock, Clock::now() + options_.uploadTimeout);
        if (queue_.size() < options_.batchSize) nextFlush = Clock::now() + options_.flushInterval;
      }
    }
    const auto deadline = Clock::now() + options_.shutdownTimeout;
    while (!queue_.empty() && Clock::now() < deadline) {
      SendOneBatch(lock, std::min(deadline, Clock::now() + options_.uploadTimeout));
    }
    queue_.clear();
  }

  // Takes up to batchSize messages and posts them with the lock released.
  void SendOneBatch(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    std::vector<AnalyticsMessage> batch;
    while (!queue_.empty() && batch.size() < options_.batchSize) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (batch.empty()) return;
    lock.unlock();
    std::string body;
    json::Writer w(body, json::kCompact);
    w.BeginObject();
    w.Field("api_key", options_.key);
    w.Key("batch");
    w.BeginArray();
    for (const AnalyticsMessage& m : batch) {
      w.BeginObject();
      w.Field("type", m.type);
      w.Field("event", m.event);
      w.Field("distinct_id", m.distinctID);
      w.Field("properties", m.properties.IsNull() ? json::Value::Object() : m.properties);
      w.Field("timestamp", FormatRFC3339Nano(m.timestamp.UTC()));
      w.EndObject();
    }
    w.EndArray();
    w.Field("sent_at", FormatRFC3339Nano(Time::Now().UTC()));
    w.EndObject();
    if (w.Finish()) {
      auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
      httpclient::Request req;
      req.method = "POST";
      req.url = options_.endpoint + "/batch/";
      req.headers = {{"Content-Type", "application/json"}};
      req.contentLength = static_cast<int64_t>(body.size());
      req.body = httpclient::StringBody(std::move(body));
      auto r = options_.transport->RoundTrip(ctx, std::move(req));
      if (r && r->body) (void)httpclient::ReadAll(*r->body, 1 << 20);
      cancel();
    }
    lock.lock();
  }

  AnalyticsOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AnalyticsMessage> queue_;
  bool closing_ = false;
  std::mutex joinMu_;
  std::thread worker_;
};

}  // namespace analytics_detail

Result<std::unique_ptr<AnalyticsClient>> NewAnalyticsClient(AnalyticsOptions options) {
  if (options.key.empty()) return Fail(Error("analytics client needs a key"));
  if (!options.transport) return Fail(Error("analytics client needs a transport"));
  if (options.endpoint.empty()) options.endpoint = DefaultAnalyticsEndpoint();
  return std::unique_ptr<AnalyticsClient>(new analytics_detail::Client(std::move(options)));
}

}  // namespace quillomar::telemetry
