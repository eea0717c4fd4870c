#include "core/UtilsLib/sandboxexclusion/sandboxexclusion.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillomar::sandboxexclusion {
namespace {

TEST(ExclusionRegexpTest, Translation) {
  const std::pair<std::string, std::string> cases[] = {
      {"*.tmp", R"((?i)(^|.*/)[^/]*\.tmp$)"},
      {"/build", "(?i)^build$"},
      {"docs/", "(?i)(^|.*/)docs(/.*)?$"},
      {"src/**/cache", R"((?i)^src\/(?:.*/)?cache$)"},
      {"a**b", "(?i)(^|.*/)a.*b$"},
      {"Report?.PDF", R"((?i)(^|.*/)Report[^/]\.PDF$)"},
      {" a\\b ", R"((?i)^a\/b$)"},
  };
  for (const auto& [pattern, want] : cases) {
    auto got = exclusionRegexp(pattern);
    ASSERT_TRUE(got) << pattern << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << pattern;
    EXPECT_EQ(**got, want) << pattern;
  }
  for (std::string none : {"", "   ", "# note"}) {
    auto got = exclusionRegexp(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value()) << none;
  }
  auto negated = exclusionRegexp(" !keep ");
  ASSERT_FALSE(negated);
  EXPECT_EQ(negated.error().Message(), "sandbox exclusions cannot negate a global rule: !keep");
  auto invalid = exclusionRegexp("a\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message().rfind("invalid sandbox exclusion \"a\\xff\": ", 0), 0u)
      << invalid.error().Message();
}

TEST(PathExcludedTest, Matching) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"*.tmp", "a/b/x.TMP", true},   {"*.tmp", "x.tmp/y", false},     {"/build", "build", true},
      {"/build", "a/build", false},   {"docs/", "docs/a.txt", true},   {"docs", "docs/a.txt", false},
      {"docs", "x/docs", true},       {"src/**/cache", "src/cache", true},
      {"src/**/cache", "src/a/b/cache", true},                         {"src/**/cache", "x/src/cache", false},
      {"Report?.PDF", "report1.pdf", true},                            {"Report?.PDF", "report/.pdf", false},
      {"a+b", "a+b", true},           {"a+b", "aab", false},           {"*.tmp", "./x.tmp", true},
      {"*.tmp", "a\\x.tmp", true},    {"ä*", "Äpfel", true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> patterns{c.pattern};
    EXPECT_EQ(PathExcluded(patterns, c.path), c.want) << c.pattern << " " << c.path;
  }
}

TEST(ValidateExclusionPatternsTest, Rules) {
  const std::pair<std::string, std::string> cases[] = {
      {"*.tmp", ""},
      {"a//b/", ""},
      {"/", ""},
      {"", "sandbox exclusions must be portable Doveza-relative patterns: \"\""},
      {" a", "sandbox exclusions must be portable Doveza-relative patterns: \" a\""},
      {"a\\b", "sandbox exclusions must be portable Doveza-relative patterns: \"a\\\\b\""},
      {"#x", "sandbox exclusions must be portable Doveza-relative patterns: \"#x\""},
      {"c:/x", "sandbox exclusions must be portable Doveza-relative patterns: \"c:/x\""},
      {"a/../b", "sandbox exclusion escapes the Doveza: \"a/../b\""},
      {"./a", "sandbox exclusion escapes the Doveza: \"./a\""},
      {"!a", "sandbox exclusions cannot negate a global rule: !a"},
  };
  for (const auto& [pattern, want] : cases) {
    const std::vector<std::string> list{"ok", pattern};
    auto st = ValidateExclusionPatterns(list);
    if (want.empty()) {
      EXPECT_TRUE(st) << pattern << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << pattern;
      EXPECT_EQ(st.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace quillomar::sandboxexclusion
