// Context carries cancellation (with a readable cause), a deadline and request-scoped values into every call that may
// block. A Context is a cheap handle; copies share one state. Cancelling a parent cancels its children.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"

namespace quillomar {

class Context;
using Clock = std::chrono::steady_clock;

// Cancels the context it came from; calling it again does nothing. An optional cause is kept and read back with
// Context::Cause(); without one the cause is ErrCancelled().
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Registration of a callback run once when the context is done; destroying or calling Stop() before then
// unregisters it (Stop returns true when the callback had not run and now will not).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // The error that ended the context: ErrCancelled() or ErrDeadlineExceeded(), or nothing while it is live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The cause given to the cancel function (or the deadline error, or ErrCancelled() when none was given); nothing
  // while the context is live.
  std::optional<Error> Cause() const;
  // The deadline, if any (the earliest of this context's and its ancestors').
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` passes; true when it is done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (then read Err()). A context that nothing can end (Background, or one made from
  // it only by values) fails at once with ErrNeverDone() instead of blocking for ever.
  Status Wait() const;

  // Runs fn once, on the cancelling thread (or at once when the context is already done). fn must not block.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // A request-scoped value, looked up by key through the ancestors.
  template <class T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(FindValue(key));
  }

  struct Node;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const void> FindValue(const void* key) const;
  std::shared_ptr<Node> node_;
};

// "wait on a context that can never be done": Wait() on a context without cancellation.
const Error& ErrNeverDone();

// The number of deadlines the process's timer holds: one per live context with a pending deadline of its own.
size_t DeadlineTimerQueueSizeForTesting();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Typed key for Context values: `inline const ContextKey<Owner> kOwnerKey;` then
// `WithValue(ctx, kOwnerKey, owner)` and `kOwnerKey.Get(ctx)`.
template <class T>
struct ContextKey {
  std::shared_ptr<const T> Get(const Context& ctx) const { return ctx.Value<T>(this); }
  Context With(const Context& ctx, T value) const {
    return WithValue(ctx, this, std::make_shared<const T>(std::move(value)));
  }
};

}  // namespace quillomar
