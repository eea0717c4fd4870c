#include "core/RIREde/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

namespace quillomar::tokenizer {
namespace tokenizer_test {

TEST(NopTokenizerTest, AnswersEverythingWithNothing) {
  NopTokenizer t;
  ITokenizer& i = t;
  EXPECT_EQ(i.GetName(), "NopTokenizer");
  EXPECT_TRUE(i.LoadModel("any"));
  auto enc = i.Encode("some words");
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->empty());
  auto dec = i.Decode({1, 2, 3});
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, "");
  auto n = i.GetTokenCountForString("some words");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace tokenizer_test
}  // namespace quillomar::tokenizer
