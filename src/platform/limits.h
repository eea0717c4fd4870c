// Process resource limits the program sets at its start.
#pragma once

#include <cstdint>

#include "core/base/result.h"

namespace quillomar::platform {

// Raises this process's soft limit on open descriptors (RLIMIT_NOFILE) to its hard limit and returns the soft limit
// now in force. A desktop session starts programs with a soft limit of 1,024 while the hard limit is far higher;
// the storage code keeps its own descriptors within budget, but many stores, pools and child pipes at once can
// still reach 1,024. An unlimited hard limit is capped at the kernel's per-process maximum (/proc/sys/fs/nr_open),
// which is as far as the kernel lets a soft limit go. The program entry calls it once, before other threads start.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace quillomar::platform
