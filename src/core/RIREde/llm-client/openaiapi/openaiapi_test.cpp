#include "core/RIREde/llm-client/openaiapi/openaiapi.h"

#include <gtest/gtest.h>

namespace quillomar::openaiapi {
namespace {

TEST(OpenAIAPI, InputItemForms) {
  json::Value typed = *json::Parse(R"({"type":"function_call_output","call_id":"c","output":"<ok>"})");
  EXPECT_EQ(*MarshalInputItem(ResponseInputItem::Typed(typed)),
            R"({"type":"function_call_output","call_id":"c","output":"\u003cok\u003e"})");
  EXPECT_EQ(ResponseInputItem::Typed(typed).TypedType(), "function_call_output");
  EXPECT_EQ(*MarshalInputItem(ResponseInputItem::VerbatimJSON(R"({"b":1, "a":2})")), R"({"b":1, "a":2})");
  EXPECT_EQ(*MarshalInputItem(ResponseInputItem::VerbatimBytes({'{', '}'})), "{}");
  EXPECT_TRUE(ResponseInputItem::VerbatimText("x").IsVerbatim());
  EXPECT_EQ(ResponseInputItem::VerbatimText("x").TypedType(), "");
}

TEST(OpenAIAPI, DecodesStreamEvents) {
  auto e = DecodeResponseStreamEvent(
      R"({"type":"response.output_item.added","output_index":2,"item_id":"x","item":{"type":"message","id":"m"},"sequence_number":4})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, "response.output_item.added");
  EXPECT_EQ(e->outputIndex, 2);
  ASSERT_TRUE(e->item.has_value());
  EXPECT_EQ(MemberText(*e->item, "id"), "m");
  auto done = DecodeResponseStreamEvent(R"({"type":"response.completed","response":{"id":"r","output":[{"type":"x"}]}})");
  ASSERT_TRUE(done->response.has_value());
  EXPECT_EQ(done->response->Output().size(), 1u);
  EXPECT_FALSE(DecodeResponseStreamEvent("[]").has_value());
  EXPECT_FALSE(DecodeResponseStreamEvent("{").has_value());
}

TEST(OpenAIAPI, ChatAccumulatorMergesByIndex) {
  ChatCompletionAccumulator acc;
  const char* chunks[] = {
      R"({"id":"x","model":"m","created":1,"service_tier":"default","choices":[{"index":1,"delta":{"role":"assistant","content":"b"}},{"index":0,"delta":{"content":"a"}}]})",
      R"({"id":"x","choices":[{"index":1,"delta":{"content":"B","refusal":"r","tool_calls":[{"index":3,"id":"t","type":"function","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"id":"x","choices":[{"index":1,"delta":{"tool_calls":[{"index":3,"id":"ignored","function":{"name":"g","arguments":"}"}}]},"finish_reason":"tool_calls"}]})",
  };
  for (const char* c : chunks) ASSERT_TRUE(acc.AddChunk(*DecodeChatCompletionChunk(c)));
  const ChatCompletion& done = acc.Completion();
  ASSERT_EQ(done.choices.size(), 2u);
  EXPECT_EQ(done.choices[0].index, 1);
  EXPECT_EQ(done.choices[0].message.content, "bB");
  EXPECT_EQ(done.choices[0].message.refusal, "r");
  ASSERT_EQ(done.choices[0].message.toolCalls.size(), 1u);
  EXPECT_EQ(done.choices[0].message.toolCalls[0].id, "t");
  EXPECT_EQ(done.choices[0].message.toolCalls[0].name, "f");
  EXPECT_EQ(done.choices[0].message.toolCalls[0].arguments, "{}");
  EXPECT_EQ(done.choices[1].message.content, "a");
  EXPECT_FALSE(acc.AddChunk(*DecodeChatCompletionChunk(R"({"id":"y","choices":[]})")));
  auto text = json::Marshal(done);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("service_tier":"default")"), std::string::npos);
  EXPECT_EQ(text->rfind(R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[)", 0), 0u);
}

}  // namespace
}  // namespace quillomar::openaiapi
