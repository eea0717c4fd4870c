#include "core/UtilsLib/utils/derivedid.h"

#include <gtest/gtest.h>

namespace quillomar::utils {
namespace derivedid_test {

TEST(DerivedIDTest, KnownIdentities) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  const Case cases[] = {
      {{"abc"}, "7697a46f-b283-5da3-8e7c-62c11c03dd9e"},
      {{"a", "b"}, "7b3b400f-4415-5958-a230-454632df1c5d"},
      {{std::string("a\0b", 3)}, "7b3b400f-4415-5958-a230-454632df1c5d"},  // the joining is not escaped
      {{}, "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},                          // zero bytes
      {{""}, "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {{"x", "", "y"}, "ef9fa152-6ce8-589c-b0ea-00a18c7a6799"},              // empty parts still add a NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DerivedID(c.parts), c.want);
    EXPECT_EQ(DerivedID(c.parts), DerivedID(c.parts));
  }
  EXPECT_EQ(DerivedID({"abc"}), "7697a46f-b283-5da3-8e7c-62c11c03dd9e");
  EXPECT_EQ(DerivedID({"a", "b"}), DerivedID(std::vector<std::string>{"a", "b"}));
  EXPECT_NE(DerivedID({"a", "b"}), DerivedID({"b", "a"}));
}

}  // namespace derivedid_test
}  // namespace quillomar::utils
