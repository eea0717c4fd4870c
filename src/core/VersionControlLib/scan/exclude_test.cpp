#include "core/VersionControlLib/scan/exclude.h"

#include <string>

#include <gtest/gtest.h>

namespace quillomar::scan {
namespace exclude_test {

TEST(GlobMatch, Rules) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "dir/a.tmp", false},  // "*" never crosses "/"
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[^a]", "/", false},  // a set never matches "/"
      {"[ab", "[ab", false},  // an unclosed set makes the pattern match nothing
      {"x*[ab", "x[ab", false},
      {"caf\xC3\xA9?", "caf\xC3\xA9\xC3\xA9", true},  // "?" is one character, not one byte
      {"*", "", true},
      {"", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY/c", false},
      {"*/b*", "a/bx", true},
      {"*/b*", "a/bx/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want);
  }
}

TEST(GlobMatch, ManyStarsStayCheap) {
  const std::string text(4000, 'a');
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(globMatch("*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

TEST(ScanExcludePatterns, EntriesExcluded) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path, name;
    bool want;
  };
  const std::string literal = LiteralScanPathPattern("Docs/Report.pdf");
  const Case cases[] = {
      {{"*.tmp"}, "a.tmp", "a.tmp", true},
      {{"*.tmp"}, "deep/er/a.TMP", "a.TMP", true},  // by its name, lower-cased
      {{"/build"}, "build", "build", true},
      {{"/build"}, "src/build", "build", false},
      {{"/Build/"}, "build", "build", true},
      {{"docs/*.md"}, "docs/a.md", "a.md", true},
      {{"docs/*.md"}, "docs/sub/a.md", "a.md", false},
      {{"docs\\*.md"}, "docs/a.md", "a.md", true},  // "\" is read as "/"
      {{"  Thumbs.db  "}, "x/thumbs.db", "thumbs.db", true},
      {{"   ", ""}, "a", "a", false},
      {{literal}, "docs/report.PDF", "report.PDF", true},
      {{literal}, "docs/other.pdf", "other.pdf", false},
      {{literal}, "Report.pdf", "Report.pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MatchesScanExcludePatterns(c.path, c.name, c.patterns), c.want);
  }
  auto lit = LiteralScanPath(literal);
  EXPECT_TRUE(lit.second);
  EXPECT_EQ(lit.first, "Docs/Report.pdf");
  EXPECT_FALSE(LiteralScanPath("*.tmp").second);
  const ScanExcludeMatcher m = CompileScanExcludePatterns({literal, " ", "*.tmp "});
  ASSERT_TRUE(m.literals.has_value());
  EXPECT_EQ(m.literals->size(), 1u);
  EXPECT_EQ(m.patterns, std::vector<std::string>{"*.tmp "});
}

}  // namespace exclude_test
}  // namespace quillomar::scan
