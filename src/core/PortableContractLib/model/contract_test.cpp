#include "core/PortableContractLib/model/contract.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {
namespace contract_test {

using portable::FromJSON;
using portable::ToJSON;
using portable::operator==;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array of n numbers: n + 2 tokens.
std::string ArrayOfTokens(size_t tokens) {
  std::string s = "[";
  for (size_t i = 0; i + 2 < tokens; ++i) s += i ? ",1" : "1";
  return s + "]";
}

std::string Limits(std::string_view payload) {
  auto st = validatePayloadLimits("apps", payload);
  return st ? "ok" : st.error().Message();
}

struct Sample {
  std::string Name;
  int64_t Count = 0;
  std::optional<std::vector<std::string>> Tags;
  std::vector<std::string> Notes;
  json::Value Extra;
  std::map<std::string, json::Value> Config;
};
constexpr auto FieldsOf(RecordTag<Sample>) {
  return std::tuple{Field("name", &Sample::Name), FieldOmitEmpty("count", &Sample::Count), Field("tags", &Sample::Tags),
                    FieldOmitEmpty("notes", &Sample::Notes), FieldOmitEmpty("extra", &Sample::Extra),
                    FieldOmitEmpty("config", &Sample::Config)};
}

struct Text {
  std::string Text;
};
constexpr auto FieldsOf(RecordTag<Text>) { return std::tuple{Field("text", &Text::Text)}; }

}  // namespace contract_test

using namespace contract_test;

TEST(PayloadLimits, SizeBoundary) {
  std::string exact(kMaxPayloadBytes, ' ');
  exact[0] = '1';
  EXPECT_EQ(Limits(exact), "ok");
  EXPECT_EQ(Limits(exact + " "), "portable apps payload exceeds its size boundary");
  EXPECT_EQ(Limits(""), "portable apps payload exceeds its size boundary");
}

TEST(PayloadLimits, TokensStringsAndNesting) {
  EXPECT_EQ(Limits(ArrayOfTokens(200000)), "ok");
  EXPECT_EQ(Limits(ArrayOfTokens(200001)), "portable apps payload: JSON token count exceeds portable limit");
  EXPECT_EQ(Limits(ArrayOfTokens(4)), "ok");  // [1,2]

  const std::string mib(kMaxPayloadStringBytes, 'x');
  EXPECT_EQ(Limits("\"" + mib + "\""), "ok");
  EXPECT_EQ(Limits("{\"" + mib + "\":1}"), "ok");
  EXPECT_EQ(Limits("\"" + mib + "x\""), "portable apps payload: JSON string exceeds portable limit");
  EXPECT_EQ(Limits("{\"" + mib + "x\":1}"), "portable apps payload: JSON string exceeds portable limit");
  // An escape counts as the bytes it stands for.
  EXPECT_EQ(Limits("\"" + mib.substr(1) + "\\u0041\""), "ok");

  EXPECT_EQ(Limits(Nested(64)), "ok");
  EXPECT_EQ(Limits(Nested(65)), "portable apps payload: JSON nesting exceeds portable limit");
}

TEST(PayloadLimits, StructureAndKeys) {
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"a":1,"a":2})", R"(portable apps payload: invalid JSON: JSON object key "a" is duplicated)"},
      {R"({"a":1,"A":2})", "ok"},
      {R"({"a":1,"\u0061":2})", R"(portable apps payload: invalid JSON: JSON object key "a" is duplicated)"},
      {R"({"x":{"a":1},"y":{"a":1}})", "ok"},
      {"{} {}", "portable apps payload: portable payload has trailing JSON"},
      {"{}  \n\t ", "ok"},
      {"[", "portable apps payload: JSON container is incomplete"},
      {"{\"a\":", "portable apps payload: JSON container is incomplete"},
      {"\xff", "portable apps payload: JSON must be valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Limits(c.payload), c.want) << c.payload;

  EXPECT_TRUE(Limits("   ").starts_with("portable apps payload: invalid JSON: ")) << Limits("   ");
  EXPECT_TRUE(Limits("[1,]").starts_with("portable apps payload: invalid JSON: ")) << Limits("[1,]");
}

TEST(PayloadLimits, FirstFailureInOrder) {
  // A repeated key early and too many tokens later: the token scan runs first.
  std::string both = R"([{"a":1,"a":2},)" + ArrayOfTokens(200001).substr(1);
  EXPECT_EQ(Limits(both), "portable apps payload: JSON token count exceeds portable limit");
  // Too deep and a repeated key before it: nesting is part of the scan.
  EXPECT_EQ(Limits(R"([{"a":1,"a":2},)" + Nested(65) + "]"),
            "portable apps payload: JSON nesting exceeds portable limit");
  // Invalid UTF-8 comes before a syntax error and before the scan.
  EXPECT_EQ(Limits("[\xff" + Nested(70)), "portable apps payload: JSON must be valid UTF-8");
  // A repeated key in the first value and a second value: the key is reported.
  EXPECT_EQ(Limits(R"({"a":1,"a":2} {})"),
            R"(portable apps payload: invalid JSON: JSON object key "a" is duplicated)");
  // A syntax error after a valid first value is trailing data for the scan: it fails as invalid JSON there.
  EXPECT_TRUE(Limits("{} ]").starts_with("portable apps payload: invalid JSON: "));
}

TEST(PayloadLimits, ErrorsKeepTheirCauses) {
  auto st = validatePayloadLimits("Item", R"({"id":1,"id":2})");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), R"(invalid JSON: JSON object key "id" is duplicated)");
  EXPECT_TRUE(scanJSONLimits("[1]"));
  EXPECT_EQ(scanJSONLimits("[1] 2").error().Message(), "portable payload has trailing JSON");
}

TEST(DecodeStrict, FieldsKeysAndTrailingData) {
  Sample s;
  ASSERT_TRUE(DecodeStrict(R"({"name":"n","COUNT":3,"tags":[],"extra":{"b":1.50,"a":[1e2]}})", s));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 3);
  ASSERT_TRUE(s.Tags.has_value());
  EXPECT_TRUE(s.Tags->empty());
  EXPECT_EQ(s.Extra.Find("b")->Text(), "1.50");

  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"name":"n","other":1})", "decode portable payload: "},
      {R"({"count":4.0})", "decode portable payload: "},
      {R"({"count":9223372036854775808})", "decode portable payload: "},
      {R"({"name":5})", "decode portable payload: "},
      {R"({"name":"n"} {})", "portable payload has trailing JSON"},
      {R"({"name":"n"} not json)", "portable payload has trailing JSON"},
      {R"({"name":)", "decode portable payload: "},
  };
  for (const auto& c : cases) {
    Sample out;
    auto st = DecodeStrict(c.payload, out);
    ASSERT_FALSE(st) << c.payload;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << c.payload << ": " << st.error().Message();
  }
  Sample spaced;
  EXPECT_TRUE(DecodeStrict("{\"name\":\"n\"}  \n ", spaced));
}

TEST(DecodeStrict, ExactKeyBeforeFoldedKeyAndLastWins) {
  Sample s;
  ASSERT_TRUE(DecodeStrict(R"({"name":"a","NAME":"b"})", s));
  EXPECT_EQ(s.Name, "b");
  ASSERT_TRUE(DecodeStrict(R"({"extra":{"k":1,"k":2}})", s));
  EXPECT_EQ(*EncodeCanonical(s.Extra), R"({"k":2})");
}

TEST(DecodeStrict, AbsentAndEmptyListsRoundTrip) {
  for (const std::string payload : {R"({"name":"x","tags":null})", R"({"name":"x","tags":[]})",
                                    R"({"name":"x","tags":["a"],"notes":["n"],"config":{"z":1,"a":{"y":2,"b":3}}})"}) {
    Sample s;
    ASSERT_TRUE(DecodeStrict(payload, s)) << payload;
    auto text = EncodeCanonical(s);
    ASSERT_TRUE(text);
    Sample back;
    ASSERT_TRUE(DecodeStrict(*text, back));
    EXPECT_EQ(s, back) << *text;
    EXPECT_EQ(*EncodeCanonical(back), *text);
  }
  Sample absent, empty;
  absent.Name = empty.Name = "x";
  empty.Tags.emplace();
  EXPECT_FALSE(absent == empty);
  EXPECT_EQ(*EncodeCanonical(absent), R"({"name":"x","tags":null})");
  EXPECT_EQ(*EncodeCanonical(empty), R"({"name":"x","tags":[]})");
}

TEST(ValidEntityID, Rules) {
  const struct {
    std::string id;
    bool want;
  } cases[] = {
      {"a", true},
      {" a", false},
      {"a ", false},
      {"\xC2\xA0" "a", false},  // U+00A0 is white space
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"\xC3\xA9", true},
      {"a\xff", true},  // an invalid byte is no control character
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEntityID(c.id), c.want) << "[" << c.id << "]";

  EXPECT_TRUE(ValidateIdentity("a", "a"));
  EXPECT_EQ(ValidateIdentity("a", "b").error().Message(), "portable identity does not match ref b");
  EXPECT_EQ(ValidateIdentity(" a", " a").error().Message(), "portable identity does not match ref  a");
}

TEST(ValidText, Rules) {
  EXPECT_TRUE(ValidText("", 10, false));
  EXPECT_FALSE(ValidText("", 10, true));
  EXPECT_FALSE(ValidText("   ", 10, true));
  EXPECT_FALSE(ValidText("a\rb", 10, false));
  EXPECT_TRUE(ValidText("a\nb\tc", 10, true));
  EXPECT_FALSE(ValidText("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a", 10, false));  // 11 bytes, 6 characters
  EXPECT_TRUE(ValidText("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 10, false));

  EXPECT_TRUE(ValidExternalAssistantName("Codex"));
  EXPECT_FALSE(ValidExternalAssistantName(" Codex"));
  EXPECT_FALSE(ValidExternalAssistantName("Co\tdex"));
  EXPECT_FALSE(ValidExternalAssistantName(std::string(129, 'a')));
  EXPECT_TRUE(ValidExternalAssistantName(std::string(128, 'a')));
}

TEST(DigestJSONValue, CanonicalEncoding) {
  EXPECT_EQ(*EncodeCanonical(Text{"<a&b>"}), R"({"text":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(*DigestJSONValue(Text{"<"}), Sha256Hex(R"({"text":"\u003c"})"));
  EXPECT_EQ(*EncodeCanonical(Text{"\xE2\x80\xA8\b\f\n\r\t\x01\"\\"}),
            R"({"text":"\u2028\b\f\n\r\t\u0001\"\\"})");
  EXPECT_EQ(*EncodeCanonical(Text{"a\xff"}), R"({"text":"a\ufffd"})");

  auto kept = json::Parse(R"({"b":1.50,"a":2})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*EncodeCanonical(*kept), R"({"a":2,"b":1.50})");
  auto reordered = json::Parse(R"({"a":2,"b":1.50})");
  EXPECT_EQ(*DigestJSONValue(*kept), *DigestJSONValue(*reordered));
  EXPECT_EQ(*HashJSON(*kept), *DigestJSONValue(*kept));

  EXPECT_EQ(*EncodeCanonical(std::vector<double>{1e21, 1e-7, 1e20, 1e-6, 0.1}), "[1e+21,1e-7,100000000000000000000,0.000001,0.1]");

  // Records keep their field order; maps are sorted.
  Sample s;
  s.Name = "n";
  s.Config["b"] = json::Value::Int(1);
  s.Config["a"] = *json::Parse(R"({"z":1,"y":2})");
  EXPECT_EQ(*EncodeCanonical(s), R"({"name":"n","tags":null,"config":{"a":{"y":2,"z":1},"b":1}})");

  // Values JSON cannot express: the encoding failure is returned by both digests, never the digest of nothing.
  EXPECT_FALSE(DigestJSONValue(json::Value::Double(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(HashJSON(json::Value::Double(std::numeric_limits<double>::infinity())));
  json::Value twice = json::Value::Object();
  twice.Add("k", json::Value::Int(1));
  twice.Add("k", json::Value::Int(2));
  EXPECT_FALSE(DigestJSONValue(twice));
}

TEST(Summary, EncodesRequiredFieldsOnly) {
  Summary s;
  s.Domain = "capabilities";
  s.Identity = "x";
  s.Kind = "definition";
  EXPECT_EQ(*EncodeCanonical(s), R"({"domain":"capabilities","identity":"x","kind":"definition"})");
  s.Enabled = true;
  s.CapabilityKind = "mcp";
  s.SemanticRelations.push_back({"c", ""});
  EXPECT_EQ(*EncodeCanonical(s),
            R"({"capabilityKind":"mcp","domain":"capabilities","identity":"x","kind":"definition","enabled":true,)"
            R"("semanticRelations":[{"capabilityId":"c"}]})");
}

}  // namespace quillomar::portable
