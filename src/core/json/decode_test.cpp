#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace quillomar::json {
namespace decode_test {

struct Item {
  std::string name;
  int64_t count = 0;
};
Status FromJSON(const Value& v, Item& out, const DecodeOptions& o) {
  return ObjectReader(v, o).Field("name", &out.name).Field("count", &out.count).Finish();
}

struct Doc {
  std::string id;
  bool enabled = false;
  double ratio = 0;
  std::vector<Item> items;
  std::optional<Item> main;
  std::shared_ptr<Item> ref;
  std::map<std::string, int32_t> counts;
  Value extra;
  std::vector<uint8_t> blob;
  std::array<int, 2> pair{};
  uint8_t small = 0;
};
Status FromJSON(const Value& v, Doc& out, const DecodeOptions& o) {
  return ObjectReader(v, o)
      .Field("id", &out.id)
      .Field("enabled", &out.enabled)
      .Field("ratio", &out.ratio)
      .Field("items", &out.items)
      .Field("main", &out.main)
      .Field("ref", &out.ref)
      .Field("counts", &out.counts)
      .Field("extra", &out.extra)
      .Field("blob", &out.blob)
      .Field("pair", &out.pair)
      .Field("small", &out.small)
      .Finish();
}

// A record whose own reading checks something after binding.
struct Checked {
  std::string kind;
};
Status FromJSON(const Value& v, Checked& out, const DecodeOptions& o) {
  QUILLOMAR_TRY(ObjectReader(v, o).Field("kind", &out.kind).Finish());
  if (out.kind != "definition") return Failf("kind %q is not supported", out.kind);
  return Ok();
}

}  // namespace decode_test

using decode_test::Doc;
using decode_test::Item;

TEST(JsonDecode, FullRecord) {
  Doc d;
  auto st = Unmarshal(R"({
    "id": "d1", "enabled": true, "ratio": 0.25,
    "items": [{"name": "a", "count": 1}, {"name": "b", "count": -2}],
    "main": {"name": "m"}, "ref": {"count": 9},
    "counts": {"x": 1, "y": 2}, "extra": {"k": [1.50, null]},
    "blob": "AP8Q", "pair": [3, 4], "small": 255
  })", d);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(d.id, "d1");
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.ratio, 0.25);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[1].count, -2);
  ASSERT_TRUE(d.main);
  EXPECT_EQ(d.main->name, "m");
  ASSERT_TRUE(d.ref);
  EXPECT_EQ(d.ref->count, 9);
  EXPECT_EQ(d.counts, (std::map<std::string, int32_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(*Canonical(d.extra), R"({"k":[1.50,null]})");
  EXPECT_EQ(d.blob, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_EQ(d.pair, (std::array<int, 2>{3, 4}));
  EXPECT_EQ(d.small, 255);
}

TEST(JsonDecode, NullLeavesFieldsEmpty) {
  Doc d;
  d.id = "kept";
  d.items = {Item{"x", 1}};
  d.main = Item{};
  d.ref = std::make_shared<Item>();
  d.counts = {{"a", 1}};
  ASSERT_TRUE(Unmarshal(
      R"({"id":null,"enabled":null,"ratio":null,"items":null,"main":null,"ref":null,"counts":null,"small":null})", d));
  EXPECT_EQ(d.id, "kept");
  EXPECT_TRUE(d.items.empty());
  EXPECT_FALSE(d.main);
  EXPECT_FALSE(d.ref);
  EXPECT_TRUE(d.counts.empty());
  Doc untouched;
  untouched.id = "x";
  ASSERT_TRUE(Unmarshal("null", untouched));
  EXPECT_EQ(untouched.id, "x");
}

TEST(JsonDecode, Refusals) {
  struct Case {
    const char* input;
    const Error* sentinel;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"a","unknown":1})", &ErrUnknownField(), "unknown field \"unknown\""},
      {R"({"items":[{"name":"a"},{"name":"b","extra":1}]})", &ErrUnknownField(), "items[1]: unknown field \"extra\""},
      {R"({"items":[{"count":4.0}]})", &ErrType(), "items[0].count: cannot decode number 4.0 into int64"},
      {R"({"items":[{"count":1e2}]})", &ErrType(), "items[0].count: cannot decode number 1e2 into int64"},
      {R"({"small":256})", &ErrType(), "small: cannot decode number 256 into uint8"},
      {R"({"small":-1})", &ErrType(), "small: cannot decode number -1 into uint8"},
      {R"({"small":-0})", &ErrType(), "small: cannot decode number -0 into uint8"},
      {R"({"counts":{"x":2147483648}})", &ErrType(), "counts.x: cannot decode number 2147483648 into int32"},
      {R"({"ratio":1e999})", &ErrType(), "ratio: cannot decode number 1e999 into float64"},
      {R"({"id":1})", &ErrType(), "id: cannot decode number into string"},
      {R"({"enabled":"true"})", &ErrType(), "enabled: cannot decode string into bool"},
      {R"({"items":{}})", &ErrType(), "items: cannot decode object into array"},
      {R"({"main":[]})", &ErrType(), "main: cannot decode array into object"},
      {R"({"pair":[1]})", &ErrType(), "pair: cannot decode array into array of 2 elements"},
      {R"({"blob":"%%%"})", &ErrType(), nullptr},
      {R"([])", &ErrType(), "cannot decode array into object"},
      {R"({"id":"a","id":"b"})", &ErrDuplicateKey(), nullptr},
      {R"({"id":"a"} {"id":"b"})", &ErrTrailingData(), nullptr},
      {R"({"id":"a")", &ErrUnexpectedEnd(), nullptr},
  };
  for (const Case& c : cases) {
    Doc d;
    auto st = Unmarshal(c.input, d);
    ASSERT_FALSE(st) << c.input;
    EXPECT_TRUE(Is(st.error(), *c.sentinel)) << c.input << ": " << st.error().Message();
    if (c.message != nullptr) {
      EXPECT_EQ(st.error().Message(), c.message) << c.input;
    }
  }
}

TEST(JsonDecode, KeyMatching) {
  // Exact first, then ignoring letter case; a later member overwrites an earlier one.
  Item a;
  ASSERT_TRUE(Unmarshal(R"({"NAME":"x","Count":3})", a));
  EXPECT_EQ(a.name, "x");
  EXPECT_EQ(a.count, 3);
  Item b;
  ASSERT_TRUE(Unmarshal(R"({"name":"first","Name":"second"})", b));
  EXPECT_EQ(b.name, "second");
  Item c;
  ASSERT_TRUE(Unmarshal(R"({"Name":"first","name":"second"})", c));
  EXPECT_EQ(c.name, "second");
  // Unicode case folding: KELVIN SIGN folds to k, LONG S to s.
  struct Folded {
    std::string kind;
    std::string size;
  };
  Folded f;
  auto v = Parse("{\"\xE2\x84\xAAind\":\"k\",\"\xC5\xBFize\":\"s\"}");
  ASSERT_TRUE(v);
  ASSERT_TRUE(ObjectReader(*v).Field("kind", &f.kind).Field("size", &f.size).Finish());
  EXPECT_EQ(f.kind, "k");
  EXPECT_EQ(f.size, "s");
  // Case-insensitive matching does not make "nameX" a match.
  Item d;
  EXPECT_TRUE(Is(Unmarshal(R"({"nameX":"x"})", d).error(), ErrUnknownField()));
}

TEST(JsonDecode, UnknownFieldsAllowedOnRequest) {
  DecodeOptions lenient;
  lenient.allowUnknownFields = true;
  Doc d;
  ASSERT_TRUE(Unmarshal(R"({"id":"a","later":{"x":1},"items":[{"name":"n","more":true}]})", d, lenient));
  EXPECT_EQ(d.id, "a");
  EXPECT_EQ(d.items.at(0).name, "n");
  // Per reader as well.
  Item it;
  auto v = Parse(R"({"name":"n","other":1})");
  ASSERT_TRUE(ObjectReader(*v).AllowUnknownFields().Field("name", &it.name).Finish());
  EXPECT_EQ(it.name, "n");
}

TEST(JsonDecode, ManyFieldsAndRecordChecks) {
  // More fields than the reader keeps inline.
  std::vector<int64_t> values(40);
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":" + std::to_string(i * 3);
  text += "}";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(i));
  ObjectReader r(*v);
  for (int i = 0; i < 40; ++i) r.Field(names[i], &values[i]);
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(values[39], 117);

  decode_test::Checked ok;
  EXPECT_TRUE(Unmarshal(R"({"kind":"definition"})", ok));
  std::vector<decode_test::Checked> list;
  auto st = Unmarshal(R"([{"kind":"definition"},{"kind":"other"}])", list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[1]: kind \"other\" is not supported");
}

TEST(JsonDecode, LimitsAndDuplicatesThroughOptions) {
  DecodeOptions portable;
  portable.limits = kPortableLimits;
  std::vector<std::vector<int>> nested;
  EXPECT_TRUE(Is(Unmarshal(std::string(65, '[') + std::string(65, ']'), nested, portable).error(), ErrDepthLimit()));
  DecodeOptions dups;
  dups.allowDuplicateKeys = true;
  Item it;
  ASSERT_TRUE(Unmarshal(R"({"name":"a","name":"b"})", it, dups));
  EXPECT_EQ(it.name, "b");
}

}  // namespace quillomar::json
