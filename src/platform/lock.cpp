#include "platform/lock.h"

#include <fcntl.h>

#include <cerrno>

namespace quillomar::platform {

namespace lock_detail {

Status SetByteLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for OFD locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return Ok();
    if (errno == EINTR) continue;
    return Fail(ErrnoError(errno));
  }
}

}  // namespace lock_detail

Status LockByte(int fd, LockKind kind, bool wait) {
  return lock_detail::SetByteLock(fd, kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK, wait);
}

Status UnlockByte(int fd) { return lock_detail::SetByteLock(fd, F_UNLCK, false); }

bool IsLockBusy(const Error& err) {
  const int e = FindErrno(err);
  return e == EAGAIN || e == EACCES;
}

}  // namespace quillomar::platform
