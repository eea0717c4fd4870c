#include "core/base/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillomar {
namespace crc32c_test {

std::vector<uint8_t> Filled(size_t n, int start, int step) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return v;
}

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  // The test patterns of RFC 3720, appendix B.4.
  EXPECT_EQ(Crc32c(Filled(32, 0, 0)), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(Filled(32, 0xff, 0)), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(Filled(32, 0, 1)), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(Filled(32, 31, -1)), 0x113FDB5Cu);
}

TEST(Crc32cTest, TableAndHardwareAgreeAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(1100);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; offset + len <= data.size(); len += (len < 80 ? 1 : 97)) {
      const std::span<const uint8_t> piece(data.data() + offset, len);
      const uint32_t table = crc32c_internal::ExtendTable(0, piece);
      EXPECT_EQ(Crc32c(piece), table) << offset << " " << len;
      if (crc32c_internal::HardwareAvailable()) {
        EXPECT_EQ(crc32c_internal::ExtendHardware(0, piece), table) << offset << " " << len;
        EXPECT_EQ(crc32c_internal::ExtendHardware(0x12345678, piece), crc32c_internal::ExtendTable(0x12345678, piece));
      }
    }
  }
}

TEST(Crc32cTest, ExtendContinuesAChecksum) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over the lazy dog.";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t whole = Crc32c(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const uint32_t head = Crc32c(std::span<const uint8_t>(p, cut));
    EXPECT_EQ(Crc32cExtend(head, std::span<const uint8_t>(p + cut, text.size() - cut)), whole) << cut;
  }
}

}  // namespace crc32c_test
}  // namespace quillomar
