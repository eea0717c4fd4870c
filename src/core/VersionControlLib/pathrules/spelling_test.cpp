#include "core/VersionControlLib/pathrules/spelling.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::pathrules {
namespace spelling_test {

// "Café.txt" composed and decomposed; "éé" composed, decomposed and mixed (first composed, second not).
const std::string kCafeNFC = "Caf\xC3\xA9.txt";
const std::string kCafeNFD = "Cafe\xCC\x81.txt";
const std::string kPairNFC = "\xC3\xA9\xC3\xA9";
const std::string kPairNFD = "e\xCC\x81" "e\xCC\x81";
const std::string kPairMixed = "\xC3\xA9" "e\xCC\x81";

class SpellingTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }
  void Write(std::string_view rel, std::string_view text = "x") const { dir_.WriteText(rel, text); }

  testing::TempDir dir_{"quillomar-spelling"};
};

TEST(SpellingNamesTest, CompositionSpellings) {
  struct Case {
    std::string name;
    bool other;
    std::vector<std::string> spellings;
  };
  const Case cases[] = {
      {"plain.txt", false, {"plain.txt"}},
      {"", false, {""}},
      {"\xE6\x97\xA5\xE6\x9C\xAC", false, {"\xE6\x97\xA5\xE6\x9C\xAC"}},  // no decomposition at all
      {kCafeNFC, true, {kCafeNFC, kCafeNFD}},
      {kCafeNFD, true, {kCafeNFD, kCafeNFC}},
      {kPairMixed, true, {kPairMixed, kPairNFC, kPairNFD}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasOtherCompositions(c.name), c.other) << c.name;
    EXPECT_EQ(compositionSpellings(c.name), c.spellings) << c.name;
  }
}

TEST_F(SpellingTest, FindsTheCompositionOnDisk) {
  Write(kCafeNFD, "decomposed");
  auto found = lstatSpelling(dir_.path(), kCafeNFC);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->name, kCafeNFD);
  EXPECT_TRUE(found->info.IsRegular());
  EXPECT_EQ(found->info.size, 10);

  // The name as given exists: it is returned as it is.
  auto exact = lstatSpelling(dir_.path(), kCafeNFD);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->name, kCafeNFD);
}

TEST_F(SpellingTest, TwoCompositionsAsTwoFilesClash) {
  Write(kPairNFC, "one");
  Write(kPairNFD, "two");
  auto clash = lstatSpelling(dir_.path(), kPairMixed);
  ASSERT_FALSE(clash.has_value());
  const auto* detail = As<spellingClashError>(clash.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->first, kPairNFC);
  EXPECT_EQ(detail->second, kPairNFD);
  EXPECT_EQ(clash.error().Message(), "\"" + kPairNFC + "\" and \"" + kPairNFD +
                                         "\" are the same name to Quillomar, which ignores differences in case and "
                                         "accents; rename one of them, then try again");

  // Asked for one that exists as given, nothing else is looked at.
  auto exact = lstatSpelling(dir_.path(), kPairNFD);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->name, kPairNFD);
}

TEST_F(SpellingTest, TwoCompositionsOfOneFileDoNotClash) {
  Write(kPairNFC);
  ASSERT_EQ(::link(P(kPairNFC).c_str(), P(kPairNFD).c_str()), 0);
  auto found = lstatSpelling(dir_.path(), kPairMixed);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->name, kPairNFC);
}

TEST_F(SpellingTest, LookupFailures) {
  auto missing = lstatSpelling(dir_.path(), "missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  auto missingAccent = lstatSpelling(dir_.path(), kCafeNFC);
  ASSERT_FALSE(missingAccent.has_value());
  EXPECT_TRUE(IsNotFound(missingAccent.error()));
  EXPECT_EQ(As<spellingClashError>(missingAccent.error()), nullptr);

  // A failure other than "not found" comes back unchanged, even for a name with other compositions.
  auto tooLong = lstatSpelling(dir_.path(), std::string(300, 'e') + "\xCC\x81");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_FALSE(IsNotFound(tooLong.error()));
  EXPECT_NE(tooLong.error().Message().find("file name too long"), std::string::npos) << tooLong.error().Message();
}

TEST_F(SpellingTest, ShortNameAliasesAreNotRefusedForOwnNames) {
  // Linux keeps no 8.3 aliases: a name with "~" that exists is the entry's own name, in any letter case.
  Write("REPORT~1.DOC");
  EXPECT_TRUE(refuseShortNameAlias(dir_.path(), "REPORT~1.DOC").has_value());
  EXPECT_TRUE(refuseShortNameAlias(dir_.path(), "report~1.doc").has_value());
  EXPECT_TRUE(refuseShortNameAlias(dir_.path(), "ABSENT~1.DOC").has_value());
  EXPECT_TRUE(lstatSpelling(dir_.path(), "REPORT~1.DOC").has_value());

  const Error err = NewShortNameAliasError("ANNUAL~1.DOC", "Annual Report.docx");
  ASSERT_NE(As<shortNameAliasError>(err), nullptr);
  EXPECT_EQ(As<shortNameAliasError>(err)->longName, "Annual Report.docx");
  EXPECT_EQ(err.Message(),
            "\"ANNUAL~1.DOC\" is the short name Windows gives \"Annual Report.docx\", so writing it would change that "
            "file; rename one of them, then try again");
}

TEST_F(SpellingTest, ExistingSpelledPath) {
  const std::string dirOnDisk = "R\xC3\xA9sum\xC3\xA9s";  // composed on disk...
  const std::string dirAsked = "Re\xCC\x81sume\xCC\x81s";  // ...asked for decomposed
  Write(dirOnDisk + "/" + kCafeNFD);
  Write("plain/file.txt");
  const std::string root = dir_.path();

  struct Case {
    std::string rel;
    std::string want;
  };
  const Case cases[] = {
      {dirAsked + "/" + kCafeNFC, root + "/" + dirOnDisk + "/" + kCafeNFD},
      {dirAsked + "\\" + kCafeNFC, root + "/" + dirOnDisk + "/" + kCafeNFD},
      // From the first missing component on, the rest as given.
      {dirAsked + "/missing/" + kCafeNFC, root + "/" + dirOnDisk + "/missing/" + kCafeNFC},
      {"new/" + dirAsked, root + "/new/" + dirAsked},
      // A path that runs through a file does not exist either.
      {"plain/file.txt/below", root + "/plain/file.txt/below"},
      {"plain/./file.txt", root + "/plain/file.txt"},
      {"", root},
  };
  for (const Case& c : cases) {
    auto got = existingSpelledPath(root, c.rel);
    ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.rel;
  }
}

TEST_F(SpellingTest, ExistingSpelledPathReturnsClashes) {
  Write("d/" + kPairNFC);
  Write("d/" + kPairNFD);
  auto got = existingSpelledPath(dir_.path(), "d/" + kPairMixed + "/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(As<spellingClashError>(got.error()), nullptr);
}

}  // namespace spelling_test
}  // namespace quillomar::pathrules
