// Change signals: any number of waiters sleep until something about a key has changed. A waiter takes the key's
// signal first, then reads the state it cares about, and only then waits, so a change between reading and waiting
// is never lost. A notification nobody waits for is not remembered.
//
// Thread-safety: every member of Set and Signal may be used from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"

namespace quillomar::changesignal {

// A one-shot event: it fires once and stays fired. Copies share one event.
class Signal {
 public:
  Signal();
  bool Fired() const;
  // Blocks until the signal fires (true) or the context is done (false).
  bool Wait(const Context& ctx) const;
  // Blocks until the signal fires (true) or the timeout passes (false).
  bool WaitFor(Clock::duration timeout) const;
  // Fires the event; firing again does nothing.
  void Fire() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// The zero Set is ready to use.
class Set {
 public:
  // The signal that fires at the next Notify of the key; every caller between two notifications gets the same one.
  Signal Changed(const std::string& key);
  // Fires the key's current signal, if any, and forgets it.
  void Notify(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Signal> waiting_;
};

}  // namespace quillomar::changesignal
