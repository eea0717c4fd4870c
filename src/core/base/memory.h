// Memory advice to the kernel for large buffers.
#pragma once

#include <cstddef>

namespace quillomar {

// Asks for huge pages for the whole 2 MiB pages inside a buffer of at least 4 MiB that has not been touched yet: a
// 64 MiB buffer then costs a few dozen page faults instead of sixteen thousand. Smaller buffers are left alone (the
// advice would cover at most one page); where the kernel offers no huge pages nothing changes.
void AdviseHugePages(void* p, size_t n);

}  // namespace quillomar
