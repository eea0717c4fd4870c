#include "internal/changesignal/changesignal.h"

namespace quillomar::changesignal {

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->fired;
}

void Signal::Fire() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
  }
  state_->cv.notify_all();
}

bool Signal::Wait(const Context& ctx) const {
  auto state = state_;
  // The cancel callback takes the lock before notifying so that a waiter between its check and its sleep cannot
  // miss the wake-up.
  CancelRegistration reg = ctx.OnCancel([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
  return state->fired;
}

bool Signal::WaitFor(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

Signal Set::Changed(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) it = waiting_.emplace(key, Signal()).first;
  return it->second;
}

void Set::Notify(const std::string& key) {
  Signal fired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    fired = it->second;
    waiting_.erase(it);
  }
  fired.Fire();
}

}  // namespace quillomar::changesignal
