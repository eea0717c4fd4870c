#include "core/base/format.h"

#include <gtest/gtest.h>

#include "core/base/error.h"

namespace quillomar {
namespace {

struct Named {
  std::string String() const { return "named-value"; }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%d items", 42), "42 items"},
      {Format("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Format("%03d", 7), "007"},
      {Format("%03d", -7), "-07"},
      {Format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Format("%t %t", true, false), "true false"},
      {Format("%x %X", 255, 255), "ff FF"},
      {Format("%x", std::string_view("\x01\xab")), "01ab"},
      {Format("%v %v %v", 1, "x", true), "1 x true"},
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v", Named{}), "named-value"},
      {Format("100%%"), "100%"},
      {Format("%s"), "%!s(MISSING)"},
      {Format("x", 1), "x%!(EXTRA 1)"},
      {Format("%c", U'\u00e9' + 0u), "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable here
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character outside the BMP
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(Format("open %q", "a b"), "open \"a b\"");
}

}  // namespace
}  // namespace quillomar
