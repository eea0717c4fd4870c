#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include "core/base/format.h"

namespace quillomar {
namespace utf8_test {

TEST(Utf8Test, DecodeRuneRefusesEveryIllFormedSequence) {
  struct Case {
    std::string bytes;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},  // a real U+FFFD is three bytes wide
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", kReplacementChar, 1},              // lone continuation
      {"\xc0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1},          // overlong
      {"\xe0\x80\x80", kReplacementChar, 1},      // overlong three-byte
      {"\xe0\x9f\xbf", kReplacementChar, 1},
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kReplacementChar, 1},      // surrogate U+DFFF
      {"\xf0\x80\x80\x80", kReplacementChar, 1},  // overlong four-byte
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xff", kReplacementChar, 1},
      {"\xc2", kReplacementChar, 1},              // truncated
      {"\xe2\x82", kReplacementChar, 1},
      {"\xf0\x9f\x98", kReplacementChar, 1},
      {"\xe2\x28\xa1", kReplacementChar, 1},      // bad second byte
      {"\xe2\x82\x28", kReplacementChar, 1},      // bad third byte
  };
  for (const auto& c : cases) {
    const DecodedRune r = DecodeRune(c.bytes);
    EXPECT_EQ(r.rune, c.rune) << Quote(c.bytes);
    EXPECT_EQ(r.size, c.size) << Quote(c.bytes);
    const bool valid = !(c.rune == kReplacementChar && c.size == 1);
    EXPECT_EQ(ValidUTF8(c.bytes + "abcdefghij"), valid) << Quote(c.bytes);
    EXPECT_EQ(ValidUTF8("abcdefghij" + c.bytes), valid) << Quote(c.bytes);
    if (valid && c.size > 0) {
      const DecodedRune last = DecodeLastRune("xy" + c.bytes);
      EXPECT_EQ(last.rune, c.rune) << Quote(c.bytes);
      EXPECT_EQ(last.size, c.size) << Quote(c.bytes);
    }
  }
  EXPECT_EQ(DecodeLastRune("").size, 0u);
  // A bad sequence is seen from the end one byte at a time.
  for (const char* bad : {"x\xe2\x82", "x\xed\xa0\x80", "\x80\x80\x80\x80\x80", "x\xf4\x90\x80\x80", "x\xc3"}) {
    const DecodedRune last = DecodeLastRune(bad);
    EXPECT_EQ(last.rune, kReplacementChar) << Quote(bad);
    EXPECT_EQ(last.size, 1u) << Quote(bad);
  }
}

TEST(Utf8Test, CountsEncodesAndRepairs) {
  EXPECT_EQ(RuneCount("h\xc3\xa9llo \xf0\x9f\x98\x80"), 7u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  std::string out;
  for (char32_t r : {char32_t{'A'}, char32_t{0xe9}, char32_t{0x20ac}, char32_t{0x1f600}, char32_t{0xd800},
                     char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(ValidRune(0x10ffff));
  EXPECT_FALSE(ValidRune(0xdfff));
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc0", "?"), "a?b?");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd");
}

TEST(Utf8Test, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xc2\x85x\xe2\x80\xa8", "x"},          // NEXT LINE, LINE SEPARATOR
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // ZERO WIDTH SPACE is not white space
      {" \xff ", "\xff"},                      // invalid bytes are kept and stop the trimming
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Utf8Test, AsciiCaseComparisons) {
  const struct {
    std::string_view a, b;
    bool foldASCII, ignoringCase;
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"ETag", "etag", true, true},
      {"caf\xc3\xa9", "CAF\xc3\xa9", false, true},  // other bytes compare exactly
      {"\xc3\xa9", "\xc3\x89", false, false},       // no folding beyond A-Z
      {"a-b", "a_b", false, false},
      {"@", "`", false, false},  // neighbours of the letter ranges
      {"[", "{", false, false},
      {"abc", "abcd", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.foldASCII) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualIgnoringASCIICase(c.a, c.b), c.ignoringCase) << Quote(c.a) << " " << Quote(c.b);
  }
}

TEST(Utf8Test, ControlCharactersAreC0DelAndC1) {
  const struct {
    char32_t r;
    bool control;
  } cases[] = {{0x00, true}, {0x1F, true}, {0x20, false}, {0x7E, false}, {0x7F, true},
               {0x9F, true}, {0xA0, false}, {0x2028, false}, {0xFFFD, false}};
  for (const auto& c : cases) EXPECT_EQ(IsControl(c.r), c.control) << std::hex << static_cast<uint32_t>(c.r);
  EXPECT_TRUE(ContainsControl("a\x7f"));
  EXPECT_TRUE(ContainsControl("caf\xc3\xa9\xc2\x85"));  // U+0085 after a two-byte letter
  EXPECT_FALSE(ContainsControl("caf\xc3\xa9 \xff"));    // an invalid byte is not a control
  EXPECT_FALSE(ContainsControl(""));
}

}  // namespace utf8_test
}  // namespace quillomar
