// Background passes: one idempotent pass per key at a time. Requests that arrive while a key's pass runs fold into
// exactly one more run after it, however many there were; different keys run in parallel.
//
// Thread-safety: every member may be used from any thread. The lock is held for bookkeeping only, never during a
// pass. A pass must not call Shutdown of its own Passes.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quillomar::backgroundpass {

// The zero Passes is ready to use. Destroying it waits like Shutdown.
class Passes {
 public:
  Passes() = default;
  ~Passes();
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;

  // Asks for the pass to run for the key; does nothing after Shutdown.
  void Request(const std::string& key, std::function<void()> pass);
  // Whether a pass task for the key exists (running, or about to run again).
  bool Running(const std::string& key);
  // Refuses further requests and waits until every pass task has ended. A running pass finishes its current run and
  // does not run again.
  void Shutdown();

 private:
  void Loop(std::string key, std::function<void()> pass);

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, bool> pending_;  // key -> rerun flag; present exactly while its task exists
  bool closed_ = false;
  int running_ = 0;
};

}  // namespace quillomar::backgroundpass
