#include "core/UtilsLib/utils/orderedmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillomar::utils {
namespace orderedmap_test {

// A schema property like the ones tool parameters use: nested properties keep their order too.
struct Property;
using Properties = OrderMaintainMap<std::string, std::shared_ptr<Property>>;
struct Property {
  std::string type;
  std::string description;
  std::shared_ptr<Properties> properties;
};
void ToJSON(json::Writer& w, const Property& p) {
  w.BeginObject();
  w.Field("type", p.type);
  w.FieldOmitEmpty("description", p.description);
  w.FieldOmitEmpty("properties", p.properties);
  w.EndObject();
}
Status FromJSON(const json::Value& v, Property& p, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("type", &p.type)
      .Field("description", &p.description)
      .Field("properties", &p.properties)
      .Finish();
}

std::shared_ptr<Property> Prop(std::string type, std::string description = "") {
  return std::make_shared<Property>(Property{std::move(type), std::move(description), nullptr});
}

std::vector<std::string> Keys(const Properties& m) {
  std::vector<std::string> keys;
  for (const auto& kv : m.GetPairs()) keys.push_back(kv.Key);
  return keys;
}

}  // namespace orderedmap_test

using orderedmap_test::Keys;
using orderedmap_test::Prop;
using orderedmap_test::Properties;

TEST(OrderMaintainMap, SetKeepsFirstPosition) {
  Properties m = NewOrderMaintainMap<std::string, std::shared_ptr<orderedmap_test::Property>>();
  EXPECT_EQ(*m.MarshalJSON(), "{}");
  m.Set("b", Prop("string"));
  m.Set("a", Prop("number"));
  m.Set("b", Prop("boolean", "x<y"));
  m.Set("n", nullptr);
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"b":{"type":"boolean","description":"x\u003cy"},"a":{"type":"number"},"n":null})");
  auto b = m.Get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->type, "boolean");
  auto n = m.Get("n");
  ASSERT_TRUE(n);  // found, with an absent value
  EXPECT_EQ(*n, nullptr);
  EXPECT_FALSE(m.Get("missing"));
  EXPECT_EQ(&m.GetPairs(), &m.GetPairs());  // the map's own list
}

TEST(OrderMaintainMap, DecodingKeepsOrderAndRepeats) {
  Properties m;
  ASSERT_TRUE(m.UnmarshalJSON(R"( {"z":{"type":"object","properties":{"y":{"type":"a"},"x":{"type":"b"}}},
                                   "a":{"type":"string","unknownKeyword":true}} )"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"z":{"type":"object","properties":{"y":{"type":"a"},"x":{"type":"b"}}},"a":{"type":"string"}})");

  ASSERT_TRUE(m.UnmarshalJSON(R"({"k":{"type":"first"},"k":{"type":"second"}})"));
  ASSERT_EQ(m.GetPairs().size(), 2u);
  EXPECT_EQ((*m.Get("k"))->type, "first");
  EXPECT_EQ(*m.MarshalJSON(), R"({"k":{"type":"first"},"k":{"type":"second"}})");
  m.Set("k", Prop("third"));
  EXPECT_EQ(*m.MarshalJSON(), R"({"k":{"type":"third"},"k":{"type":"second"}})");

  ASSERT_TRUE(m.UnmarshalJSON(" null "));
  EXPECT_TRUE(m.GetPairs().empty());
  ASSERT_TRUE(m.UnmarshalJSON(R"({"v":null})"));
  EXPECT_EQ(*m.Get("v"), nullptr);
}

TEST(OrderMaintainMap, DecodingFailuresKeepTheEntries) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "OrderMaintainMap: expected JSON object"},
      {"\"x\"", "OrderMaintainMap: expected JSON object"},
      {"null 1", "OrderMaintainMap: expected JSON object"},
      {"{} {}", "OrderMaintainMap: unexpected trailing token {"},
      {R"({} "s")", "OrderMaintainMap: unexpected trailing token s"},
      {"{} 1.50", "OrderMaintainMap: unexpected trailing token 1.50"},
      {"{} null", "OrderMaintainMap: unexpected trailing token null"},
      // Failures of the JSON reader and of decoding come through unchanged.
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1, column 2"},
      {"{} x", "invalid character 'x' looking for beginning of value at line 1, column 4"},
      {R"({"a":{"type":1}})", "type: cannot decode number into string"},
      {R"({"a":{"type":"s"}])", "invalid character ']' after object key:value pair at line 1, column 18"},
      {R"({"a":)", "unexpected end of JSON input at line 1, column 6"},
      {R"({"a":{"type":"s"},})", "invalid character '}' looking for beginning of object key string at line 1, column 19"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input at line 1, column 2"},
  };
  for (const Case& c : cases) {
    Properties m;
    m.Set("kept", Prop("string"));
    auto st = m.UnmarshalJSON(c.input);
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().Message(), c.message) << c.input;
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"kept"})) << c.input;
  }
}

TEST(OrderMaintainMap, AsARecordField) {
  orderedmap_test::Property root;
  ASSERT_TRUE(json::Unmarshal(R"({"type":"object","properties":{"q":{"type":"string"},"b":{"type":"integer"}}})",
                              root));
  ASSERT_TRUE(root.properties);
  EXPECT_EQ(Keys(*root.properties), (std::vector<std::string>{"q", "b"}));
  EXPECT_EQ(*json::Marshal(root), R"({"type":"object","properties":{"q":{"type":"string"},"b":{"type":"integer"}}})");
  // The canonical form sorts it like every other object.
  EXPECT_EQ(*json::Marshal(root, json::kCanonical),
            R"({"properties":{"b":{"type":"integer"},"q":{"type":"string"}},"type":"object"})");
  // Strict reading refuses what a property does not declare, and says where.
  orderedmap_test::Property strict;
  auto st = json::Unmarshal(R"({"properties":{"q":{"type":"string","format":"x"}}})", strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "properties.q: unknown field \"format\"");
  // Integer keys are written as text and read back.
  OrderMaintainMap<int, std::string> numbered;
  numbered.Set(2, "two");
  numbered.Set(1, "one");
  EXPECT_EQ(*numbered.MarshalJSON(), R"({"2":"two","1":"one"})");
  ASSERT_TRUE(numbered.UnmarshalJSON(R"({"10":"ten"})"));
  EXPECT_EQ(numbered.Get(10), "ten");
  EXPECT_FALSE(numbered.UnmarshalJSON(R"({"x":"y"})"));
}

}  // namespace quillomar::utils
