#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/json.h"

namespace quillomar::json {
namespace writer_test {

// A record whose fields are declared in the order b, a.
struct Pair {
  std::string b;
  double a = 0;
};
void ToJSON(Writer& w, const Pair& p) {
  w.BeginObject();
  w.Field("b", p.b);
  w.Field("a", p.a);
  w.EndObject();
}

struct Inner {
  int64_t n = 0;
};
void ToJSON(Writer& w, const Inner& in) {
  w.BeginObject();
  w.Field("n", in.n);
  w.EndObject();
}

struct Record {
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> maybeTags;
  std::map<std::string, int> counts;
  std::unordered_map<std::string, int> hashed;
  std::optional<int64_t> limit;
  std::shared_ptr<Inner> ref;
  Inner inner;
  bool flag = false;
  std::vector<uint8_t> blob;
  Value extra;
};
void ToJSON(Writer& w, const Record& r) {
  w.BeginObject();
  w.Field("name", r.name);
  w.FieldOmitEmpty("tags", r.tags);
  w.Field("maybeTags", r.maybeTags);
  w.Field("counts", r.counts);
  w.Field("hashed", r.hashed);
  w.FieldOmitEmpty("limit", r.limit);
  w.Field("ref", r.ref);
  w.FieldOmitEmpty("inner", r.inner);  // a record is never empty
  w.FieldOmitEmpty("flag", r.flag);
  w.FieldOmitEmpty("blob", r.blob);
  w.FieldOmitEmpty("extra", r.extra);
  w.EndObject();
}

std::string Canon(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return "";
  auto out = Canonical(*v);
  EXPECT_TRUE(out);
  return out ? *out : "";
}

}  // namespace writer_test

using writer_test::Canon;

TEST(JsonWriter, CanonicalTable) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":"x<y","a":1.5})", R"({"a":1.5,"b":"x\u003cy"})"},
      {R"({"z":{"d":1,"c":[{"y":1,"x":2}]},"a":null})", R"({"a":null,"z":{"c":[{"x":2,"y":1}],"d":1}})"},
      {"\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", R"("a\u2028b\u2029c")"},
      {R"("\u001f\u0000\u007f")", "\"\\u001f\\u0000\x7F\""},
      {R"("\b\f\n\r\t\"\\\/")", R"("\b\f\n\r\t\"\\/")"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"bad\xFF\"", "\"bad\xEF\xBF\xBD\""},  // read as U+FFFD, written as its UTF-8
      {"[1.50, 1E+2, -0, 1e400, 0.000001, 1e-7, 1e+21]", "[1.50,1E+2,-0,1e400,0.000001,1e-7,1e+21]"},  // kept
      {R"({"B":1,"a":2,"_":3,"é":4,"aa":5,"":6})", "{\"\":6,\"B\":1,\"_\":3,\"a\":2,\"aa\":5,\"\xC3\xA9\":4}"},
      {" [ ] ", "[]"},
      {" { } ", "{}"},
  };
  for (const Case& c : cases) {
    const std::string once = Canon(c.input);
    EXPECT_EQ(once, c.want) << c.input;
    EXPECT_EQ(Canon(once), once) << "not idempotent: " << c.input;
  }
}

TEST(JsonWriter, StringEscapesOfBuiltText) {
  // Text built in the program may hold bytes that are not UTF-8: each such byte is written as \ufffd.
  struct Case {
    std::string text;
    std::string canonical;
    std::string plain;
  };
  const Case cases[] = {
      {"x<y&z>", R"("x\u003cy\u0026z\u003e")", R"("x<y&z>")"},
      {"a\xFF\xFE", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x80\xA8", R"("\u2028")", R"("\u2028")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"long plain ascii text without anything to escape", R"("long plain ascii text without anything to escape")",
       R"("long plain ascii text without anything to escape")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*Canonical(Value::String(c.text)), c.canonical);
    EXPECT_EQ(*Write(Value::String(c.text), kPlain), c.plain);
    std::string out;
    AppendQuoted(out, c.text, false);
    EXPECT_EQ(out, c.plain);
  }
}

TEST(JsonWriter, Styles) {
  auto v = Parse(R"({"b":"<x>","a":[1,{},[],{"k":true}],"c":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*Write(*v, kCompact), R"({"b":"\u003cx\u003e","a":[1,{},[],{"k":true}],"c":{}})");
  EXPECT_EQ(*Write(*v, kPlain), R"({"b":"<x>","a":[1,{},[],{"k":true}],"c":{}})");
  EXPECT_EQ(*Write(*v, kCanonical), R"({"a":[1,{},[],{"k":true}],"b":"\u003cx\u003e","c":{}})");
  EXPECT_EQ(*Write(*v, kFile),
            "{\n"
            "  \"b\": \"\\u003cx\\u003e\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}\n");
  EXPECT_EQ(*Write(*Parse(R"({"a":"x"})"), kFile), "{\n  \"a\": \"x\"\n}\n");
  Style oneSpaceSorted{true, true, " ", false};
  EXPECT_EQ(*Write(*Parse(R"({"b":1,"a":[2]})"), oneSpaceSorted), "{\n \"a\": [\n  2\n ],\n \"b\": 1\n}");
  EXPECT_EQ(*Write(Value::String("x"), kFile), "\"x\"\n");
}

TEST(JsonWriter, RecordsInFieldOrderOrSorted) {
  writer_test::Pair p{"x<y", 1.5};
  EXPECT_EQ(*Marshal(p), R"({"b":"x\u003cy","a":1.5})");
  EXPECT_EQ(*Marshal(p, kCanonical), R"({"a":1.5,"b":"x\u003cy"})");
  EXPECT_EQ(*Marshal(p, kFile), "{\n  \"b\": \"x\\u003cy\",\n  \"a\": 1.5\n}\n");
  Style sortedIndented = kFile;
  sortedIndented.sortKeys = true;
  EXPECT_EQ(*Marshal(p, sortedIndented), "{\n  \"a\": 1.5,\n  \"b\": \"x\\u003cy\"\n}\n");

  writer_test::Record r;
  r.name = "n";
  r.counts = {{"z", 1}, {"a", 2}};
  r.hashed = {{"q", 1}, {"b", 2}, {"m", 3}};
  EXPECT_EQ(*Marshal(r),
            R"({"name":"n","maybeTags":null,"counts":{"a":2,"z":1},"hashed":{"b":2,"m":3,"q":1},"ref":null,)"
            R"("inner":{"n":0}})");
  r.tags = {"t"};
  r.maybeTags = std::vector<std::string>{};
  r.limit = 0;  // present, so written although zero
  r.ref = std::make_shared<writer_test::Inner>(writer_test::Inner{5});
  r.flag = true;
  r.blob = {0x00, 0xFF, 0x10};
  r.extra = *Parse(R"({"y":1.50,"x":[2]})");
  EXPECT_EQ(*Marshal(r),
            R"({"name":"n","tags":["t"],"maybeTags":[],"counts":{"a":2,"z":1},"hashed":{"b":2,"m":3,"q":1},)"
            R"("limit":0,"ref":{"n":5},"inner":{"n":0},"flag":true,"blob":"AP8Q","extra":{"y":1.50,"x":[2]}})");
  // Sorted everywhere, nested records included; the kept number text survives.
  EXPECT_EQ(*Marshal(r, kCanonical),
            R"({"blob":"AP8Q","counts":{"a":2,"z":1},"extra":{"x":[2],"y":1.50},"flag":true,)"
            R"("hashed":{"b":2,"m":3,"q":1},"inner":{"n":0},"limit":0,"maybeTags":[],"name":"n","ref":{"n":5},)"
            R"("tags":["t"]})");
}

TEST(JsonWriter, SortedMembersInsideAnOrderedRecord) {
  Value free = *Parse(R"({"b":{"d":1,"c":2},"a":1})");
  std::string out;
  Writer w(out, kCompact);
  w.BeginObject();
  w.Field("z", 1);
  w.Field("map", SortedMembers{free});
  w.Field("kept", free);
  w.EndObject();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"({"z":1,"map":{"a":1,"b":{"c":2,"d":1}},"kept":{"b":{"d":1,"c":2},"a":1}})");
}

TEST(JsonWriter, StreamedSortingWithManyMembers) {
  // Keys with escapes sort by their raw bytes ("<" is 0x3c, before "A"), not by their escaped text.
  std::string out;
  Writer w(out, kCanonical);
  w.BeginObject();
  for (const char* k : {"b", "A", "<", "a", "b"}) {
    w.Key(k);
    w.BeginArray();
    w.BeginObject();
    w.Field("y", 1);
    w.Field("x", k);
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out,
            R"({"\u003c":[{"x":"\u003c","y":1}],"A":[{"x":"A","y":1}],"a":[{"x":"a","y":1}],)"
            R"("b":[{"x":"b","y":1}],"b":[{"x":"b","y":1}]})");
}

TEST(JsonWriter, Failures) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    const Error* sentinel;  // nullptr: a misuse error
  };
  const Case cases[] = {
      {"NaN", [](Writer& w) { w.Double(std::nan("")); }, &ErrUnsupportedValue()},
      {"infinity in array", [](Writer& w) { w.BeginArray(); w.Double(-INFINITY); w.EndArray(); }, &ErrUnsupportedValue()},
      {"infinite value", [](Writer& w) { w.WriteValue(Value::Double(INFINITY)); }, &ErrUnsupportedValue()},
      {"bad number text", [](Writer& w) { w.RawNumber("01"); }, &ErrUnsupportedValue()},
      {"value without key", [](Writer& w) { w.BeginObject(); w.Int(1); w.EndObject(); }, nullptr},
      {"key in array", [](Writer& w) { w.BeginArray(); w.Key("a"); w.EndArray(); }, nullptr},
      {"unclosed", [](Writer& w) { w.BeginArray(); }, nullptr},
      {"wrong close", [](Writer& w) { w.BeginArray(); w.EndObject(); }, nullptr},
      {"two values", [](Writer& w) { w.Int(1); w.Int(2); }, nullptr},
      {"nothing", [](Writer&) {}, nullptr},
      {"key without value", [](Writer& w) { w.BeginObject(); w.Key("a"); w.EndObject(); }, nullptr},
      {"too deep", [](Writer& w) { for (size_t i = 0; i <= kMaxDepth; ++i) w.BeginArray(); }, &ErrDepthLimit()},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out, kCompact);
    c.write(w);
    auto st = w.Finish();
    ASSERT_FALSE(st) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(st.error(), *c.sentinel)) << c.name << ": " << st.error().Message();
    }
  }
  EXPECT_EQ(Canonical(Value::Double(NAN)).error().Message(), "unsupported JSON value: NaN");
  // A built value deeper than any reader accepts is refused, not written.
  Value deep;
  for (size_t i = 0; i <= kMaxDepth; ++i) {
    Value outer = Value::Array();
    outer.Append(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_TRUE(Is(Canonical(deep).error(), ErrDepthLimit()));
  // AppendCanonical leaves the buffer as it was on failure.
  std::string buf = "keep";
  EXPECT_TRUE(AppendCanonical(buf, *Parse(R"([1,2])")));
  EXPECT_EQ(buf, "keep[1,2]");
  buf = "keep";
  Value bad = Value::Array();
  bad.Append(Value::Int(1));
  bad.Append(Value::Double(NAN));
  EXPECT_FALSE(AppendCanonical(buf, bad));
  EXPECT_EQ(buf, "keep");
}

}  // namespace quillomar::json

namespace quillomar::json {
namespace {

TEST(JsonWriter, TopLevelSortedKeepsNestedOrder) {
  auto v = Parse(R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}],"c":"<"})");
  ASSERT_TRUE(v.has_value());
  auto out = WriteTopLevelSorted(*v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"a":[{"y":1,"x":2}],"b":{"z":1,"a":2},"c":"\u003c"})");
  EXPECT_EQ(*WriteTopLevelSorted(Value::String("x")), R"("x")");
}

}  // namespace
}  // namespace quillomar::json
