#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace quillomar::json {
namespace tokenizer_test {

// The tokens of a whole input as "kind:text" strings, or the error message as the last entry.
std::vector<std::string> Tokens(std::string_view input, const TokenizerOptions& options = {}) {
  Tokenizer t(input, options);
  std::vector<std::string> out;
  for (;;) {
    auto tok = t.Next();
    if (!tok) {
      out.push_back("error: " + tok.error().Message());
      return out;
    }
    if (tok->kind == TokenKind::kEnd) return out;
    std::string s(TokenKindName(tok->kind));
    if (!tok->text.empty() || tok->kind == TokenKind::kString || tok->kind == TokenKind::kKey) {
      s += ":" + std::string(tok->text);
    }
    out.push_back(s);
  }
}

// Reads the whole input with the tokenizer and returns the first error (or an empty error for success).
Status Scan(std::string_view input, const TokenizerOptions& options = {}) {
  Tokenizer t(input, options);
  for (;;) {
    auto tok = t.Next();
    if (!tok) return Fail(tok.error());
    if (tok->kind == TokenKind::kEnd) return Ok();
  }
}

std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace tokenizer_test

using tokenizer_test::Nested;
using tokenizer_test::Scan;
using tokenizer_test::Tokens;

TEST(JsonTokenizer, TokenStream) {
  EXPECT_EQ(Tokens(R"( {"a": [1, -2.5e+3, true, false, null, "x\ny"], "b" : {}} )"),
            (std::vector<std::string>{"{", "key:a", "[", "number:1", "number:-2.5e+3", "true", "false", "null",
                                      "string:x\ny", "]", "key:b", "{", "}", "}"}));
  EXPECT_EQ(Tokens(R"("")"), (std::vector<std::string>{"string:"}));
  // Numbers keep their exact text.
  EXPECT_EQ(Tokens("[1.50, 0, -0, 1E400, 12345678901234567890123]"),
            (std::vector<std::string>{"[", "number:1.50", "number:0", "number:-0", "number:1E400",
                                      "number:12345678901234567890123", "]"}));
}

TEST(JsonTokenizer, Grammar) {
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},          {"-0", true},          {"1.5e-3", true},     {"1E+2", true},        {"[]", true},
      {"{}", true},         {" \t\r\n1 \n", true}, {R"({"a":[{}]})", true}, {R"("\/\b\f\n\r\t\\\"")", true},
      {"01", false},        {"1.", false},         {".5", false},        {"-", false},          {"+1", false},
      {"1e", false},        {"1e+", false},        {"0x10", false},      {"NaN", false},        {"Infinity", false},
      {"[1,]", false},      {"[,1]", false},       {R"({"a":1,})", false}, {R"({"a" 1})", false}, {"{1:2}", false},
      {"[1 2]", false},     {"tru", false},        {"nul", false},       {"truex", false},      {"[}", false},
      {"{]", false},        {"'a'", false},        {"\"a\tb\"", false},  {R"("\x")", false},    {R"("\u12G4")", false},
      {"/*c*/1", false},    {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.input);
    EXPECT_EQ(v.has_value(), c.ok) << c.input << (v ? "" : " -> " + v.error().Message());
    if (!v) {
      EXPECT_TRUE(Is(v.error(), ErrSyntax()) || Is(v.error(), ErrUnexpectedEnd()) ||
                  Is(v.error(), ErrTrailingData()))
          << v.error().Message();
    }
  }
}

TEST(JsonTokenizer, MessagesSayWhere) {
  auto v = Parse("{\n  \"a\": x\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "invalid character 'x' looking for beginning of value at line 2, column 8");
  EXPECT_TRUE(Is(v.error(), ErrSyntax()));
  EXPECT_EQ(FindCode(v.error()), "json_syntax");
  const auto* info = As<ErrorInfo>(v.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->offset, 9u);
  EXPECT_EQ(Parse("[1 2]").error().Message(), "invalid character '2' after array element at line 1, column 4");
  EXPECT_EQ(Parse(R"({"a" 1})").error().Message(), "invalid character '1' after object key at line 1, column 6");
  EXPECT_EQ(Parse("truex").error().Message(), "invalid character 'x' after top-level value at line 1, column 5");
  EXPECT_EQ(Parse("\"a\x01\"").error().Message(), "invalid character '\\x01' in string literal at line 1, column 3");
}

TEST(JsonTokenizer, EndOfInput) {
  // Between tokens inside a container: ErrUnexpectedEnd; inside a token: a syntax error.
  for (const char* input : {"[", "[1,", R"({"a")", R"({"a":)", "{", "", "   "}) {
    auto st = Scan(input);
    ASSERT_FALSE(st) << input;
    EXPECT_TRUE(Is(st.error(), ErrUnexpectedEnd())) << input << " -> " << st.error().Message();
    EXPECT_FALSE(Is(st.error(), ErrSyntax())) << input;
  }
  for (const char* input : {"[\"abc", "[tru", "[-", "[1.", "\"\\u12", "\"\\"}) {
    auto st = Scan(input);
    ASSERT_FALSE(st) << input;
    EXPECT_TRUE(Is(st.error(), ErrSyntax())) << input << " -> " << st.error().Message();
    EXPECT_FALSE(Is(st.error(), ErrUnexpectedEnd())) << input;
  }
  // A stream may be empty; the depth tells whether an end is inside a container.
  TokenizerOptions stream;
  stream.multipleValues = true;
  EXPECT_TRUE(Scan("  ", stream));
  Tokenizer t("[[", stream);
  ASSERT_TRUE(t.Next());
  ASSERT_TRUE(t.Next());
  auto end = t.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrUnexpectedEnd()));
  EXPECT_EQ(t.Depth(), 2u);
}

TEST(JsonTokenizer, TrailingData) {
  auto v = Parse("{} x");
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrTrailingData()));
  EXPECT_TRUE(Is(Parse("{}{}").error(), ErrTrailingData()));
  EXPECT_TRUE(Parse("{} \n\t ").has_value());
  // A stream reads one value after another; the caller sees where each ends.
  TokenizerOptions stream;
  stream.multipleValues = true;
  EXPECT_EQ(Tokens("{} [1] 2 \"s\"", stream),
            (std::vector<std::string>{"{", "}", "[", "number:1", "]", "number:2", "string:s"}));
  EXPECT_EQ(Tokens("{} x", stream).back(),
            "error: invalid character 'x' looking for beginning of value at line 1, column 4");
  // After a failure the tokenizer keeps returning it.
  Tokenizer t("[x]");
  ASSERT_TRUE(t.Next());
  auto first = t.Next();
  auto again = t.Next();
  ASSERT_FALSE(first);
  ASSERT_FALSE(again);
  EXPECT_EQ(first.error().Message(), again.error().Message());
}

TEST(JsonTokenizer, PeekByte) {
  Tokenizer t(" [ 1 , ] ");
  EXPECT_EQ(t.PeekByte(), '[');
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.PeekByte(), '1');
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.PeekByte(), ',');
  EXPECT_FALSE(t.Next());  // "[1,]"
  Tokenizer e("1  ");
  ASSERT_TRUE(e.Next());
  EXPECT_EQ(e.PeekByte(), -1);
}

TEST(JsonTokenizer, Strings) {
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain ascii that is longer than eight bytes")", "plain ascii that is longer than eight bytes"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("\ud800")", "\xEF\xBF\xBD"},            // a lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},            // a lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},  // high surrogate, then an escape that is not a low one
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {"\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"},
      // Each byte that is not valid UTF-8 reads as U+FFFD.
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut four-byte sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},                          // a real U+FFFD stays
      {"\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().Message();
    EXPECT_EQ(v->Text(), c.want) << c.input;
  }
}

TEST(JsonTokenizer, DuplicateKeys) {
  struct Case {
    std::string input;
    bool ok;
  };
  std::string big = "{";
  for (int i = 0; i < 1000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const Case cases[] = {
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"A":2})", true},                // case matters
      {R"({"a":1,"\u0061":2})", false},          // compared after unescaping
      {R"({"a":{"a":1},"b":{"a":2}})", true},    // one set per object
      {R"({"a":{"x":1},"a":2})", false},         // the outer set survives the inner object
      {R"([{"a":1},{"a":1}])", true},
      {big + "\"k999\":0}", false},              // found through the hash table of a large object
      {big + "\"k1000\":0}", true},
      {big + "\"k0\":{\"k0\":1}}", false},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.input);
    EXPECT_EQ(v.has_value(), c.ok) << c.input.substr(0, 60);
    if (!v) {
      EXPECT_TRUE(Is(v.error(), ErrDuplicateKey())) << v.error().Message();
      const auto* info = As<ErrorInfo>(v.error());
      ASSERT_NE(info, nullptr);
      EXPECT_FALSE(info->key.empty());
    }
    ParseOptions keep;
    keep.allowDuplicateKeys = true;
    EXPECT_TRUE(Parse(c.input, keep)) << c.input.substr(0, 60);
  }
  auto dup = Parse(R"({"id":1,"id":2})");
  EXPECT_EQ(dup.error().Message(), "JSON object key \"id\" is duplicated at line 1, column 9");
  EXPECT_EQ(As<ErrorInfo>(dup.error())->key, "id");
  // Kept duplicates stay in order.
  ParseOptions keep;
  keep.allowDuplicateKeys = true;
  auto v = Parse(R"({"k":1,"k":2})", keep);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Members().size(), 2u);
  EXPECT_EQ(v->Find("k")->Text(), "1");
}

TEST(JsonTokenizer, PortableLimits) {
  TokenizerOptions portable;
  portable.limits = kPortableLimits;
  const size_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    std::string input;
    const Error* want;  // nullptr: passes
  };
  std::string tokens200k = "[" + std::string(199998 * 2 - 1, ' ') + "]";
  for (size_t i = 0; i < 199998; ++i) tokens200k[1 + 2 * i] = '0';
  for (size_t i = 0; i + 1 < 199998; ++i) tokens200k[2 + 2 * i] = ',';
  std::string tokens200k1 = tokens200k;
  tokens200k1.insert(1, "0,");
  std::string size16 = "\"" + std::string(16 * mib - 2, 'a') + "\"";
  const Case cases[] = {
      {"exactly 200000 tokens", tokens200k, nullptr},
      {"200001 tokens", tokens200k1, &ErrTokenLimit()},
      {"string of 1 MiB", "[\"" + std::string(mib, 'a') + "\"]", nullptr},
      {"string of 1 MiB + 1", "[\"" + std::string(mib + 1, 'a') + "\"]", &ErrStringLimit()},
      {"key of 1 MiB + 1", "{\"" + std::string(mib + 1, 'a') + "\":1}", &ErrStringLimit()},
      {"escapes count unescaped", "[\"" + std::string(mib - 1, 'a') + "\\u0041\"]", nullptr},
      {"escapes count unescaped, one over", "[\"" + std::string(mib, 'a') + "\\u0041\"]", &ErrStringLimit()},
      {"64 levels", Nested(64, '[', ']'), nullptr},
      {"65 levels", Nested(65, '[', ']'), &ErrDepthLimit()},
      {"16 MiB", size16, &ErrStringLimit()},  // passes the size check, fails the string check
      {"16 MiB + 1", size16 + " ", &ErrSizeLimit()},
  };
  for (const Case& c : cases) {
    auto st = Scan(c.input, portable);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    }
  }
  // [1,2] counts four tokens.
  TokenizerOptions four;
  four.limits.maxTokens = 4;
  EXPECT_TRUE(Scan("[1,2]", four));
  EXPECT_TRUE(Is(Scan("[1,2,3]", four).error(), ErrTokenLimit()));
  four.limits.maxTokens = 3;
  EXPECT_TRUE(Is(Scan("[1,2]", four).error(), ErrTokenLimit()));
  EXPECT_EQ(FindCode(Scan("[1,2]", four).error()), "json_token_limit");
}

TEST(JsonTokenizer, CheckOrder) {
  // Within one token: syntax, then the token count, then the string length, then the depth.
  TokenizerOptions o;
  o.limits.maxTokens = 1;
  o.limits.maxStringBytes = 1;
  o.limits.maxDepth = 1;
  EXPECT_TRUE(Is(Scan(R"(["long")", o).error(), ErrTokenLimit()));
  o.limits.maxTokens = 2;
  EXPECT_TRUE(Is(Scan(R"(["long")", o).error(), ErrStringLimit()));
  EXPECT_TRUE(Is(Scan(R"(["long)", o).error(), ErrSyntax()));  // an unfinished token fails as syntax first
  EXPECT_TRUE(Is(Scan("[[", o).error(), ErrDepthLimit()));
  // Limits apply to the tokens read so far: an early limit beats later bad syntax.
  o.limits = Limits{};
  o.limits.maxTokens = 2;
  EXPECT_TRUE(Is(Scan("[1,2,x", o).error(), ErrTokenLimit()));
  // The size limit is checked before anything else.
  o.limits = Limits{};
  o.limits.maxBytes = 3;
  EXPECT_TRUE(Is(Scan("xxxx", o).error(), ErrSizeLimit()));
  EXPECT_TRUE(Scan("[1]", o));
  // Duplicate keys come after the string limit.
  o.limits = Limits{};
  o.limits.maxStringBytes = 1;
  o.rejectDuplicateKeys = true;
  EXPECT_TRUE(Is(Scan(R"({"ab":1,"ab":2})", o).error(), ErrStringLimit()));
}

TEST(JsonTokenizer, DeepNestingFailsCleanly) {
  const std::string brackets(64 * 1024, '[');
  const std::string braces = [] {
    std::string s;
    for (int i = 0; i < 64 * 1024 / 5; ++i) s += "{\"a\":";
    return s;
  }();
  TokenizerOptions huge;
  huge.limits.maxDepth = kNoLimit;
  for (const std::string* input : {&brackets, &braces}) {
    for (const TokenizerOptions& o : {TokenizerOptions{}, huge}) {
      auto st = Scan(*input, o);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrDepthLimit())) << st.error().Message();
    }
    ParseOptions po;
    po.limits.maxDepth = kNoLimit;
    auto v = Parse(*input, po);
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), ErrDepthLimit()));
    EXPECT_EQ(v.error().Message(), "JSON nesting exceeds limit of 1000 at line 1, column " +
                                       std::to_string(input == &brackets ? 1001 : 5001));
  }
  // The deepest accepted document reads, writes and is destroyed without trouble.
  auto deepest = Parse(Nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  auto text = Canonical(*deepest);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Nested(kMaxDepth, '[', ']'));
  EXPECT_TRUE(Is(Parse(Nested(kMaxDepth + 1, '[', ']')).error(), ErrDepthLimit()));
}

TEST(JsonTokenizer, ReadValueFromAStream) {
  TokenizerOptions stream;
  stream.multipleValues = true;
  Tokenizer t(R"({"a":[1,{"b":null}]} "next" 3)", stream);
  auto first = ReadValue(t);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*Canonical(*first), R"({"a":[1,{"b":null}]})");
  auto second = ReadValue(t);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text(), "next");
  auto third = ReadValue(t);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Text(), "3");
  auto end = ReadValue(t);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrUnexpectedEnd()));
}

// Validate reads exactly one value and fails as Parse does, without building it.
TEST(JsonTokenizer, ValidateOneValue) {
  TokenizerOptions strict;
  strict.rejectDuplicateKeys = true;
  strict.limits.maxDepth = 2;
  TokenizerOptions stream;
  stream.multipleValues = true;  // ignored: one value only
  struct Case {
    std::string_view text;
    const TokenizerOptions* options;
    const Error* sentinel;  // nullptr: accepted
  };
  const TokenizerOptions plain;
  const Case cases[] = {
      {R"( {"a":[1,{"b":null}]} )", &plain, nullptr},
      {"3", &plain, nullptr},
      {R"({"a":1,"a":2})", &plain, nullptr},
      {R"({"a":1,"a":2})", &strict, &ErrDuplicateKey()},
      {R"([{"a":{}}])", &strict, &ErrDepthLimit()},
      {"{} {}", &stream, &ErrTrailingData()},
      {"", &plain, &ErrUnexpectedEnd()},
      {"[1,", &plain, &ErrUnexpectedEnd()},
      {"[1,]", &plain, &ErrSyntax()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = Validate(c.text, *c.options);
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.sentinel)) << st.error().Message();
    ParseOptions po;
    po.limits = c.options->limits;
    po.allowDuplicateKeys = !c.options->rejectDuplicateKeys;
    auto parsed = Parse(c.text, po);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(st.error().Message(), parsed.error().Message());
  }
}

}  // namespace quillomar::json
