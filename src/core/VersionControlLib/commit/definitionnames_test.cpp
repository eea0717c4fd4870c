#include "core/VersionControlLib/commit/definitionnames.h"

#include <string>

#include <gtest/gtest.h>

namespace quillomar::commit {
namespace definitionnames_test {

TEST(DefinitionNamesTest, EntityIDs) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"app-1", true},
      {" app-1\t\n", true},  // surrounding white space is trimmed, not refused
      {std::string(240, 'x'), true},
      {" " + std::string(240, 'x') + " ", true},
      {std::string(241, 'x'), false},
      {"", false},
      {" \u3000 ", false},  // only white space
      {".", false},
      {" .. ", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085 inside the text: a control character
      {"a\xc2\x9f", false},
      {"a\xc2\xa0z", true},   // U+00A0 is not a control character
      {"caf\xc3\xa9", true},
      {"a\xff", true},        // an invalid byte is no control character
  };
  for (const Case& c : cases) EXPECT_EQ(validEntityID(c.text), c.ok) << c.text;
}

TEST(DefinitionNamesTest, Domains) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"apps", true},
      {"capability-approvals", true},
      {"files", false},
      {"Files", true},  // only the exact reserved word
      {" apps", false},
      {"apps\n", false},
      {"", false},
      {std::string(128, 'd'), true},
      {std::string(129, 'd'), false},
      {"a/b", false},
      {"..", false},
      {"a\x01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDefinitionDomain(c.text), c.ok) << c.text;
}

TEST(DefinitionNamesTest, Operations) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"create", true},
      {"user_commit", true},
      {"a", true},
      {"a1-_z", true},
      {std::string(64, 'o'), true},
      {std::string(65, 'o'), false},
      {"", false},
      {"1abc", false},
      {"_abc", false},
      {"Update", false},
      {"upDate", false},
      {"up date", false},
      {"up.date", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDefinitionOperation(c.text), c.ok) << c.text;
}

}  // namespace definitionnames_test
}  // namespace quillomar::commit
