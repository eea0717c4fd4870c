#include "usecase/backgroundpass/passes.h"

#include <thread>

namespace quillomar::backgroundpass {

Passes::~Passes() { Shutdown(); }

void Passes::Request(const std::string& key, std::function<void()> pass) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    it->second = true;
    return;
  }
  pending_.emplace(key, false);
  ++running_;
  // The task is detached but counted: Shutdown (and the destructor) wait for the count to reach zero, and the task's
  // last touch of this object is the decrement under the lock.
  std::thread(&Passes::Loop, this, key, std::move(pass)).detach();
}

void Passes::Loop(std::string key, std::function<void()> pass) {
  for (;;) {
    pass();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(key);
    if (closed_ || !it->second) {
      pending_.erase(it);
      if (--running_ == 0) idle_.notify_all();
      return;
    }
    it->second = false;
  }
}

bool Passes::Running(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.count(key) != 0;
}

void Passes::Shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace quillomar::backgroundpass
