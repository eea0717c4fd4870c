// A loopback HTTP server for the download benchmarks: one GET path answering a fixed number of bytes made by
// repeating one block, streamed so that the server never holds the whole body.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/benchutil.h"

namespace quillomar::benchutil {

class RepeatingServer {
 public:
  RepeatingServer(std::string path, size_t total, std::string contentType, std::string block) : path_(path) {
    auto shared = std::make_shared<const std::string>(std::move(block));
    server_.Get(path, [total, contentType, shared](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(total, contentType, [shared](size_t, size_t length, httplib::DataSink& sink) {
        sink.write(shared->data(), std::min(length, shared->size()));
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RepeatingServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

 private:
  std::string path_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The peer figure of a download benchmark: curl fetching the same address into /dev/null, recorded under `label`.
inline void CurlDownload(benchmark::State& state, BestTimes& best, const std::string& url, const std::string& label) {
  if (!HaveTool("curl")) {
    state.SkipWithError("curl not found");
    return;
  }
  for (auto _ : state) {
    const double s = Timed([&] { RunQuiet({"curl", "-s", "-o", "/dev/null", url}); });
    best.Record(state, label, s);
  }
}

}  // namespace quillomar::benchutil
