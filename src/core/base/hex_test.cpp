#include "core/base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace quillomar {
namespace hex_test {

TEST(Hex, EncodeWritesLowerCase) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x9f, 0xAB, 0xff};
  EXPECT_EQ(HexEncode(bytes), "009fabff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"009fabff", true},   {"009FABFF", true},  {"009fAbFf", true},
      {"009fabf", false},   {"009fabfff", false}, {"009fabfg", false},
      {"", false},          {" 09fabff", false}, {"009f-bff", false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> out{};
    EXPECT_EQ(HexDecode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, (std::array<uint8_t, 4>{0x00, 0x9f, 0xab, 0xff})) << c.text;
    }
  }
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(HexDecode("", none));
}

TEST(Hex, LowerHexLettersLowersOnlyAToF) {
  EXPECT_EQ(LowerHexLetters("09AFaf"), "09afaf");
  // Other letters are not hexadecimal and stay, so the id check that follows still sees them.
  EXPECT_EQ(LowerHexLetters("GZgz-"), "GZgz-");
  std::string s = "ABCDEFG";
  LowerHexLettersInPlace(s);
  EXPECT_EQ(s, "abcdefG");
}

TEST(Hex, DigitValue) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_EQ(HexDigitValue(':'), -1);
  EXPECT_EQ(HexDigitValue('@'), -1);
  EXPECT_EQ(HexDigitValue('\xff'), -1);
}

}  // namespace hex_test
}  // namespace quillomar
