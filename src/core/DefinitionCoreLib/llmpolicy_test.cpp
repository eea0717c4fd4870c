#include "core/DefinitionCoreLib/llmpolicy.h"

#include <gtest/gtest.h>

namespace quillomar::definitioncore {
namespace llmpolicy_test {

LLMExecutionPolicy Policy(int64_t calls, int64_t batch, int64_t input, int64_t output) {
  LLMExecutionPolicy p;
  p.MaxCallsPerExecution = calls;
  p.MaxBatchItems = batch;
  p.MaxInputBytes = input;
  p.MaxOutputTokens = output;
  return p;
}

TEST(LLMPolicyTest, LimitsInOrder) {
  struct Case {
    LLMExecutionPolicy policy;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {Policy(1, 1, 1, 1), nullptr},
      {Policy(1, 1, 1048576, 16384), nullptr},
      {Policy(1000000, 1000000, 10, 10), nullptr},  // calls and batch items have no upper bound
      {Policy(0, 0, 0, 0), "llmPolicy.maxCallsPerExecution must be at least 1"},  // calls first
      {Policy(-1, 1, 1, 1), "llmPolicy.maxCallsPerExecution must be at least 1"},
      {Policy(1, 0, 0, 0), "llmPolicy.maxBatchItems must be at least 1"},
      {Policy(1, 1, 0, 1), "llmPolicy.maxInputBytes must be between 1 and 1048576"},
      {Policy(1, 1, -5, 1), "llmPolicy.maxInputBytes must be between 1 and 1048576"},
      {Policy(1, 1, 1048577, 0), "llmPolicy.maxInputBytes must be between 1 and 1048576"},
      {Policy(1, 1, 1, 0), "llmPolicy.maxOutputTokens must be between 1 and 16384"},
      {Policy(1, 1, 1, 16385), "llmPolicy.maxOutputTokens must be between 1 and 16384"},
  };
  for (const auto& c : cases) {
    const Status st = ValidateLLMExecutionPolicyLimits(&c.policy);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ValidateLLMExecutionPolicyLimits(nullptr).error().Message(), "llmPolicy is required");
  EXPECT_EQ(ValidateLLMExecutionPolicyLimits(std::optional<LLMExecutionPolicy>()).error().Message(),
            "llmPolicy is required");
  EXPECT_TRUE(ValidateLLMExecutionPolicyLimits(std::optional(Policy(1, 1, 1, 1))).has_value());
}

TEST(LLMPolicyTest, JsonForm) {
  LLMExecutionPolicy p = Policy(3, 2, 4096, 512);
  p.ResponseSchema = *json::Parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
  auto text = json::Marshal(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"maxCallsPerExecution":3,"maxBatchItems":2,"maxInputBytes":4096,"maxOutputTokens":512,)"
            R"("responseSchema":{"properties":{"a":{},"b":{}},"type":"object"}})");
  LLMExecutionPolicy back;
  ASSERT_TRUE(json::Unmarshal(*text, back).has_value());
  EXPECT_EQ(back.MaxInputBytes, 4096);
  EXPECT_EQ(*json::Canonical(back.ResponseSchema), *json::Canonical(p.ResponseSchema));

  for (const char* bad : {
           R"({"maxCallsPerExecution":1,"extra":true})",
           R"({"maxCallsPerExecution":1.5})",
           R"({"responseSchema":"object"})",
           R"({"responseSchema":[]})",
       }) {
    LLMExecutionPolicy out;
    EXPECT_FALSE(json::Unmarshal(bad, out).has_value()) << bad;
  }
  LLMExecutionPolicy nullSchema;
  ASSERT_TRUE(json::Unmarshal(R"({"maxBatchItems":7,"responseSchema":null})", nullSchema).has_value());
  EXPECT_EQ(nullSchema.MaxBatchItems, 7);
  EXPECT_TRUE(nullSchema.ResponseSchema.IsNull());
}

}  // namespace llmpolicy_test
}  // namespace quillomar::definitioncore
