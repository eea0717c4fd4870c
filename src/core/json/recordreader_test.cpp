#include "core/json/recordreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillomar::json {
namespace recordreader_test {

struct Item {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
};
Status FromJSON(const Value& v, Item& out, const DecodeOptions& o) {
  return ObjectReader(v, o).Field("name", &out.name).Field("count", &out.count).Field("tags", &out.tags).Finish();
}

constexpr std::string_view kItemFields[] = {"name", "count", "tags"};

// The same record read by streaming, configured to read as Unmarshal does.
Status Stream(std::string_view text, Item& out) {
  RecordReaderOptions options;
  options.tokens.rejectDuplicateKeys = true;
  options.kindErrorAfterValue = true;
  RecordReader in(text, options);
  auto first = in.Next();
  if (!first) return Fail(first.error());
  QUILLOMAR_TRY(in.Members(*first, "object", [&](const std::string& key) -> Status {
    const int field = MatchField(key, kItemFields);
    if (field < 0) return Fail(UnknownFieldError(key));
    auto v = in.Next();
    if (!v) return Fail(v.error());
    Status st = Ok();
    if (field == 0) {
      st = in.Text(*v, out.name);
    } else if (field == 1) {
      st = in.Int(*v, out.count);
    } else {
      out.tags.clear();
      st = in.Elements(*v, "array", [&](size_t i) -> Status {
        auto e = in.Next();
        if (!e) return Fail(e.error());
        if (auto s = in.Text(*e, out.tags.emplace_back()); !s) return Fail(AtIndex(s.error(), i));
        return Ok();
      });
    }
    if (!st) return Fail(AtKey(st.error(), key));
    return Ok();
  }));
  auto end = in.Next();
  if (!end) return Fail(end.error());
  return Ok();
}

// Well-formed input reads with Unmarshal's results and messages. (A syntax error inside a member comes out placed
// under the member when streaming, since the reader meets it there.)
TEST(RecordReader, ReadsAsRecordBindingDoes) {
  struct Case {
    std::string_view input;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"name":"a","count":2,"tags":["x",null]})", ""},
      {R"({"NAME":"a","Count":2})", ""},
      {"null", ""},
      {R"({"tags":null,"name":null})", ""},
      {R"({"name":1})", "name: cannot decode number into string"},
      {R"({"name":{"a":[1]}})", "name: cannot decode object into string"},
      {R"({"count":1.5})", "count: cannot decode number 1.5 into int64"},
      {R"({"count":"1"})", "count: cannot decode string into int64"},
      {R"({"tags":["x",true]})", "tags[1]: cannot decode bool into string"},
      {R"({"tags":{"a":1}})", "tags: cannot decode object into array"},
      {R"({"other":1})", R"(unknown field "other")"},
      {"[1]", "cannot decode array into object"},
      {R"({"name":"a","name":"b"})", R"(JSON object key "name" is duplicated at line 1, column 13)"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value at line 1, column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Item streamed, bound;
    auto got = Stream(c.input, streamed);
    auto want = Unmarshal(c.input, bound);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    EXPECT_TRUE(c.error.empty());
    EXPECT_EQ(streamed.name, bound.name);
    EXPECT_EQ(streamed.count, bound.count);
    EXPECT_EQ(streamed.tags, bound.tags);
  }
}

TEST(RecordReader, KindErrorAtOnceOrAfterTheValue) {
  const std::string_view input = R"({"name":{"a":1,}})";
  for (bool afterValue : {false, true}) {
    RecordReaderOptions options;
    options.kindErrorAfterValue = afterValue;
    RecordReader in(input, options);
    auto first = in.Next();
    ASSERT_TRUE(first);
    std::string name;
    auto st = in.Members(*first, "object", [&](const std::string&) -> Status {
      auto v = in.Next();
      if (!v) return Fail(v.error());
      return in.Text(*v, name);
    });
    ASSERT_FALSE(st);
    if (afterValue) {
      EXPECT_TRUE(Is(st.error(), ErrSyntax())) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), "cannot decode object into string");
      EXPECT_TRUE(Is(st.error(), ErrType()));
    }
  }
}

TEST(RecordReader, RefusesRepeatedMembersWithoutKeySets) {
  RecordReaderOptions options;
  options.rejectRepeatedMembers = true;
  RecordReader in(R"({"a":{"x":1,"x":2},"a":3})", options);
  auto first = in.Next();
  ASSERT_TRUE(first);
  auto st = in.Members(*first, "object", [&](const std::string&) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    return in.Skip(*v);  // the nested repeat is not read through Members
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(JSON object key "a" is duplicated)");
  EXPECT_TRUE(Is(st.error(), ErrDuplicateKey()));
}

TEST(RecordReader, RawKeepsTheExactTextAndAtEndSeesTrailingData) {
  RecordReader in(R"({"data": [1, {"b" : 2}] , "n": 5 } )");
  auto first = in.Next();
  ASSERT_TRUE(first);
  std::vector<std::string> raws;
  ASSERT_TRUE(in.Members(*first, "object", [&](const std::string&) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    auto raw = in.Raw(*v);
    if (!raw) return Fail(raw.error());
    raws.emplace_back(*raw);
    return Ok();
  }));
  EXPECT_EQ(raws, (std::vector<std::string>{R"([1, {"b" : 2}])", "5"}));
  EXPECT_TRUE(in.AtEnd());

  RecordReader trailing("{} {}");
  ASSERT_TRUE(trailing.Next());
  EXPECT_FALSE(trailing.AtEnd());
}

TEST(RecordReader, ReadValueBuildsAFreeFormMember) {
  struct Case {
    std::string_view input;
    std::string_view values;  // the members' values in canonical form, one per line
    std::string_view error;   // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":{"z":1,"y":[true,null]},"b":"s","c":1.50})", "{\"y\":[true,null],\"z\":1}\n\"s\"\n1.50\n", ""},
      {R"({"a":{"x":1,"x":2}})", "", R"(JSON object key "x" is duplicated at line 1, column 13)"},
      {R"({"a":[1,]})", "", "invalid character ']' looking for beginning of value at line 1, column 9"},
      {R"({"a":)", "", "unexpected end of JSON input at line 1, column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RecordReaderOptions options;
    options.tokens.rejectDuplicateKeys = true;
    RecordReader in(c.input, options);
    auto first = in.Next();
    ASSERT_TRUE(first);
    std::string values;
    auto st = in.Members(*first, "object", [&](const std::string&) -> Status {
      auto v = in.ReadValue();
      if (!v) return Fail(v.error());
      auto text = Canonical(*v);
      if (!text) return Fail(text.error());
      values += *text + "\n";
      return Ok();
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(values, c.values);
    EXPECT_TRUE(in.AtEnd());
  }
}

// Keys handed over as views stay whole while the callback reads the value, escaped keys too (the tokenizer unescapes
// them into a buffer that the value's own escaped strings overwrite).
TEST(RecordReader, KeyViewsOutliveTheValueRead) {
  const std::string_view input = R"({"a\u0062":"x\ty","plain":{"d\n":"\u00e9"},"":[],"\"q\"":"\\"})";
  const std::vector<std::string> want = {"ab", "plain", "", "\"q\""};
  std::vector<std::string> viewed, copied;
  for (bool view : {true, false}) {
    RecordReader in(input);
    auto first = in.Next();
    ASSERT_TRUE(first);
    auto afterValue = [&](auto key, std::vector<std::string>& out) -> Status {
      auto v = in.Next();
      if (!v) return Fail(v.error());
      QUILLOMAR_TRY(in.Skip(*v));
      out.emplace_back(key);
      return Ok();
    };
    Status st = view ? in.Members(*first, "object", [&](std::string_view key) { return afterValue(key, viewed); })
                     : in.Members(*first, "object", [&](const std::string& key) { return afterValue(key, copied); });
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(viewed, want);
  EXPECT_EQ(copied, want);
}

TEST(RecordReader, MatchFieldIgnoresLetterCase) {
  constexpr std::string_view names[] = {"kind", "objectId", "Kind"};
  struct Case {
    std::string_view key;
    int want;
  };
  const Case cases[] = {
      {"kind", 0},   {"Kind", 2},         {"KIND", 0},  {"objectid", 1},
      {"kinds", -1}, {"\xE2\x84\xAAind", 0},  // KELVIN SIGN folds to k
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchField(c.key, names), c.want) << c.key;
}

}  // namespace recordreader_test
}  // namespace quillomar::json
