// A loopback server that speaks both ingestion protocols (the error-report envelope endpoint and the analytics batch
// endpoint) and records what arrives, for the reporter's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace quillomar::telemetry::testing {

class IngestServer {
 public:
  IngestServer();
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;
  // The error-report address and the analytics address of the server.
  std::string Dsn() const;
  std::string Host() const;
  // What arrived: error events (the envelope's event item), analytics messages, batch sizes, auth headers.
  std::vector<json::Value> Events();
  std::vector<json::Value> Messages();
  std::vector<size_t> BatchSizes();
  std::vector<std::string> Auth();
  // Waits (bounded) until n events have arrived.
  bool WaitEvents(size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
