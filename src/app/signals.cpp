#include "app/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace quillomar::app {

namespace signals_cpp {

int gPipe[2] = {-1, -1};

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(gPipe[1], &b, 1);  // a full pipe drops the byte: a quit is already pending then
  errno = saved;
}

}  // namespace signals_cpp

void InstallQuitSignalHandlers() {
  using namespace signals_cpp;
  if (gPipe[0] >= 0) return;
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

void WatchQuitSignals(std::function<void(int signo)> onSignal) {
  using namespace signals_cpp;
  if (gPipe[0] < 0) return;
  std::thread([onSignal = std::move(onSignal)] {
    int flags = ::fcntl(gPipe[0], F_GETFL);
    ::fcntl(gPipe[0], F_SETFL, flags & ~O_NONBLOCK);
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n == 1) {
        onSignal(b);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
}

}  // namespace quillomar::app
