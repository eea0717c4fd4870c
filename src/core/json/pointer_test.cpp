#include "core/json/pointer.h"

#include <gtest/gtest.h>

namespace quillomar::json {
namespace pointer_test {

TEST(JSONPointer, EscapesTildeBeforeSlash) {
  EXPECT_EQ(EscapePointerToken("a/b~c"), "a~1b~0c");
  EXPECT_EQ(EscapePointerToken("~1"), "~01");  // a literal "~1" must not read back as "/"
  EXPECT_EQ(EscapePointerToken(""), "");
  std::string out = "/x/";
  AppendPointerToken(out, "y/z");
  EXPECT_EQ(out, "/x/y~1z");
}

}  // namespace pointer_test
}  // namespace quillomar::json
