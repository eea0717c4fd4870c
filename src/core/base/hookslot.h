// A replaceable function that a higher layer or a test installs into a lower one (a settler, a barrier, an observer).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace quillomar {

// Installing and taking a copy hold the slot's lock; the copy is called without it, so that a hook may block, wait
// for other threads or install another hook without deadlocking the code that calls it.
template <class Fn>
class HookSlot {
 public:
  void Set(std::function<Fn> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // The installed function (empty when none is).
  std::function<Fn> Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  std::function<Fn> fn_;
};

}  // namespace quillomar
