#include "internal/jsonkeys/jsonkeys.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillomar::jsonkeys {
namespace {

// A nested record shaped like an App call's parameters, described beside its JSON functions as callers do.
struct Item {
  std::string z;
};
void ToJSON(json::Writer& w, const Item& v) {
  w.BeginObject();
  w.Field("z", v.z);
  w.EndObject();
}
const Type& ItemType() {
  static const Type t = Record("Item", {{"Z", "z,omitempty", &Other()}});
  return t;
}

struct Base {
  std::string id;
};
const Type& BaseType() {
  static const Type t = Record("Base", {{"ID", "id", &Other()}});
  return t;
}

struct T {
  Base base;  // embedded
  std::string a;
  std::string b;
  std::vector<Item> items;
  std::map<std::string, Item> byName;
  std::string hidden;   // never written ("-")
  std::string secret;   // private
};
void ToJSON(json::Writer& w, const T& v) {
  w.BeginObject();
  w.Field("id", v.base.id);
  w.Field("a", v.a);
  w.Field("B", v.b);
  w.Field("items", v.items);
  w.Field("byName", v.byName);
  w.EndObject();
}
const Type& ItemsType() {
  static const Type t = List(&ItemType());
  return t;
}
const Type& ByNameType() {
  static const Type t = Map(&ItemType());
  return t;
}
const Type& TType() {
  static const Type t = Record("T", {
                                        {"Base", "", &BaseType(), true},
                                        {"A", "a", &Other()},
                                        {"B", "", &Other()},
                                        {"Items", "items", &ItemsType()},
                                        {"ByName", "byName", &ByNameType()},
                                        {"Hidden", "-", &Other()},
                                        {"secret", "", &Other(), false, false},
                                        {"Raw", "raw", &SelfDecoding()},
                                    });
  return t;
}

json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(MismatchesTest, Table) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"B":1,"a":1,"z":1})", {"$.z is not a JSON field of T"}},
      {R"({"B":1,"a":1,"z":1,"y":1})", {"$.y is not a JSON field of T", "$.z is not a JSON field of T"}},
      {R"({"items":[{"z":"x"},{"z":"x","zz":1}]})", {"$.items[1].zz is not a JSON field of Item"}},
      {R"({"A":1})", {"$.A is not a JSON field of T"}},             // letter case is exact
      {R"({"Hidden":1,"-":1})", {"$.- is not a JSON field of T", "$.Hidden is not a JSON field of T"}},
      {R"({"secret":1})", {"$.secret is not a JSON field of T"}},
      {R"({"id":"x","Base":{}})", {"$.Base is not a JSON field of T"}},  // embedded members stand in its place
      {R"({"byName":{"unknown":{"q":1},"k":{"z":"x","p":1}}})",
       {"$.byName.k.p is not a JSON field of Item", "$.byName.unknown.q is not a JSON field of Item"}},
      {R"({"raw":{"anything":1}})", {}},
      {R"({"items":"text","byName":null})", {}},
      {R"("not an object")", {}},
      {R"({"items":[{"q":1}],"B":2,"c":3})",
       {"$.c is not a JSON field of T", "$.items[0].q is not a JSON field of Item"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mismatches(ParseOrDie(c.input), TType()), c.want) << c.input;
  }
}

TEST(MismatchesTest, LaterMemberWithSameNameReplacesEarlier) {
  static const Type list = List(&ItemType());
  const Type t = Record("R", {{"First", "x", &Other()}, {"Second", "x", &list}});
  ASSERT_EQ(t.fields.size(), 1u);
  EXPECT_EQ(Mismatches(ParseOrDie(R"({"x":[{"w":1}]})"), t),
            std::vector<std::string>{"$.x[0].w is not a JSON field of Item"});
}

TEST(MismatchesTest, TableCoversWhatToJSONWrites) {
  T v;
  v.items = {Item{"a"}};
  v.byName["k"] = Item{"b"};
  auto text = json::Marshal(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Mismatches(ParseOrDie(*text), TType()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillomar::jsonkeys
