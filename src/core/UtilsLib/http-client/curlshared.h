// What the HTTP client's two transfer loops over curl share. Not part of the library's interface; curl's own header
// stays inside the .cpp files that drive it.
#pragma once

#include <mutex>

namespace quillomar::httpclient::curlshared {

// curl's process-wide set-up, run once whichever loop starts first: two separate one-time calls could run at the
// same time on two threads, and curl's global set-up must not.
void GlobalInit();

// Wakes a transfer loop's poll of its multi handle from the thread that cancels the context. The loop detaches it
// before the multi handle goes away; a cancellation racing with that finds nothing to wake.
struct MultiWaker {
  std::mutex mu;
  void* multi = nullptr;  // the loop's CURLM handle
  void Wake();
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace quillomar::httpclient::curlshared
