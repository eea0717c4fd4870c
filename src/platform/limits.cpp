#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace quillomar::platform {

namespace limits_detail {

// The kernel's ceiling for any process's descriptor limit, or 0 when it cannot be read.
rlim_t KernelOpenFileMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (!(in >> n)) return 0;
  return static_cast<rlim_t>(n);
}

}  // namespace limits_detail

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errorf("get open file limit: %w", ErrnoError(errno)));
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    const rlim_t ceiling = limits_detail::KernelOpenFileMaximum();
    if (ceiling == 0) return static_cast<uint64_t>(lim.rlim_cur);
    want = ceiling;
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return static_cast<uint64_t>(lim.rlim_cur);
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errorf("raise open file limit: %w", ErrnoError(errno)));
  return static_cast<uint64_t>(want);
}

}  // namespace quillomar::platform
