// Frees what a caller no longer needs away from a path someone waits for.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quillomar {

// Destroys handed-over values on a thread that belongs to the releaser: destroying tens of thousands of container
// nodes costs as much as some of the work that built them, and nobody reads them any more. The thread starts with
// the first hand-over and is joined, after everything handed over is destroyed, when the releaser goes; destroying
// always ends, so that join is bounded. Without a thread to spare a value is destroyed in the caller's call.
// Thread-safe.
class Releaser {
 public:
  Releaser() = default;
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser();

  template <class T>
  void Release(T value) {
    hand(std::make_unique<held<T>>(std::move(value)));
  }

 private:
  struct heldBase {
    virtual ~heldBase() = default;
  };
  template <class T>
  struct held : heldBase {
    explicit held(T v) : value(std::move(v)) {}
    T value;
  };

  void hand(std::unique_ptr<heldBase> value);
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<heldBase>> queue_;  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  std::thread thread_;                           // started under mu_
};

}  // namespace quillomar
