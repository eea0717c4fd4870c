#include "platform/ioseam.h"

#include <atomic>

namespace quillomar::platform {

namespace ioseam_detail {
std::atomic<IoSeam*> active{nullptr};
}  // namespace ioseam_detail

void SetIoSeam(IoSeam* seam) { ioseam_detail::active.store(seam, std::memory_order_release); }

IoSeam* ActiveIoSeam() { return ioseam_detail::active.load(std::memory_order_acquire); }

}  // namespace quillomar::platform
