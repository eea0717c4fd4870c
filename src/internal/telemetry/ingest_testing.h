// A loopback server that speaks both ingestion protocols (the error-report envelope endpoint and the analytics batch
// endpoint) and records what arrives, for the reporter's tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"

namespace quillomar::telemetry::testing {

class IngestServer {
 public:
  IngestServer() {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auth_.push_back(req.get_header_value("X-Sentry-Auth"));
      // Header line, item header line, item.
      const size_t a = req.body.find('\n');
      const size_t b = req.body.find('\n', a + 1);
      const size_t c = req.body.find('\n', b + 1);
      auto v = json::Parse(req.body.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1));
      events_.push_back(v ? *v : json::Value());
      res.set_content("{}", "application/json");
    });
    server_.Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto v = json::Parse(req.body);
      if (v) {
        if (const json::Value* key = v->Find("api_key")) keys_.push_back(key->Text());
        if (const json::Value* batch = v->Find("batch")) {
          batchSizes_.push_back(batch->size());
          for (const auto& m : batch->Items()) messages_.push_back(m);
        }
      }
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IngestServer() {
    server_.stop();
    thread_.join();
  }
  std::string Dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(port_) + "/42"; }
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json::Value> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json::Value> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<size_t> BatchSizes() {
    std::lock_guard lock(mu_);
    return batchSizes_;
  }
  std::vector<std::string> Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  // Waits (bounded) until n events have arrived.
  bool WaitEvents(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json::Value> events_;
  std::vector<json::Value> messages_;
  std::vector<size_t> batchSizes_;
  std::vector<std::string> keys_;
  std::vector<std::string> auth_;
};

// The text of a member path ("tags.where"), or "" when absent.
inline std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->Find(k);
    if (cur == nullptr) return "";
  }
  return cur->IsString() ? cur->Text() : (cur->IsBool() ? (cur->AsBool() ? "true" : "false") : cur->Text());
}

}  // namespace quillomar::telemetry::testing
