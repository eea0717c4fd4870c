#include "core/RIREde/llm-client/OpenAIResponseAPI/rawcodec/rawcodec.h"

#include <gtest/gtest.h>

#include "core/base/uuid.h"
#include "core/json/json.h"

namespace quillomar::rawcodec {
namespace {

using openaiapi::ResponseInputItem;

std::string IDOf(const std::string& group, size_t index) {
  auto v = json::Parse(group);
  EXPECT_TRUE(v.has_value());
  if (!v || index >= v->size()) return "<none>";
  const json::Value* id = v->Items()[index].Find("id");
  return id ? id->Text() : "<none>";
}

TEST(RawCodecNormalize, Items) {
  struct Case {
    std::string in;
    bool kept;
    std::string out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"  ", false, ""},
      {R"({"role":"user","content":"hi"})", false, ""},  // no type
      {R"({"type":"message","role":"user"})", false, ""},
      {R"({"type":"message","role":"user","content":null})", false, ""},
      {R"({"type":"message","role":"user","content":"  "})", false, ""},
      {R"({"type":"message","role":"user","content":[{"text":"x"}]})", false, ""},
      {R"({"type":"message","role":"user","content":" hi "})", true,
       R"({"content":" hi ","role":"user","type":"message"})"},
      {R"({"type":"message","role":"assistant","content":[{"type":"input_text","text":"a"}]})", true,
       R"({"content":[{"type":"output_text","text":"a"}],"role":"assistant","type":"message"})"},
      {R"({"type":"message","role":"developer","content":[{"type":"output_text","text":"a"}]})", true,
       R"({"content":[{"type":"input_text","text":"a"}],"role":"developer","type":"message"})"},
      {R"({"type":"message","role":" User ","content":[{"type":"output_text","text":"a"},{"x":1}]})", true,
       R"({"content":[{"type":"input_text","text":"a"}],"role":" User ","type":"message"})"},
      {R"({"type":"message","role":"tool","content":[{"type":"output_text","text":"a"}]})", true,
       R"({"content":[{"type":"output_text","text":"a"}],"role":"tool","type":"message"})"},
      {R"({"type":"compaction_summary","z":{"b":1,"a":2},"encrypted_content":"e"})", true,
       R"({"encrypted_content":"e","type":"compaction","z":{"b":1,"a":2}})"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeInputItem(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->kept, c.kept) << c.in;
    EXPECT_EQ(r->json, c.out) << c.in;
  }
  EXPECT_FALSE(NormalizeInputItem("[1]").has_value());
  EXPECT_FALSE(NormalizeInputItem(R"({"type":"message","role":"user","content":5})").has_value());
  EXPECT_FALSE(NormalizeInputItem(R"({"type":"message","role":"user","content":[1]})").has_value());
}

TEST(RawCodecNormalize, GroupsAndLists) {
  auto g = NormalizeInputGroup(R"([{"type":"message","role":"user","content":""},{"type":"reasoning","b":1,"a":2}])");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->kept);
  EXPECT_EQ(g->json, R"([{"a":2,"b":1,"type":"reasoning"}])");
  auto empty = NormalizeInputGroup(R"([{"type":"message","role":"user","content":null}])");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->kept);
  EXPECT_FALSE(NormalizeInputGroup("{}").has_value());
  auto list = MarshalRawInputItems({R"({"type":"x"})", "", R"({"no":"type"})"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, R"([{"type":"x"}])");
  auto none = MarshalRawInputItems({""});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(RawCodecIdentity, RequestModeIsDeterministic) {
  const std::string item = R"({"content":"hi","role":"assistant","type":"message"})";
  const std::string blank = R"([{"type":"message","role":"user","content":null}])";
  for (int round = 0; round < 2; ++round) {
    auto h = PrepareRequestHistory({"[" + item + "]", "[" + item + "]", blank});
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ(IDOf((*h)[0], 0), "msg_b1e27a34-e3af-70e1-bb05-09aa8ca3ec19");
    EXPECT_EQ(IDOf((*h)[1], 0), "msg_408a7551-2699-a657-2aec-75f05372ecf5");
  }
  // The empty group still takes its position.
  auto moved = PrepareRequestHistory({blank, "[" + item + "]"});
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(IDOf((*moved)[0], 0), "msg_408a7551-2699-a657-2aec-75f05372ecf5");
}

TEST(RawCodecIdentity, RequestModeIDRules) {
  struct Case {
    std::string item;
    std::string id;  // "<none>": no id member
  };
  const Case cases[] = {
      {R"({"type":"reasoning","id":"plain"})", "<none>"},
      {R"({"type":"reasoning","id":"_x"})", "<none>"},
      {R"({"type":"reasoning","id":"x_"})", "<none>"},
      {R"({"type":"reasoning","id":"x_y"})", "x_y"},
      {R"({"type":"reasoning","id":"other_prefix_1"})", "other_prefix_1"},
      {R"({"type":"file_search_call","id":"plain"})", "plain"},
      {R"({"type":"file_search_call"})", "<none>"},
  };
  for (const Case& c : cases) {
    auto h = PrepareRequestHistory({"[" + c.item + "]"});
    ASSERT_TRUE(h.has_value()) << c.item;
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(IDOf((*h)[0], 0), c.id) << c.item;
  }
  // A blank id is replaced by a deterministic one computed over the item as it stands (blank id included).
  auto h = PrepareRequestHistory({R"([{"type":"function_call","id":" ","call_id":"c"}])"});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(IDOf((*h)[0], 0),
            deterministicResponseItemID("fc", 0, 0, R"({"call_id":"c","id":" ","type":"function_call"})"));
}

TEST(RawCodecIdentity, DurableMode) {
  auto g = PrepareDurableInputGroup(
      R"([{"type":"message","role":"assistant","content":"hi"},{"type":"reasoning","id":"word"},)"
      R"({"type":"compaction_summary","encrypted_content":"e"}])");
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->kept);
  std::string msgID = IDOf(g->json, 0);
  ASSERT_EQ(msgID.substr(0, 4), "msg_");
  auto uuid = ParseUuid(msgID.substr(4));
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->Version(), 7);
  EXPECT_EQ(IDOf(g->json, 1), "word");
  EXPECT_EQ(IDOf(g->json, 2).substr(0, 4), "cmp_");
  auto parsed = json::Parse(g->json);
  EXPECT_EQ(parsed->Items()[2].Find("type")->Text(), "compaction");
}

TEST(RawCodecPrepare, ImageResolution) {
  int calls = 0;
  ImageResolver resolver = [&](std::string_view ref) -> Result<std::string> {
    ++calls;
    return "data:" + std::string(ref);
  };
  auto str = PrepareRawInputGroup(R"([{"type":"message","role":"user","content":"see a.png"}])", resolver);
  ASSERT_TRUE(str.has_value());
  EXPECT_EQ(str->resolvedImages, 0);
  ASSERT_EQ(str->items.size(), 1u);
  EXPECT_TRUE(str->items[0].IsVerbatim());

  auto out = PrepareRawInputGroup(
      R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"a.png"},)"
      R"({"type":"input_image","image_url":"b.png"},{"type":"input_image","image_url":" "}]}])",
      resolver);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->resolvedImages, 2);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(out->items[0].text.find("\"data:a.png\""), std::string::npos);

  ImageResolver failing = [](std::string_view) -> Result<std::string> { return Fail(Error("no such image")); };
  auto bad = PrepareRawInputGroup(
      R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"a.png"}]}])", failing);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no such image");
}

TEST(RawCodecText, ContentAndAssistantText) {
  auto t = TextFromRawMessageContent(
      R"([{"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"},{"type":"input_image","image_url":"x"}])");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "ano");
  EXPECT_EQ(*TextFromRawMessageContent(R"(" keep ")"), " keep ");
  EXPECT_EQ(*TextFromRawMessageContent(" null "), "");
  EXPECT_FALSE(TextFromRawMessageContent("5").has_value());

  const std::string group =
      R"([{"type":"message","role":"user","content":"u"},{"type":"message","role":"Assistant","content":"a"},)"
      R"({"type":"reasoning"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}]}])";
  EXPECT_EQ(*ExtractAssistantTextFromRawInputItems(group), "ab");

  auto two = SingleAssistantMessageText(
      R"([{"type":"message","role":"assistant","content":"a"},{"type":"message","role":"assistant","content":"b"}])");
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->single);
  auto one = SingleAssistantMessageText(R"([{"type":"message","role":"assistant","content":"a"}])");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->single);
  EXPECT_EQ(one->text, "a");
}

TEST(RawCodecCallIDs, TypedAndVerbatim) {
  json::Value typed = *json::Parse(R"({"type":"function_call","call_id":" c1 "})");
  auto a = FunctionCallID(ResponseInputItem::Typed(typed));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->found);
  EXPECT_EQ(a->id, "c1");
  auto b = FunctionCallOutputID(ResponseInputItem::Typed(typed));
  EXPECT_FALSE(b->found);
  auto c = CustomToolCallOutputID(
      ResponseInputItem::VerbatimText(R"( {"type":"custom_tool_call_output","call_id":"c2"} )"));
  EXPECT_TRUE(c->found);
  EXPECT_EQ(c->id, "c2");
  auto d = CustomToolCallID(ResponseInputItem::VerbatimBytes({'[', ']'}));
  EXPECT_FALSE(d.has_value());
  EXPECT_FALSE(RawOverride(ResponseInputItem::Typed(typed)).verbatim);
  RawJSON raw = RawOverride(ResponseInputItem::VerbatimValue(typed));
  EXPECT_TRUE(raw.verbatim);
  EXPECT_EQ(raw.json, R"({"type":"function_call","call_id":" c1 "})");
}

std::string ToolNames(const ResponseInputItem& item) {
  auto obj = json::Parse(item.IsVerbatim() ? RawOverride(item).json : *json::Write(item.value, json::kCompact));
  std::string names;
  for (const json::Value& t : obj->Find("tools")->Items()) {
    const json::Value* n = t.Find("name");
    names += (n ? n->Text() : std::string("-")) + ",";
  }
  return names;
}

TEST(RawCodecAdditionalTools, DropRedeclared) {
  std::vector<ResponseInputItem> items = {
      ResponseInputItem::VerbatimJSON(R"({"type":"additional_tools","tools":[{"name":"a"},{"name":"b"},{"name":"b"}]})"),
      ResponseInputItem::Typed(*json::Parse(R"({"type":"additional_tools","tools":[{"name":"b"}]})")),
      ResponseInputItem::VerbatimJSON(R"({"type":"message","role":"user","content":"x"})"),
      ResponseInputItem::VerbatimJSON(R"({"type":"additional_tools","tools":[{"name":"c"},{"description":"anon"}]})"),
  };
  auto out = DropRedeclaredAdditionalTools(items, {"a"}, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(ToolNames((*out)[0]), "b,");
  EXPECT_EQ(RawOverride((*out)[1]).json, R"({"type":"message","role":"user","content":"x"})");
  EXPECT_EQ(ToolNames((*out)[2]), "c,-,");
  EXPECT_EQ((*out)[2].text, items[3].text);  // kept whole: passed on as it came

  std::vector<ResponseInputItem> allowedCase = {
      ResponseInputItem::VerbatimJSON(R"({"type":"additional_tools","tools":[{"name":"b"},{"name":"c"},{}]})")};
  auto allowed = DropRedeclaredAdditionalTools(allowedCase, {}, std::set<std::string>{"c"});
  ASSERT_TRUE(allowed.has_value());
  ASSERT_EQ(allowed->size(), 1u);
  EXPECT_EQ(ToolNames((*allowed)[0]), "c,-,");

  auto nullTools = DropRedeclaredAdditionalTools(
      {ResponseInputItem::VerbatimJSON(R"({"type":"additional_tools","tools":null})")}, {}, std::nullopt);
  ASSERT_TRUE(nullTools.has_value());
  EXPECT_TRUE(nullTools->empty());

  auto missing = DropRedeclaredAdditionalTools({ResponseInputItem::VerbatimJSON(R"({"type":"additional_tools"})")},
                                               {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("additional_tools item: ", 0), 0u);
}

}  // namespace
}  // namespace quillomar::rawcodec
