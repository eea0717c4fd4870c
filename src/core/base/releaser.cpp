#include "core/base/releaser.h"

#include <system_error>

namespace quillomar {

Releaser::~Releaser() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Releaser::hand(std::unique_ptr<heldBase> value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to spare: `value` is destroyed here, on leaving this call.
        return;
      }
    }
    queue_.push_back(std::move(value));
  }
  cv_.notify_one();
}

void Releaser::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything handed over is destroyed
    std::deque<std::unique_ptr<heldBase>> batch;
    batch.swap(queue_);
    lock.unlock();
    batch.clear();
    lock.lock();
  }
}

}  // namespace quillomar
