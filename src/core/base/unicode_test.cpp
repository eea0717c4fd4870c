#include "core/base/unicode.h"

#include <gtest/gtest.h>

#include "core/base/format.h"
#include "core/base/utf8.h"

namespace quillomar::unicode {
namespace unicode_test {

// Stored names, comparison keys and grapheme counts depend on the character data: moving to another Unicode version
// is a deliberate change, made with this test.
TEST(UnicodeTest, VersionIsPinned) {
  EXPECT_EQ(UnicodeVersion(), "15.0");
  // U+1FAE8 SHAKING FACE is new in Unicode 15.0; U+1FAE9 is assigned only later.
  EXPECT_EQ(CategoryOf(0x1FAE8), GeneralCategory::kSo);
  EXPECT_EQ(CategoryOf(0x1FAE9), GeneralCategory::kCn);
}

struct TextCase {
  std::string in;
  std::string want;
};

TEST(UnicodeTest, NormalizationForms) {
  const TextCase nfc[] = {
      {"e\xcc\x81", "\xc3\xa9"},                           // e + COMBINING ACUTE -> é
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},        // Hangul jamo -> syllable
      {"\xef\xac\x81", "\xef\xac\x81"},                    // ﬁ is kept by NFC
      {"\xe2\x84\xab", "\xc3\x85"},                        // ANGSTROM SIGN -> Å (singleton)
      {"plain ascii", "plain ascii"},
      {"\xff" "e\xcc\x81", "\xff\xc3\xa9"},                // invalid byte kept, the rest composed
      {"e\xff\xcc\x81", "e\xff\xcc\x81"},                  // an invalid byte separates base and mark
  };
  for (const auto& c : nfc) {
    EXPECT_EQ(NFC(c.in), c.want) << Quote(c.in);
    EXPECT_TRUE(IsNFC(c.want)) << Quote(c.want);
  }
  EXPECT_FALSE(IsNFC("e\xcc\x81"));
  EXPECT_TRUE(IsNFC("\xff"));

  EXPECT_EQ(NFD("\xc3\xa9"), "e\xcc\x81");
  EXPECT_EQ(NFD("\xea\xb0\x80"), "\xe1\x84\x80\xe1\x85\xa1");
  EXPECT_EQ(NFKC("\xef\xac\x81"), "fi");
  EXPECT_EQ(NFKC("\xe2\x91\xa0"), "1");                   // CIRCLED DIGIT ONE
  EXPECT_EQ(NFKC("\xef\xbc\xa1"), "A");                   // FULLWIDTH A
  EXPECT_EQ(NFC(""), "");
}

TEST(UnicodeTest, CaseFoldingAndMapping) {
  const TextCase full[] = {
      {"Stra\xc3\x9f" "e", "strasse"},
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ -> σασ
      {"\xe2\x84\xaa", "k"},                                    // KELVIN SIGN
      {"\xc4\xb0", "i\xcc\x87"},                                // İ -> i + COMBINING DOT ABOVE
      {"ABC\xff", "abc\xff"},
      {"\xe1\xba\x9e", "ss"},                                   // CAPITAL SHARP S
  };
  for (const auto& c : full) EXPECT_EQ(FoldCase(c.in), c.want) << Quote(c.in);
  // The one-pass form equals the two steps, also where composition and folding interact.
  for (std::string_view in : {"E\xcc\x81" "cole", "\xc3\x89" "COLE", "Stra\xc3\x9f" "e", "\xc4\xb0\xff", "plain"}) {
    EXPECT_EQ(NFCFoldCase(in), FoldCase(NFC(in))) << Quote(in);
  }

  EXPECT_EQ(SimpleFoldCase("Stra\xc3\x9f" "e"), "stra\xc3\x9f" "e");
  EXPECT_EQ(SimpleFoldCase("\xe1\xba\x9e"), "\xc3\x9f");       // ẞ -> ß, one code point
  EXPECT_EQ(SimpleFoldCase("\xc5\xbf\xff"), "s\xff");          // LONG S
  EXPECT_EQ(SimpleFold('A'), U'a');
  EXPECT_EQ(SimpleFold(0x110000), char32_t{0x110000});
  EXPECT_TRUE(EqualFold("Kelvin", "\xe2\x84\xaa" "ELVIN"));
  EXPECT_TRUE(EqualFold("\xff" "A", "\xff" "a"));
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  EXPECT_FALSE(EqualFold("stra\xc3\x9f" "e", "strasse"));     // simple folding does not expand ß
  EXPECT_FALSE(EqualFold("ab", "abc"));

  EXPECT_EQ(ToUpper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(ToUpper("\xc7\x86"), "\xc7\x84");                 // ǆ -> Ǆ
  EXPECT_EQ(ToLower("\xc4\xb0"), "i\xcc\x87");                // root locale, not Turkish
  EXPECT_EQ(ToLower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
  EXPECT_EQ(ToLower("MiXeD"), "mixed");
}

TEST(UnicodeTest, CategoriesAndProperties) {
  struct Case {
    char32_t r;
    GeneralCategory cat;
    const char* name;
  };
  const Case cases[] = {
      {'A', GeneralCategory::kLu, "Lu"},   {'a', GeneralCategory::kLl, "Ll"},   {0x01C5, GeneralCategory::kLt, "Lt"},
      {0x4E00, GeneralCategory::kLo, "Lo"}, {0x0301, GeneralCategory::kMn, "Mn"}, {'7', GeneralCategory::kNd, "Nd"},
      {0x0663, GeneralCategory::kNd, "Nd"}, {0x2167, GeneralCategory::kNl, "Nl"}, {'-', GeneralCategory::kPd, "Pd"},
      {'(', GeneralCategory::kPs, "Ps"},   {'$', GeneralCategory::kSc, "Sc"},   {'+', GeneralCategory::kSm, "Sm"},
      {' ', GeneralCategory::kZs, "Zs"},   {0x2028, GeneralCategory::kZl, "Zl"}, {'\n', GeneralCategory::kCc, "Cc"},
      {0x200B, GeneralCategory::kCf, "Cf"}, {0xD800, GeneralCategory::kCs, "Cs"}, {0xE000, GeneralCategory::kCo, "Co"},
      {0x0378, GeneralCategory::kCn, "Cn"}, {0x110000, GeneralCategory::kCn, "Cn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CategoryOf(c.r), c.cat) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(CategoryName(CategoryOf(c.r)), c.name);
  }
  EXPECT_TRUE(IsLetter(0x4E00));
  EXPECT_TRUE(IsMark(0x0301));
  EXPECT_TRUE(IsNumber(0x2167));
  EXPECT_FALSE(IsDigit(0x2167));
  EXPECT_TRUE(IsPunct('!'));
  EXPECT_TRUE(IsSymbol(0x1F600));
  EXPECT_TRUE(IsControl(0x7F));
  EXPECT_FALSE(IsControl(0x200B));

  EXPECT_TRUE(HasProperty(0x200D, Property::kJoinControl));
  EXPECT_TRUE(HasProperty(0x200B, Property::kDefaultIgnorable));
  EXPECT_TRUE(HasProperty(0xFDD0, Property::kNoncharacter));
  EXPECT_TRUE(HasProperty(0x202E, Property::kBidiControl));
  EXPECT_TRUE(HasProperty(0xFE0F, Property::kVariationSelector));
  EXPECT_TRUE(HasProperty(0x1F600, Property::kEmoji));
  EXPECT_TRUE(HasProperty(0x1F1E6, Property::kRegionalIndicator));
  EXPECT_TRUE(HasProperty('_', Property::kIdContinue));
  EXPECT_FALSE(HasProperty('_', Property::kIdStart));
  EXPECT_FALSE(HasProperty(0x110000, Property::kAlphabetic));

  // The hand-written white space set of utf8.h is exactly the White_Space property.
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    ASSERT_EQ(IsWhiteSpace(r), IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(UnicodeTest, Scripts) {
  struct Case {
    char32_t r;
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {'a', "Latin", "Latn"},         {0x0416, "Cyrillic", "Cyrl"}, {0x4E00, "Han", "Hani"},
      {0x3042, "Hiragana", "Hira"},   {0x0627, "Arabic", "Arab"},   {'1', "Common", "Zyyy"},
      {0x0301, "Inherited", "Zinh"},  {0x0378, "Unknown", "Zzzz"},  {0x110000, "Unknown", "Zzzz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptName(c.r), c.name);
    EXPECT_EQ(ScriptCode(c.r), c.code);
  }
}

TEST(UnicodeTest, GraphemeClusters) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"e\xcc\x81x", {"e\xcc\x81", "x"}},
      {"\r\n\n", {"\r\n", "\n"}},
      // Family: man ZWJ woman ZWJ girl, one cluster.
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!",
       {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "!"}},
      // Two regional-indicator flags.
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7",
       {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"}},
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"}},  // L V T jamo
      {"a\xffz", {"a", "\xff", "z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view g : Graphemes(c.text)) got.emplace_back(g);
    EXPECT_EQ(got, c.clusters) << Quote(c.text);
    EXPECT_EQ(GraphemeCount(c.text), c.clusters.size());
    const auto b = GraphemeBoundaries(c.text);
    EXPECT_EQ(b.front(), 0u);
    EXPECT_EQ(b.back(), c.text.size());
  }
}

}  // namespace unicode_test
}  // namespace quillomar::unicode

TEST(Unicode, SimpleToLowerKeepsOneCodePointEach) {
  EXPECT_EQ(quillomar::unicode::SimpleToLower("ABC"), "abc");
  EXPECT_EQ(quillomar::unicode::SimpleToLower("\xC3\x84RGER"), "\xC3\xA4rger");      // Ä
  EXPECT_EQ(quillomar::unicode::SimpleToLower("\xC4\xB0"), "i");                      // İ: simple mapping, no combining dot
  EXPECT_EQ(quillomar::unicode::SimpleToLower("STRASSE\xE1\xBA\x9E"), "strasse\xC3\x9F");  // ẞ -> ß
  EXPECT_EQ(quillomar::unicode::SimpleToLower("A\xFF"), "a\xFF");                     // invalid bytes pass through
}
