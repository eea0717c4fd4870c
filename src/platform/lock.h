// Byte-range locks that belong to an open file description (F_OFD_SETLK / F_OFD_SETLKW), on the single byte at
// offset 0 of a lock file.
//
// Unlike classic POSIX record locks, which belong to the process and are dropped when any descriptor of the file is
// closed, an OFD lock belongs to the one open() that took it: two descriptors opened separately in one process
// exclude each other exactly as two processes do. A forked child shares its parent's descriptions (and so their
// locks) until one side closes them; lock files are opened with O_CLOEXEC so that an exec'd program never does.
#pragma once

#include "core/base/result.h"

namespace quillomar::platform {

enum class LockKind { kShared, kExclusive };

// Takes the lock on byte 0 of `fd` (which must be open for reading for a shared lock and for writing for an
// exclusive one). With `wait` the call blocks until the lock is granted (interrupted waits resume); without it a
// held lock fails at once with a cause for which IsLockBusy is true. Failures are the bare system cause.
Status LockByte(int fd, LockKind kind, bool wait);
// Gives the lock on byte 0 of `fd` back. Failures are the bare system cause.
Status UnlockByte(int fd);
// Whether a failure of LockByte without waiting means that another description holds a conflicting lock.
bool IsLockBusy(const Error& err);

}  // namespace quillomar::platform
