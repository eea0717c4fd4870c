#include "core/RIREde/llm-client/provider-content-accumulator/chat.h"

#include <gtest/gtest.h>

namespace quillomar::accumulator {
namespace {

ollama::OllamaCompletionResponse Chunk(const std::string& json) {
  auto r = ollama::DecodeOllamaCompletionResponse(json);
  EXPECT_TRUE(r.has_value()) << json;
  return *r;
}

std::string FinalMessage(const std::vector<std::string>& chunks) {
  OllamaChatContentAccumulator acc;
  for (const std::string& c : chunks) acc.HandleRawDelta(Chunk(c));
  auto r = acc.FinalizeCompletionResponse();
  if (!r) return "<none>";
  return *r->Message->MarshalJSON();
}

TEST(OllamaAccumulator, MergesChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"roles",
       {R"({"message":{"role":"assistant","content":"a"}})", R"({"message":{"role":"","content":"b"}})",
        R"({"message":{"role":"  ","content":"c"}})"},
       R"({"role":"assistant","content":"abc"})"},
      {"no role", {R"({"message":{"content":"x"}})"}, R"({"role":"assistant","content":"x"})"},
      {"later role wins",
       {R"({"message":{"role":"assistant","content":""}})", R"({"message":{"role":"tool","content":""}})"},
       R"({"role":"tool","content":""})"},
      {"thinking strings",
       {R"({"message":{"role":"assistant","content":"","thinking":"a"}})",
        R"({"message":{"role":"assistant","content":"","thinking":""}})",
        R"({"message":{"role":"assistant","content":"","thinking":"b"}})",
        R"({"message":{"role":"assistant","content":"","thinking":"c"}})"},
       R"({"role":"assistant","content":"","thinking":"abc"})"},
      {"thinking object then string",
       {R"({"message":{"role":"assistant","content":"","thinking":{"k":1}}})",
        R"({"message":{"role":"assistant","content":"","thinking":"s"}})"},
       R"({"role":"assistant","content":"","thinking":"s"})"},
      {"reasoning value kept",
       {R"({"message":{"role":"assistant","content":"","reasoning":[1]}})"},
       R"({"role":"assistant","content":"","reasoning":[1]})"},
      {"same-id tool calls merge objects",
       {R"({"message":{"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":{"a":1}}}]}})",
        R"({"message":{"role":"assistant","content":"","tool_calls":[{"id":" t1 ","function":{"name":"","arguments":{"b":2}}}]}})"},
       R"({"role":"assistant","content":"","tool_calls":[{"id":" t1 ","type":"function","function":{"name":"f","arguments":{"a":1,"b":2}}}]})"},
      {"same-id string arguments that repeat",
       {R"({"message":{"role":"assistant","content":"","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{\"a\""}}]}})",
        R"({"message":{"role":"assistant","content":"","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{\"a\":1}"}}]}})"},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"","function":{"name":"f","arguments":"{\"a\":1}"}}]})"},
      {"id-less calls stay apart",
       {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]}})",
        R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]}})"},
       R"({"role":"assistant","content":"","tool_calls":[{"type":"","function":{"name":"f","arguments":{}}},{"type":"","function":{"name":"f","arguments":{}}}]})"},
      {"extra strings, arrays, numbers",
       {R"({"message":{"role":"assistant","content":"","s":"ab","a":[1],"n":1,"z":null}})",
        R"({"message":{"role":"assistant","content":"","s":"cd","a":[2,3],"n":2}})"},
       R"({"a":[1,2,3],"content":"","n":2,"role":"assistant","s":"abcd","z":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(FinalMessage(c.chunks), c.want) << c.name;
}

TEST(OllamaAccumulator, MetadataFromLastChunk) {
  OllamaChatContentAccumulator acc;
  EXPECT_FALSE(acc.FinalizeCompletionResponse().has_value());
  acc.HandleRawDelta(Chunk(R"({"model":"a","message":{"role":"assistant","content":"x"}})"));
  acc.HandleRawDelta(Chunk(R"({"model":"b","created_at":"t","done":true,"done_reason":"stop","eval_count":7,"error":"e"})"));
  auto r = acc.FinalizeCompletionResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Model, "b");
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->DoneReason, "stop");
  EXPECT_EQ(r->EvalCount, 7);
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->Message->Content, "x");
}

TEST(StreamJSONMerge, Rules) {
  struct Case {
    std::string e, n, want;
  };
  const Case cases[] = {
      {"", R"("x")", R"("x")"},
      {"", "", ""},
      {R"("a")", R"("b")", R"("ab")"},
      {"[1]", "[2]", "[1,2]"},
      {"1", "2", "2"},
      {R"("a")", "[1]", "[1]"},
      {R"({"b":"x","a":[1]})", R"({"b":"y","c":true})", R"({"a":[1],"b":"xy","c":true})"},
      {"{bad", R"("n")", R"("n")"},
      {R"("a")", "bad", "bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeStreamJSONValue(c.e, c.n), c.want) << c.e << " + " << c.n;
}

openaiapi::ChatCompletionChunk ChatChunk(const std::string& json) {
  auto c = openaiapi::DecodeChatCompletionChunk(json);
  EXPECT_TRUE(c.has_value()) << json;
  return *c;
}

TEST(OpenAIChatAccumulator, MergesOneCompletion) {
  OpenAIChatContentAccumulator acc;
  EXPECT_FALSE(acc.FinalizeChatCompletion().has_value());
  const char* chunks[] = {
      R"({"id":"c1","model":"m","created":5,"choices":[{"index":0,"delta":{"role":"assistant","content":"He","reasoning_content":"th"}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"llo","reasoning_content":"ink","other":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}},{"index":1,"id":"call_2","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3}})",
  };
  for (const char* c : chunks) ASSERT_TRUE(acc.HandleRawDelta(ChatChunk(c)).has_value());
  auto done = acc.FinalizeChatCompletion();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->choices.size(), 1u);
  const auto& msg = done->choices[0].message;
  EXPECT_EQ(msg.role, "assistant");
  EXPECT_EQ(msg.content, "Hello");
  ASSERT_EQ(msg.toolCalls.size(), 2u);
  EXPECT_EQ(msg.toolCalls[0].id, "call_1");
  EXPECT_EQ(msg.toolCalls[0].name, "f");
  EXPECT_EQ(msg.toolCalls[0].arguments, R"({"a":1})");
  EXPECT_EQ(msg.toolCalls[1].name, "g");
  EXPECT_EQ(done->choices[0].finishReason, "tool_calls");
  EXPECT_FALSE(done->usage.IsNull());

  auto extras = acc.MessageExtraFields(0);
  ASSERT_TRUE(extras.has_value());
  EXPECT_EQ(extras->size(), 1u);  // the null member is not collected
  EXPECT_EQ(extras->at("reasoning_content"), R"("think")");
  EXPECT_FALSE(acc.MessageExtraFields(1).has_value());

  auto refused = acc.HandleRawDelta(ChatChunk(R"({"id":"c2","choices":[{"index":0,"delta":{"content":"x"}}]})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "openai: stream accumulator rejected chunk");
  EXPECT_EQ(acc.FinalizeChatCompletion()->choices[0].message.content, "Hello");
}

}  // namespace
}  // namespace quillomar::accumulator
