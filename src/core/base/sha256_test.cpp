#include "core/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quillomar {
namespace sha256_test {

struct Vector {
  std::string input;
  const char* hex;
};

// FIPS 180-2 examples and the digest of the empty text.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownDigestsOneShotAndStreamed) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(v.input), v.hex);
    EXPECT_EQ(HexEncode(Sha256Of(v.input)), v.hex);
    // Streamed in uneven pieces that cross the 64-byte block size.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
      if (v.input.size() > 100000 && piece < 64) continue;
      Sha256 h;
      for (size_t i = 0; i < v.input.size(); i += piece) h.Update(std::string_view(v.input).substr(i, piece));
      EXPECT_EQ(h.HexSum(), v.hex) << "piece " << piece;
    }
  }
}

TEST(Sha256Test, SumResetsTheHasher) {
  Sha256 h;
  h.Update("ab");
  h.Update(std::string_view());
  h.Update("c");
  EXPECT_EQ(h.HexSum(), kVectors[1].hex);
  EXPECT_EQ(h.HexSum(), kVectors[0].hex);  // nothing written since the last Sum
  h.Update("abc");
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.HexSum(), kVectors[1].hex);
}

TEST(Sha256Test, HexIsLowerCaseTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace sha256_test
}  // namespace quillomar
