#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace quillomar {
namespace base64_test {

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* raw;
  };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  const Base64Options raw{Base64Alphabet::kStd, false};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.padded);
    EXPECT_EQ(Base64Encode(std::string_view(c.plain), raw), c.raw);
    EXPECT_EQ(*Base64Decode(c.padded), c.plain);
    EXPECT_EQ(*Base64Decode(c.raw, raw), c.plain);
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTwoCharacters) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, {Base64Alphabet::kURL, true}), "-_-_");
  EXPECT_EQ(*Base64Decode("-_-_", {Base64Alphabet::kURL, true}), bytes);
  EXPECT_FALSE(Base64Decode("-_-_").has_value());
  EXPECT_FALSE(Base64Decode("+/+/", {Base64Alphabet::kURL, true}).has_value());
}

TEST(Base64Test, DecodeRefusesMalformedText) {
  struct Case {
    const char* text;
    bool padded;
    int offset;
  };
  const Case cases[] = {
      {"Zm9v!", true, 4},    {"Zg=", true, 3},      {"Zg", true, 2},    {"Z===", true, 1},
      {"Zg==Zg==", true, 4}, {"Zm9=v", true, 4},    {"Zg===", true, 4}, {"====", true, 0},
      {"Zg==", false, 2},    {"Z", false, 1},       {"Zm 9v", true, 2}, {"Zm9v\t", true, 4},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, {Base64Alphabet::kStd, c.padded});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), Format("illegal base64 data at input byte %d", c.offset)) << c.text;
  }
  // Line breaks of wrapped text are skipped.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    for (auto alphabet : {Base64Alphabet::kStd, Base64Alphabet::kURL}) {
      for (bool padding : {true, false}) {
        const Base64Options o{alphabet, padding};
        EXPECT_EQ(*Base64Decode(Base64Encode(bytes, o), o), bytes);
      }
    }
  }
}

}  // namespace base64_test
}  // namespace quillomar
