// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/result.h"

namespace quillomar {

// Fills out with random bytes (getrandom(2); OpenSSL's generator when the kernel call is unavailable). Fails only
// when the system has no working random source.
Status FillRandom(std::span<uint8_t> out);

}  // namespace quillomar
