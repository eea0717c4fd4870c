#include "platform/windowshell/pool.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <thread>

namespace quillomar::windowshell {

ElasticPool::ElasticPool(PanicCallback on_panic, std::chrono::milliseconds idle_limit)
    : on_panic_(std::move(on_panic)), idle_limit_(idle_limit) {}

ElasticPool::~ElasticPool() { Stop(); }

bool ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  ++live_;
  lock.unlock();
  std::thread([this] { Work(); }).detach();
  return true;
}

void ElasticPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) break;
      ++idle_;
      bool got = work_cv_.wait_for(lock, idle_limit_, [&] { return !queue_.empty() || stopped_; });
      --idle_;
      if (!got) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      if (on_panic_) on_panic_(e.what(), CurrentStack());
    } catch (...) {
      if (on_panic_) on_panic_("unknown exception", CurrentStack());
    }
    lock.lock();
  }
  // The last touch of the pool: after this notify the pool may be destroyed.
  --live_;
  done_cv_.notify_all();
}

void ElasticPool::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return live_ == 0; });
}

size_t ElasticPool::Workers() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  free(names);
  return out;
}

}  // namespace quillomar::windowshell
