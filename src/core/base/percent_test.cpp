#include "core/base/percent.h"

#include <gtest/gtest.h>

namespace quillomar {

TEST(PercentDecode, EscapesAndMalformedInput) {
  struct Case {
    std::string in;
    bool plusAsSpace;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"docs%2Fplan.md", false, "docs/plan.md"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%41%62", false, "Ab"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plusAsSpace), c.want) << c.in;
}

}  // namespace quillomar
