#include "core/RIREde/llm-client/common/message.h"

#include <gtest/gtest.h>

#include "core/RIREde/llm-client/common/tools.h"

namespace quillomar::llmclient {
namespace message_test {

ThinkingSegment Seg(std::string id, std::string kind = "", std::string content = "") {
  ThinkingSegment s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.Content = std::move(content);
  return s;
}

LLMProperty Prop(std::string type, std::string description) {
  LLMProperty p;
  p.Type = std::move(type);
  p.Description = std::move(description);
  return p;
}

json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string MarshalOrDie(const ChatMessage& m) {
  auto text = json::Marshal(m);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(ChatMessageTest, EffectiveMessageType) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {" SEARCH ", "search"}, {"search", "search"}, {"searches", "text"}, {"", "text"}, {"text", "text"},
  };
  for (const auto& c : cases) {
    ChatMessage m;
    m.MessageType = c.type;
    EXPECT_EQ(m.EffectiveMessageType(), c.want) << c.type;
    EXPECT_EQ(m.ShouldSkipProviderRawHistory(), std::string_view(c.want) == "search") << c.type;
  }
  EXPECT_EQ(EffectiveMessageType(nullptr), "text");
  EXPECT_FALSE(ShouldSkipProviderRawHistory(nullptr));
}

TEST(ToolCallArgumentsTest, Parse) {
  struct Case {
    const char* text;
    const char* wantArgs;
    const char* wantErrPrefix;  // nullptr: no error
  } cases[] = {
      {"", "{}", nullptr},
      {"null", "{}", "tool call arguments must be a JSON object"},
      {"[1]", "{}", "tool call arguments are not valid JSON: "},
      {"{", "{}", "tool call arguments are not valid JSON: "},
      {"\"x\"", "{}", "tool call arguments are not valid JSON: "},
      {R"({"a":1,"b":{"c":[true]}})", R"({"a":1,"b":{"c":[true]}})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseToolCallArguments(c.text);
    EXPECT_TRUE(got.arguments.IsObject()) << c.text;
    EXPECT_EQ(*json::Write(got.arguments, json::kCompact), c.wantArgs) << c.text;
    if (c.wantErrPrefix == nullptr) {
      EXPECT_FALSE(got.err.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.err.has_value()) << c.text;
      EXPECT_EQ(got.err->Message().rfind(c.wantErrPrefix, 0), 0u) << got.err->Message();
      EXPECT_GT(got.err->Message().size(), std::string_view(c.wantErrPrefix).size() - 1) << c.text;
    }
  }
  // The reader's reason is kept as the cause.
  auto bad = ParseToolCallArguments("{");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(Is(*bad.err, json::ErrUnexpectedEnd()) || Is(*bad.err, json::ErrSyntax())) << bad.err->Message();
}

TEST(ToolCallArgumentsTest, ToJSONStringSortsMembers) {
  EXPECT_EQ(ToolCallArgumentsToJSONString(std::nullopt), "{}");
  EXPECT_EQ(ToolCallArgumentsToJSONString(ParseOrDie(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(ToolCallArgumentsToJSONString(json::Value::Object()), "{}");
  // A value no JSON can express falls back to the empty object.
  json::Value bad = json::Value::Object();
  bad.Add("x", json::Value::Double(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(ToolCallArgumentsToJSONString(bad), "{}");
}

TEST(ToolCallArgumentsTest, InvalidArgumentsToolResult) {
  ToolCall call;
  call.ArgumentsError = "tool call arguments must be a JSON object";
  EXPECT_EQ(InvalidArgumentsToolResult(call),
            "The tool was not run: tool call arguments must be a JSON object. Call the tool again with complete, "
            "valid JSON arguments.");
}

TEST(ChatMessageTest, AppendThinkingSegments) {
  const std::vector<ThinkingSegment> incoming = {Seg("x", "thinking", "a"), Seg("x", "thinking", "b"), Seg("", "", "c")};
  ChatMessage empty;
  empty.AppendThinkingSegments(incoming);
  EXPECT_EQ(empty.ThinkingSegments, incoming);

  ChatMessage holdsX;
  holdsX.ThinkingSegments = {Seg("x", "thinking", "old")};
  holdsX.AppendThinkingSegments(incoming);
  ASSERT_EQ(holdsX.ThinkingSegments.size(), 1u);
  EXPECT_EQ(holdsX.ThinkingSegments[0].Content, "old");

  ChatMessage holdsY;
  holdsY.ThinkingSegments = {Seg("y")};
  holdsY.AppendThinkingSegments({Seg("z"), Seg("  "), Seg("z"), Seg("y"), Seg("w")});
  ASSERT_EQ(holdsY.ThinkingSegments.size(), 3u);
  EXPECT_EQ(holdsY.ThinkingSegments[1].ID, "z");
  EXPECT_EQ(holdsY.ThinkingSegments[2].ID, "w");

  holdsY.AppendThinkingSegments({});
  EXPECT_EQ(holdsY.ThinkingSegments.size(), 3u);
}

ChatMessage RichMessage() {
  ChatMessage m;
  m.ID = "m1";
  m.Role = "assistant";
  m.Content = "hello";
  ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function.Name = "read";
  call.Function.Arguments = ParseOrDie(R"({"path":"a.txt","opts":{"n":1}})");
  m.ToolCalls = {call, std::nullopt};
  MessageReference ref;
  ref.Kind = "url_citation";
  ref.URL = "https://example.com";
  ref.StartIndex = 0;
  ref.EndIndex = 5;
  ref.CitedText = "hello";
  m.References = {ref};
  SearchState state;
  state.ID = "s1";
  SearchActivity act;
  act.ID = "a1";
  act.Kind = "search";
  act.Status = "completed";
  SearchResult result;
  result.Title = "t";
  result.URL = "u";
  result.Metadata = ParseOrDie(R"({"k":"v"})");
  act.Results = {result};
  state.Activities = {act};
  m.SearchState = state;
  m.ToolResultDetails = ParseOrDie(R"({"rows":[1,2],"ok":true})");
  auto tool = std::make_shared<LLMFunction>();
  tool->Name = "read";
  m.ActivatedTools = {tool};
  m.ToolCallID = "";
  return m;
}

TEST(ChatMessageTest, DeepCopyIsIndependentButSharesDeclarations) {
  ChatMessage src = RichMessage();
  const std::string before = MarshalOrDie(src);
  ChatMessage copy = src.DeepCopy();
  EXPECT_EQ(MarshalOrDie(copy), before);
  EXPECT_EQ(copy.ActivatedTools[0].get(), src.ActivatedTools[0].get());

  copy.ToolCalls[0]->Function.Arguments->Set("path", json::Value::String("b.txt"));
  *copy.References[0].StartIndex = 3;
  *copy.References[0].CitedText = "changed";
  copy.SearchState->Activities[0].Results[0].Metadata.Set("k", json::Value::String("w"));
  copy.ToolResultDetails.Set("ok", json::Value::Bool(false));
  *copy.ToolCallID = "changed";
  EXPECT_EQ(MarshalOrDie(src), before);
}

TEST(ChatMessageTest, ToolCallIDPresentEmptyAndAbsentRoundTrip) {
  ChatMessage present;
  present.Role = "tool";
  present.ToolCallID = "";
  ChatMessage absent;
  absent.Role = "tool";
  const std::string presentText = MarshalOrDie(present);
  const std::string absentText = MarshalOrDie(absent);
  EXPECT_EQ(presentText, R"({"role":"tool","content":"","tool_call_id":""})");
  EXPECT_EQ(absentText, R"({"role":"tool","content":""})");

  ChatMessage back;
  ASSERT_TRUE(json::Unmarshal(presentText, back));
  ASSERT_TRUE(back.ToolCallID.has_value());
  EXPECT_EQ(*back.ToolCallID, "");
  ChatMessage back2;
  ASSERT_TRUE(json::Unmarshal(absentText, back2));
  EXPECT_FALSE(back2.ToolCallID.has_value());
}

TEST(ChatMessageTest, JSONKeysAndOmissions) {
  ChatMessage m = RichMessage();
  m.ContextItems = {{"", "file", "f1", "", ""}};
  EXPECT_EQ(MarshalOrDie(m),
            R"({"id":"m1","role":"assistant","content":"hello","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"read","arguments":{"path":"a.txt","opts":{"n":1}}}},null],)"
            R"("references":[{"kind":"url_citation","title":"","url":"https://example.com","start_index":0,)"
            R"("end_index":5,"cited_text":"hello"}],"context_items":[{"kind":"file","id":"f1"}],)"
            R"("search_state":{"id":"s1","activities":[{"id":"a1","kind":"search","status":"completed",)"
            R"("results":[{"title":"t","url":"u","metadata":{"k":"v"}}]}]},)"
            R"("tool_result_details":{"rows":[1,2],"ok":true},)"
            R"("activated_tools":[{"name":"read","description":"","parameters":{"type":"","properties":null,)"
            R"("visible":null,"additionalProperties":false}}],"tool_call_id":""})");
}

TEST(ChatMessageTest, ValueAndScan) {
  ChatMessage src = RichMessage();
  auto column = src.Value();
  ASSERT_TRUE(column);
  ASSERT_TRUE(std::holds_alternative<sqlitepool::Bytes>(*column));

  ChatMessage back;
  ASSERT_TRUE(back.Scan(*column));
  EXPECT_EQ(MarshalOrDie(back), MarshalOrDie(src));

  const sqlitepool::Value others[] = {sqlitepool::Value(std::string(MarshalOrDie(src))), sqlitepool::Value(),
                                      sqlitepool::Value(int64_t{1})};
  for (const auto& other : others) {
    ChatMessage m;
    m.Content = "kept";
    auto st = m.Scan(other);
    EXPECT_FALSE(st);
    EXPECT_EQ(m.Content, "kept");
  }
}

TEST(ChatMessageTest, ReadingRefusesWrongShapes) {
  const char* bad[] = {
      R"({"role":"user","content":"x","tool_calls":[{"type":"function","function":{"name":"f","arguments":[1]}}]})",
      R"({"role":"user","content":1})",
      R"({"role":"user","content":"x","references":[{"kind":"k","title":"","url":"","start_index":1.5}]})",
      R"([])",
  };
  for (const char* text : bad) {
    ChatMessage m;
    EXPECT_FALSE(json::Unmarshal(text, m)) << text;
  }
}

// The bytes of a tool declaration reach providers and stored request hashes. This test pins them; it is never
// edited to follow a change of the encoding.
TEST(ToolDeclarationTest, GoldenBytes) {
  LLMFunction f;
  f.Name = "read_file";
  f.Description = "Read a file <fast> & safe";
  f.Parameters.Type = "object";
  PropertyMap props;
  props.Set("path", Prop("string", "Path to read"));
  props.Set("limit", Prop("integer", ""));
  LLMProperty mode = Prop("string", "How");
  mode.Enum = {"text", "bytes"};
  props.Set("mode", mode);
  LLMProperty tags = Prop("array", "Tags");
  tags.Items = std::make_shared<LLMProperty>(Prop("string", ""));
  props.Set("tags", tags);
  LLMProperty opts = Prop("object", "Options");
  opts.Properties = PropertyMap();
  opts.Properties->Set("z", Prop("boolean", ""));
  opts.Properties->Set("a", Prop("", "any"));
  opts.Required = {"z"};
  opts.AdditionalProperties = false;
  opts.AnyOf = {Prop("null", "")};
  props.Set("opts", opts);
  f.Parameters.Properties = props;
  f.Parameters.Required = {"path"};

  const char* golden =
      R"({"name":"read_file","description":"Read a file \u003cfast\u003e \u0026 safe","parameters":{"type":"object",)"
      R"("properties":{"path":{"type":"string","description":"Path to read"},"limit":{"type":"integer",)"
      R"("description":""},"mode":{"type":"string","description":"How","enum":["text","bytes"]},"tags":{)"
      R"("type":"array","description":"Tags","items":{"type":"string","description":""}},"opts":{"type":"object",)"
      R"("description":"Options","properties":{"z":{"type":"boolean","description":""},"a":{"description":"any"}},)"
      R"("required":["z"],"anyOf":[{"type":"null","description":""}],"additionalProperties":false}},)"
      R"("required":["path"],"visible":null,"additionalProperties":false}})";
  auto text = json::Marshal(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);

  // Reading the bytes back keeps the declared order.
  LLMFunction back;
  ASSERT_TRUE(json::Unmarshal(golden, back));
  EXPECT_EQ(*json::Marshal(back), golden);
}

TEST(ToolDeclarationTest, SchemaForms) {
  auto f = std::make_shared<LLMFunction>();
  f->Name = "t";
  f->Description = "";
  f->Parameters.Type = "object";
  f->Parameters.Visible = std::vector<std::string>{"b"};
  f->Parameters.Properties = PropertyMap();
  f->Parameters.Properties->Set("b", Prop("string", "B"));
  f->Parameters.Properties->Set("a", Prop("string", "A"));

  auto tools = ToOpenAITools({nullptr, f});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(*json::Marshal(tools[0]),
            R"({"type":"function","function":{"name":"t","parameters":{"type":"object","properties":{"b":{"type":)"
            R"("string","description":"B"},"a":{"type":"string","description":"A"}},"additionalProperties":false}}})");

  LLMFunctionParams noProps;
  noProps.Type = "object";
  EXPECT_EQ(*json::Marshal(ToJSONSchemaParams(noProps)), R"({"type":"object","properties":{},"additionalProperties":false})");

  auto map = ToJSONSchemaMap(f->Parameters);
  ASSERT_TRUE(map);
  ASSERT_NE(map->Find("properties"), nullptr);
  EXPECT_NE(map->Find("properties")->Find("a"), nullptr);
  EXPECT_EQ(map->Find("visible"), nullptr);
}

}  // namespace message_test
}  // namespace quillomar::llmclient
