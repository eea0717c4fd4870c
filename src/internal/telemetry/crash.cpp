#include "internal/telemetry/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace quillomar::telemetry {

namespace crash_detail {

std::atomic<int> gCrashFd{-1};
// Set once the terminate handler wrote its record: the SIGABRT of the abort that follows writes none.
std::atomic<bool> gPanicWritten{false};
std::atomic<bool> gTerminating{false};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;

void WriteAll(int fd, const char* p, size_t n) {
  if (fd < 0) return;
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void WriteBoth(int fd, const char* p, size_t n) {
  WriteAll(fd, p, n);
  WriteAll(STDERR_FILENO, p, n);
}

void WriteText(int fd, const char* s) { WriteBoth(fd, s, std::strlen(s)); }

void WriteStack(int fd) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  if (!(sig == SIGABRT && gPanicWritten.load())) {
    const int fd = gCrashFd.load();
    WriteText(fd, "fatal error: ");
    WriteText(fd, SignalName(sig));
    WriteText(fd, "\n\n");
    WriteStack(fd);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while this handler runs: it is delivered, with its default action, on return.
  ::raise(sig);
}

void OnTerminate() {
  if (gTerminating.exchange(true)) std::abort();
  std::string text = "panic: ";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += ex.what();
    } catch (...) {
      text += "unknown exception";
    }
  } else {
    text += "terminate called without an active exception";
  }
  text += "\n\n";
  const int fd = gCrashFd.load();
  WriteBoth(fd, text.data(), text.size());
  WriteStack(fd);
  gPanicWritten.store(true);
  std::abort();
}

void SetAltStack() {
  stack_t ss{};
  ss.ss_sp = std::malloc(kAltStackSize);  // kept for the thread's life
  if (ss.ss_sp == nullptr) return;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) std::free(ss.ss_sp);
}

}  // namespace crash_detail

void InstallFatalHandlers() {
  static const bool installed = [] {
    using namespace crash_detail;
    // The first stack walk loads the unwinder, which allocates; do it here rather than inside a handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    SetAltStack();
    std::set_terminate(&OnTerminate);
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = &OnFatalSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

int SwapCrashOutput(int fd) { return crash_detail::gCrashFd.exchange(fd); }

}  // namespace quillomar::telemetry
