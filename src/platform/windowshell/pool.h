// An elastic pool of worker threads for the shell's tasks (page calls, asset requests). A task never waits for a
// free worker: when none is idle a new thread starts, so a call that parks until another call cancels it cannot
// starve the one that would cancel it. Idle workers end after a few seconds. An exception escaping a task is handed
// to the panic callback (the shell's panic handler), which is expected to end the process.
//
// Thread-safe. Stop waits for every running task; tasks submitted after Stop are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quillomar::windowshell {

class ElasticPool {
 public:
  using PanicCallback = std::function<void(const std::string& what, const std::string& stack)>;
  explicit ElasticPool(PanicCallback on_panic, std::chrono::milliseconds idle_limit = std::chrono::seconds(5));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // False once the pool is stopped.
  bool Submit(std::function<void()> task);
  void Stop();
  // Live worker threads, for tests.
  size_t Workers() const;

 private:
  void Work();
  PanicCallback on_panic_;
  std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopped_ = false;
};

// A readable stack of the calling thread, one frame a line.
std::string CurrentStack();

}  // namespace quillomar::windowshell
