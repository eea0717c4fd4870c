// A window that records the statements run in it, for tests of the bridge and of what runs behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windowshell/transport.h"

namespace quillomar::webviewhost::testing {

class FakeWindow : public windowshell::Window {
 public:
  uint32_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void ExecJS(std::string statement) override {
    std::lock_guard lock(mu_);
    statements_.push_back(std::move(statement));
    cv_.notify_all();
  }
  std::vector<std::string> Statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }
  // Waits until n statements arrived (a generous bound keeps a broken test from hanging).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return statements_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> statements_;
};

inline windowshell::MessageOrigin PageOrigin() { return {"app://quillomar", "app://quillomar", true}; }

}  // namespace quillomar::webviewhost::testing
