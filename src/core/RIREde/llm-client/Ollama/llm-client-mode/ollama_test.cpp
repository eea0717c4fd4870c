#include "core/RIREde/llm-client/Ollama/llm-client-mode/ollama.h"

#include <gtest/gtest.h>

namespace quillomar::ollama {
namespace {

TEST(OllamaMessage, ExtraMembersRoundTrip) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // No extras: declared order.
      {R"({"content":"c","role":"user","tool_call_id":"t"})", R"({"role":"user","content":"c","tool_call_id":"t"})"},
      // An unknown member survives; with extras the members come out sorted.
      {R"({"role":"user","content":"c","name":"bob","z":{"b":1,"a":2}})",
       R"({"content":"c","name":"bob","role":"user","z":{"b":1,"a":2}})"},
      {R"({"role":"assistant","content":"","thinking":{"x":1},"tool_calls":[{"type":"function","function":{"name":"f","arguments":{"a":1}}}]})",
       R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":{"a":1}}}],"thinking":{"x":1}})"},
  };
  for (const Case& c : cases) {
    OllamaChatMessage m;
    ASSERT_TRUE(m.UnmarshalJSON(c.in).has_value()) << c.in;
    auto out = m.MarshalJSON();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.out) << c.in;
  }
  // The record's own member wins over an extra of the same name.
  OllamaChatMessage own;
  own.Role = "user";
  own.Content = "mine";
  own.ExtraFields["content"] = R"("theirs")";
  own.ExtraFields["name"] = R"("n")";
  EXPECT_EQ(*own.MarshalJSON(), R"({"content":"mine","name":"n","role":"user"})");
  // An answer message keeps "images" and "tool_call_id" as extras.
  OllamaCompletionMessage answer;
  ASSERT_TRUE(answer.UnmarshalJSON(R"({"role":"assistant","content":"x","images":["a"],"tool_call_id":"t"})"));
  EXPECT_EQ(answer.ExtraFields.size(), 2u);
  EXPECT_EQ(answer.ExtraFields["images"], R"(["a"])");
  OllamaChatMessage bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"role":5})").has_value());
}

TEST(OllamaMessage, ThinkingSummaryText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"role":"assistant","content":"","thinking":{"a":1}})", R"({"a":1})"},
      {R"({"role":"assistant","content":"","thinking":"","reasoning":"why"})", "why"},
      {R"({"role":"assistant","content":"","thinking":"plain"})", "plain"},
      {R"({"role":"assistant","content":""})", ""},
  };
  for (const Case& c : cases) {
    OllamaCompletionMessage m;
    ASSERT_TRUE(m.UnmarshalJSON(c.in));
    EXPECT_EQ(m.ThinkingSummaryText(), c.want) << c.in;
  }
  EXPECT_EQ(ThinkingSummaryText(nullptr), "");
}

std::string RequestJSON(const llmclient::LLMOptionOverride& o) {
  OllamaCompletionRequest r;
  r.Model = "m";
  r.ApplyFromLLMOptionOverride(&o);
  return *r.ConvertToString();
}

TEST(OllamaRequest, OptionsFromOverride) {
  struct Case {
    std::string name;
    llmclient::LLMOptionOverride o;
    std::string want;
  };
  auto with = [](auto fn) {
    llmclient::LLMOptionOverride o;
    fn(o);
    return o;
  };
  const std::string head = R"({"model":"m","messages":[],"tools":null,)";
  std::vector<Case> cases = {
      {"nothing", {}, head + R"("stream":false})"},
      {"strength trimmed", with([](auto& o) { o.ThinkingStrength = " High "; }), head + R"("think":"high","stream":false})"},
      {"unknown strength with enabled", with([](auto& o) {
         o.ThinkingStrength = "max";
         o.ThinkingEnabled = true;
       }),
       head + R"("stream":false})"},
      {"disabled wins", with([](auto& o) {
         o.ThinkingStrength = "high";
         o.ThinkingEnabled = false;
       }),
       head + R"("think":false,"stream":false})"},
      {"enabled", with([](auto& o) { o.ThinkingEnabled = true; }), head + R"("think":true,"stream":false})"},
      {"cap below", with([](auto& o) {
         o.NumPredict = 4096;
         o.MaxTokenCap = 1000;
       }),
       head + R"("stream":false,"options":{"num_predict":1000}})"},
      {"cap zero ignored", with([](auto& o) {
         o.NumPredict = 4096;
         o.MaxTokenCap = 0;
       }),
       head + R"("stream":false,"options":{"num_predict":4096}})"},
      {"cap alone", with([](auto& o) { o.MaxTokenCap = 700; }), head + R"("stream":false,"options":{"num_predict":700}})"},
      {"json mode and sampling", with([](auto& o) {
         o.JsonMode = true;
         o.Temperature = 0.5;
         o.ContextLength = 8192;
         o.RopeFrequency = 2;
         o.RepeatPenalty = 1.1;
       }),
       head + R"("stream":false,"format":"json","options":{"temperature":0.5,"num_ctx":8192,"rope_frequency_base":2,"repeat_penalty":1.1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestJSON(c.o), c.want) << c.name;
}

TEST(OllamaRequest, ToolsAndEmbedding) {
  OllamaCompletionRequest r;
  r.Model = "m";
  ASSERT_TRUE(r.AddToolUsage({}));
  EXPECT_TRUE(r.Tools.IsNull());
  auto fn = std::make_shared<llmclient::LLMFunction>();
  fn->Name = "search";
  fn->Parameters.Type = "object";
  ASSERT_TRUE(r.AddToolUsage({fn}));
  ASSERT_TRUE(r.Tools.IsArray());
  EXPECT_EQ(r.Tools.Items()[0].Find("type")->Text(), "function");

  EmbeddingRequest e;
  e.Model = "emb";
  e.Input = {"a"};
  llmclient::LLMOptionOverride empty;
  e.ApplyFromLLMOptionOverride(&empty);
  EXPECT_EQ(*e.ConvertToString(), R"({"model":"emb","input":["a"],"options":{}})");
  llmclient::LLMOptionOverride some;
  some.NumPredict = 3;
  some.MaxTokenCap = 1;
  some.ThinkingEnabled = true;
  EmbeddingRequest e2;
  e2.ApplyFromLLMOptionOverride(&some);
  EXPECT_EQ(*e2.ConvertToString(), R"({"model":"","input":[],"options":{"num_predict":3}})");

  EmbeddingResponse resp;
  ASSERT_TRUE(json::Unmarshal(R"({"model":"emb","embeddings":[[0.5,1]],"total_duration":3})", resp));
  EXPECT_EQ(resp.ToLLMEmbeddingResponse().Embeddings, (std::vector<std::vector<double>>{{0.5, 1}}));
}

TEST(OllamaResponse, DecodesChunk) {
  auto r = DecodeOllamaCompletionResponse(
      R"({"model":"llama","created_at":"t","message":{"role":"assistant","content":"hi","name":"x"},"done":true,"eval_count":5,"new":1})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->Message.has_value());
  EXPECT_EQ(r->Message->Content, "hi");
  EXPECT_EQ(r->Message->ExtraFields.at("name"), R"("x")");
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->EvalCount, 5);
}

}  // namespace
}  // namespace quillomar::ollama
