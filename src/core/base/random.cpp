#include "core/base/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace quillomar {

Status FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSYS && errno != EPERM) {
      return Fail(Errorf("read random bytes: %w", ErrnoError(errno)));
    }
    // No getrandom (an old kernel or a seccomp filter): OpenSSL seeds itself from the other system sources.
    const size_t rest = out.size() - done;
    if (rest > static_cast<size_t>(INT_MAX) || RAND_bytes(out.data() + done, static_cast<int>(rest)) != 1) {
      return Fail(Error("read random bytes: no random source available"));
    }
    return Ok();
  }
  return Ok();
}

}  // namespace quillomar
