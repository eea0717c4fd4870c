#include "core/RIREde/llm-client/provider-content-accumulator/responses.h"

#include <gtest/gtest.h>

namespace quillomar::accumulator {
namespace {

openaiapi::ResponseStreamEvent Ev(const std::string& json) {
  auto e = openaiapi::DecodeResponseStreamEvent(json);
  EXPECT_TRUE(e.has_value()) << json;
  return *e;
}

openaiapi::Response Final(const std::string& output) {
  auto r = openaiapi::DecodeResponse(R"({"id":"resp_1","output":)" + output + "}");
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::string Out(const std::optional<openaiapi::Response>& r) {
  if (!r) return "<none>";
  return *json::Write(json::Value::Array(r->Output()), json::kPlain);
}

struct Case {
  std::string name;
  std::vector<std::string> events;
  std::string finalOutput;
  std::string want;
};

TEST(ResponsesAccumulator, Reconciles) {
  const std::vector<Case> cases = {
      {"text deltas over empty output",
       {R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_a","delta":"Hel"})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"lo"})"},
       "[]",
       R"([{"type":"message","id":"msg_a","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hello"}]}])"},
      {"deltas without item id",
       {R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})"},
       "[]",
       R"([{"type":"message","id":"msg_0","role":"assistant","status":"completed","content":[{"type":"output_text","text":"x"}]}])"},
      {"deltas win over done",
       {R"({"type":"response.output_text.delta","output_index":0,"delta":"a"})",
        R"({"type":"response.output_text.done","output_index":0,"text":"other"})"},
       "[]",
       R"([{"type":"message","id":"msg_0","role":"assistant","status":"completed","content":[{"type":"output_text","text":"a"}]}])"},
      {"done text without deltas, latest done wins",
       {R"({"type":"response.output_text.done","output_index":0,"text":"first"})",
        R"({"type":"response.output_text.done","output_index":0,"text":"second"})",
        R"({"type":"response.refusal.delta","output_index":0,"delta":"no"})"},
       "[]",
       R"([{"type":"message","id":"msg_0","role":"assistant","status":"completed","content":[{"type":"output_text","text":"second"},{"type":"refusal","refusal":"no"}]}])"},
      {"final text wins",
       {R"({"type":"response.output_text.delta","output_index":0,"delta":"stream"})"},
       R"([{"type":"message","id":"m","role":"assistant","status":"completed","content":[{"type":"output_text","text":"final"}]}])",
       R"([{"type":"message","id":"m","role":"assistant","status":"completed","content":[{"type":"output_text","text":"final"}]}])"},
      {"arguments at position 1",
       {R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"fc_1","delta":"{\"a\":"})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"1}"})",
        R"({"type":"response.function_call_arguments.done","output_index":1,"name":"f","arguments":"ignored"})"},
       R"([{"type":"reasoning","id":"rs_1"}])",
       R"([{"type":"reasoning","id":"rs_1"},{"type":"function_call","status":"completed","id":"fc_1","call_id":"fc_1","name":"f","arguments":"{\"a\":1}"}])"},
      {"blank final arguments take the stream's",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":""}})",
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{}"})"},
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":" ","status":"completed"}])",
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{}","status":"completed"}])"},
      {"final arguments kept after an item event",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1"}})",
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"s\":1}"})"},
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{\"f\":1}","status":"completed"}])",
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{\"f\":1}","status":"completed"}])"},
      {"final arguments replaced without item events",
       {R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"s\":1}"})"},
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{\"f\":1}","status":"completed"}])",
       R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{\"s\":1}","status":"completed"}])"},
      {"empty custom input done creates nothing",
       {R"({"type":"response.custom_tool_call_input.done","output_index":0,"input":""})"},
       "[]",
       "[]"},
      {"custom input deltas",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"custom_tool_call","call_id":"cc","name":"patch"}})",
        R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"ctc_1","delta":"a"})",
        R"({"type":"response.custom_tool_call_input.delta","output_index":0,"delta":"b"})"},
       "[]",
       R"([{"type":"custom_tool_call","call_id":"cc","name":"patch","id":"ctc_1","input":"ab"}])"},
      {"events only at position 3",
       {R"({"type":"response.output_text.delta","output_index":3,"delta":"x"})"},
       "[]",
       R"([{"type":"message","id":"msg_3","role":"assistant","status":"completed","content":[{"type":"output_text","text":"x"}]}])"},
      {"blank message id takes the learned id",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_s"}})"},
       R"([{"type":"message","id":"","role":"assistant","content":[{"type":"output_text","text":"t"}]}])",
       R"([{"type":"message","id":"msg_s","role":"assistant","content":[{"type":"output_text","text":"t"}],"status":"completed"}])"},
      {"ignored events",
       {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"x"})"},
       R"([{"type":"reasoning"}])",
       R"([{"type":"reasoning"}])"},
  };
  for (const Case& c : cases) {
    OpenAIResponsesContentAccumulator acc;
    for (const std::string& e : c.events) acc.HandleRawDelta(Ev(e));
    openaiapi::Response final = Final(c.finalOutput);
    EXPECT_EQ(Out(acc.FinalizeResponse(&final)), c.want) << c.name;
  }
}

TEST(ResponsesAccumulator, AbsentAndUntouched) {
  OpenAIResponsesContentAccumulator acc;
  EXPECT_FALSE(acc.FinalizeResponse(nullptr).has_value());
  openaiapi::Response final = Final(R"([{"type":"message"}])");
  auto same = acc.FinalizeResponse(&final);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->object, final.object);  // nothing recorded: returned as it is, no defaults filled
}

}  // namespace
}  // namespace quillomar::accumulator
