#include "app/signals.h"

#include <signal.h>

#include <thread>

namespace quillomar::app {

namespace signals_cpp {

sigset_t QuitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace signals_cpp

void BlockQuitSignals() {
  sigset_t set = signals_cpp::QuitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchQuitSignals(std::function<void(int signo)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = signals_cpp::QuitSet();
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) onSignal(signo);
    }
  }).detach();
}

}  // namespace quillomar::app
