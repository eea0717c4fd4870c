#include "core/VersionControlLib/objects/canonicaljson.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillomar::objects {
namespace canonicaljson_test {

struct Pair {
  std::string b;
  double a = 0;
};
void ToJSON(json::Writer& w, const Pair& p) {
  w.BeginObject();
  w.Field("b", p.b);
  w.Field("a", p.a);
  w.EndObject();
}

struct Nested {
  int64_t z = 0;
  std::map<std::string, bool> flags;
  std::vector<Pair> items;
  std::optional<std::string> absent;
};
void ToJSON(json::Writer& w, const Nested& n) {
  w.BeginObject();
  w.Field("z", n.z);
  w.Field("items", n.items);
  w.Field("flags", n.flags);
  w.Field("absent", n.absent);
  w.EndObject();
}

TEST(CanonicalJSONTest, RecordsAreSortedCompactAndEscaped) {
  auto got = canonicalJSON(Pair{"x<y", 1.5});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"a":1.5,"b":"x\u003cy"})");

  Nested n{7, {{"y", true}, {"B", false}}, {{"&", 0.1}}, std::nullopt};
  auto nested = canonicalJSON(n);
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ(*nested, R"({"absent":null,"flags":{"B":false,"y":true},"items":[{"a":0.1,"b":"\u0026"}],"z":7})");
}

TEST(CanonicalJSONTest, TextsAndNumbers) {
  struct Case {
    std::string name;
    json::Value value;
    std::string want;
  };
  const Case cases[] = {
      {"line separator", json::Value::String("a\u2028b\u2029"), R"("a\u2028b\u2029")"},
      {"unit separator", json::Value::String("\x1f"), R"("\u001f")"},
      {"named controls", json::Value::String("\b\f\n\r\t\"\\"), R"("\b\f\n\r\t\"\\")"},
      {"html", json::Value::String("<a>&"), R"("\u003ca\u003e\u0026")"},
      {"invalid UTF-8", json::Value::String("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
      {"non-ASCII kept", json::Value::String("é€"), "\"é€\""},
      {"1e21", json::Value::Double(1e21), "1e+21"},
      {"below 1e21", json::Value::Double(1e20), "100000000000000000000"},
      {"1e-7", json::Value::Double(1e-7), "1e-7"},
      {"0.000001", json::Value::Double(0.000001), "0.000001"},
      {"negative zero point one", json::Value::Double(-0.1), "-0.1"},
      {"integer", json::Value::Int(-42), "-42"},
      {"number text kept", *json::Value::Number("1.50"), "1.50"},
      {"null and booleans", json::Value::Array({json::Value(), json::Value::Bool(true), json::Value::Bool(false)}),
       "[null,true,false]"},
      {"members by key bytes", json::Value::Object({{"b", json::Value::Int(1)}, {"B", json::Value::Int(2)},
                                                    {"a", json::Value::Int(3)}}),
       R"({"B":2,"a":3,"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = canonicalJSON(c.value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalJSONTest, ValuesWithoutACanonicalFormAreRefused) {
  EXPECT_FALSE(canonicalJSON(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(canonicalJSON(Pair{"x", std::numeric_limits<double>::infinity()}));
  auto twice = canonicalJSON(json::Value::Object({{"k", json::Value::Int(1)}, {"k", json::Value::Int(2)}}));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), json::ErrDuplicateKey())) << twice.error().Message();
  EXPECT_EQ(twice.error().Message(), R"(canonical JSON: JSON object key "k" is duplicated at line 1, column 8)");
  // A repeat deep inside a list inside a free-form value is found as well.
  json::Value inner = json::Value::Object({{"k", json::Value::Int(1)}, {"k", json::Value::Int(2)}});
  json::Value deep = json::Value::Object(
      {{"a", json::Value::Array({json::Value::Int(0), json::Value::Object({{"x", std::move(inner)}})})}});
  auto nested = canonicalJSON(deep);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(Is(nested.error(), json::ErrDuplicateKey())) << nested.error().Message();
  EXPECT_EQ(nested.error().Message(), R"(canonical JSON: JSON object key "k" is duplicated at line 1, column 21)");
  // The same key in sibling objects is no repeat.
  json::Value siblings = json::Value::Array({json::Value::Object({{"k", json::Value::Int(1)}}),
                                             json::Value::Object({{"k", json::Value::Int(2)}})});
  auto ok = canonicalJSON(siblings);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, R"([{"k":1},{"k":2}])");
}

}  // namespace canonicaljson_test
}  // namespace quillomar::objects
