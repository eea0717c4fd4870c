// CRC-32C (Castagnoli polynomial, reflected, as in iSCSI and ext4): the checksum of pack entries. Uses the SSE4.2
// CRC32 instruction when the processor has it (checked once at run time) and a table otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillomar {

// The checksum of data. Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(std::span<const uint8_t> data);
uint32_t Crc32c(std::string_view data);
// Continues a checksum: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b). Crc32cExtend(0, data) == Crc32c(data).
uint32_t Crc32cExtend(uint32_t crc, std::span<const uint8_t> data);

// The two implementations, for tests and benchmarks. Same contract as Crc32cExtend.
namespace crc32c_internal {
bool HardwareAvailable();
uint32_t ExtendTable(uint32_t crc, std::span<const uint8_t> data);
// Only callable when HardwareAvailable().
uint32_t ExtendHardware(uint32_t crc, std::span<const uint8_t> data);
}  // namespace crc32c_internal

}  // namespace quillomar
