#include "core/PortableContractLib/model/namepatterns.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace namepatterns_test {

using testing::Outcome;

std::string Validate(std::vector<std::string> patterns) { return Outcome(ValidateParserNamePatterns(patterns)); }

TEST(ParserNamePatterns, OnePatternRules) {
  const struct {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"*.pdf", "ok"},
      {"**/*.pdf", "ok"},
      {"invoices/**", "ok"},
      {"[a-Z]*", "ok"},  // both folded forms read it as [a-z]
      {"[^a-c]?.txt", "ok"},
      {"", "it must be 1 to 256 bytes"},
      {std::string(257, 'a'), "it must be 1 to 256 bytes"},
      {" a", "it has surrounding spaces"},
      {"a\\b", "it contains a backslash or control character"},
      {std::string("a\0b", 3), "it contains a backslash or control character"},
      {"a\x7f", "it contains a backslash or control character"},
      {"/a", "it must be relative to the Scope"},
      {"a//b", "it has an empty path segment"},
      {"a/", "it has an empty path segment"},
      {"./a", "it cannot contain \".\" segments"},
      {"a/../b", "it cannot contain \"..\" segments"},
      {"a**", "** must be a whole path segment"},
      {"[", "the glob syntax is malformed once case is ignored"},
      {"[]", "the glob syntax is malformed once case is ignored"},
      {"[^]", "the glob syntax is malformed once case is ignored"},
      {"[-a]", "the glob syntax is malformed once case is ignored"},
      {"[a-]", "the glob syntax is malformed once case is ignored"},
      {"[z-a]", "a character range runs backwards once case is ignored"},
      {"[Z-a]", "a character range runs backwards once case is ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(validateParserNamePattern(c.pattern)), c.want) << c.pattern;
}

TEST(ParserNamePatterns, ListRules) {
  EXPECT_EQ(Validate({}), "ok");
  EXPECT_EQ(Validate({"[Z-a]"}),
            "portable document Parser name pattern \"[Z-a]\" is invalid: a character range runs backwards once case "
            "is ignored");
  EXPECT_EQ(Validate({"*.pdf", "*.PDF"}), "portable document Parser name pattern \"*.PDF\" is repeated");
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(Validate(many), "ok");
  many.push_back("f32");
  EXPECT_EQ(Validate(many), "portable document Parser has more than 32 name patterns");
}

TEST(ParserNamePatterns, Matching) {
  const struct {
    std::vector<std::string> patterns;
    std::string root;
    std::string file;
    bool want;
  } cases[] = {
      {{}, "docs", "elsewhere/x.bin", true},
      {{"**"}, "docs", "docs/a.pdf", true},
      {{"**"}, "docs", "docs/x/y/z.pdf", true},
      {{"**"}, "docs", "other/a.pdf", false},
      {{"*.pdf"}, ".", "a.pdf", true},
      {{"*.pdf"}, ".", "x/a.pdf", false},
      {{"**/*.pdf"}, ".", "a.pdf", true},
      {{"**/*.pdf"}, ".", "x/y/a.pdf", true},
      {{"invoices/**"}, "Docs", "docs/invoices/a.pdf", true},
      {{"invoices/**"}, "docs", "docs/invoices/2024/b.pdf", true},
      {{"invoices/**"}, "docs", "docs/invoices", true},
      {{"*.PDF"}, ".", "Report.pdf", true},
      {{"?.txt"}, ".", "\xC3\xA9.txt", true},  // one code point, two bytes
      {{"?.txt"}, ".", "ab.txt", false},
      {{"[^a-c]*"}, ".", "b.txt", false},
      {{"[^a-c]*"}, ".", "d.txt", true},
      {{"a*b*c"}, ".", "aXbYbZc", true},
      {{"a*b*c"}, ".", "aXbYbZ", false},
      {{"*.pdf"}, "docs", " docs\\a.pdf ", true},
      // U+01F0 folds to j + U+030C; the pattern written with the folded pair matches it.
      {{"j\xCC\x8C.txt"}, ".", "\xC7\xB0.txt", true},
  };
  for (const auto& c : cases) {
    auto got = parserNamePatternsMatch(c.patterns, c.root, c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.patterns.empty() ? "" : c.patterns[0]) << " " << c.root << " " << c.file;
  }
  std::vector<std::string> malformed = {"[ab"};
  EXPECT_EQ(Outcome(parserNamePatternsMatch(malformed, ".", "a")),
            "name pattern \"[ab\": the glob syntax is malformed once case is ignored");
}

}  // namespace namepatterns_test
}  // namespace quillomar::portable
