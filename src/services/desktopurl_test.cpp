#include "services/desktopurl.h"

#include <gtest/gtest.h>

namespace quillomar::services {
namespace {

TEST(IsDesktopURLTest, SchemeFollowedByTwoSlashes) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"quillomar://auth/callback?code=1", true},
      {"  QuilLomar://configure?server=x \n", true},
      {"quillomar:/x", false},
      {"quillomar-staging://x", false},
      {"xquillomar://x", false},
      {"https://quillomar.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDesktopURL(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillomar::services
