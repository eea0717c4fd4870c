#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json/json.h"

namespace quillomar::json {

TEST(JsonNumbers, ExactIntegers) {
  struct Case {
    const char* text;
    bool int64Ok;
    int64_t int64;
    bool uint64Ok;
    uint64_t uint64;
  };
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"-0", true, 0, false, 0},
      {"42", true, 42, true, 42},
      {"-42", true, -42, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807ULL},
      {"9223372036854775808", false, 0, true, 9223372036854775808ULL},
      {"-9223372036854775808", true, INT64_MIN, false, 0},
      {"-9223372036854775809", false, 0, false, 0},
      {"18446744073709551615", false, 0, true, UINT64_MAX},
      {"18446744073709551616", false, 0, false, 0},
      {"4.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"01", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    auto i = ParseInt64(c.text);
    EXPECT_EQ(i.has_value(), c.int64Ok) << c.text;
    if (i && c.int64Ok) {
      EXPECT_EQ(*i, c.int64) << c.text;
    }
    if (!i) {
      EXPECT_TRUE(Is(i.error(), ErrType()));
    }
    auto u = ParseUint64(c.text);
    EXPECT_EQ(u.has_value(), c.uint64Ok) << c.text;
    if (u && c.uint64Ok) {
      EXPECT_EQ(*u, c.uint64) << c.text;
    }
  }
  EXPECT_EQ(ParseInt64("4.0").error().Message(), "cannot decode number 4.0 into int64");
}

TEST(JsonNumbers, Doubles) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  const Case cases[] = {
      {"0.1", true, 0.1},
      {"1.5", true, 1.5},
      {"-0", true, -0.0},
      {"1e308", true, 1e308},
      {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
      {"1e309", false, 0},
      {"-1e400", false, 0},
      {"4.9e-324", true, 4.9e-324},
      {"1e-400", true, 0.0},         // below the range: zero, as the standard readers do
      {"-1e-400", true, -0.0},
      {"0.0000e99999", true, 0.0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"2.2250738585072011e-308", true, 2.2250738585072009e-308},  // correctly rounded
      {"1.", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
  };
  for (const Case& c : cases) {
    auto d = ParseDouble(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d && c.ok) {
      EXPECT_EQ(*d, c.want) << c.text;
      EXPECT_EQ(std::signbit(*d), std::signbit(c.want)) << c.text;
    }
  }
  EXPECT_EQ(ParseDouble("1e309").error().Message(), "cannot decode number 1e309 into float64");
  EXPECT_EQ(*ParseFloat("0.1"), 0.1f);
  EXPECT_FALSE(ParseFloat("1e39"));
}

TEST(JsonNumbers, ShortestForms) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1e20, "100000000000000000000"},
      {123456789e13, "1.23456789e+21"},
      {1.5, "1.5"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.2345e-10, "1.2345e-10"},
      {-2.5e-7, "-2.5e-7"},
      {999999999999999900000.0, "999999999999999900000"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.v));
    EXPECT_EQ(out, c.want);
    // Every form reads back to the same double.
    EXPECT_EQ(*ParseDouble(out), c.v) << out;
  }
  std::string out;
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  EXPECT_FALSE(AppendDouble(out, INFINITY));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(AppendFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");
}

TEST(JsonNumbers, ShortestFormsOfRandomDoubles) {
  // Any finite double: the text reads back exactly, is a JSON number, has at most 17 significant digits, and uses
  // an exponent exactly outside [1e-6, 1e21).
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    if (i % 2 == 0) {
      std::memcpy(&v, &state, sizeof v);
    } else {
      v = static_cast<double>(state % 100000000) * std::pow(10.0, static_cast<int>(state >> 58) - 40);
    }
    if (!std::isfinite(v)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, v));
    ASSERT_TRUE(IsNumberText(out)) << out;
    ASSERT_EQ(*ParseDouble(out), v) << out;
    const double a = std::fabs(v);
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(out.find('e') != std::string::npos, exponent) << out;
    size_t digits = 0;
    bool leading = true;
    for (char c : out.substr(0, out.find('e'))) {
      if (c < '0' || c > '9') continue;
      if (c != '0') leading = false;
      if (!leading) ++digits;
    }
    // Plain integers carry trailing zeros that are not significant; the rest must be shortest.
    if (out.find('.') != std::string::npos || exponent) {
      ASSERT_LE(digits, 17u) << out;
    }
  }
}

TEST(JsonNumbers, NumberText) {
  for (const char* good : {"0", "-0", "1.5", "1e5", "1E-5", "-0.0e+0", "123456789012345678901234567890"}) {
    EXPECT_TRUE(IsNumberText(good)) << good;
    EXPECT_TRUE(Value::Number(good)) << good;
  }
  for (const char* bad : {"", "-", "01", "1.", ".1", "+1", "1e", "0x1", " 1", "1 ", "NaN", "Infinity"}) {
    EXPECT_FALSE(IsNumberText(bad)) << bad;
    auto v = Value::Number(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(Is(v.error(), ErrUnsupportedValue()));
  }
}

TEST(JsonValue, BuildAndRead) {
  Value obj = Value::Object();
  obj.Set("b", Value::String("x"));
  obj.Set("a", Value::Int(-3));
  obj.Set("b", Value::Bool(true));  // replaced in place
  obj.Add("a", Value::Uint(7));     // appended even though present
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj.Members()[0].key, "b");
  EXPECT_TRUE(obj.Find("b")->AsBool());
  EXPECT_EQ(obj.Find("a")->Text(), "-3");  // the first of two
  EXPECT_EQ(*obj.Find("a")->ToInt64(), -3);
  EXPECT_EQ(obj.Find("missing"), nullptr);
  EXPECT_TRUE(Is(obj.Find("b")->ToInt64().error(), ErrType()));

  Value arr;
  EXPECT_TRUE(arr.IsNull());
  arr.Append(Value::Double(1.5));
  arr.Append(Value());
  EXPECT_TRUE(arr.IsArray());
  EXPECT_EQ(arr.Items()[0].Text(), "1.5");
  EXPECT_EQ(*arr.Items()[0].ToDouble(), 1.5);
  EXPECT_EQ(arr.Find("a"), nullptr);

  // Equality: kind, content and order; numbers by their text.
  EXPECT_EQ(*Parse(R"({"a":[1,"x",null,true]})"), *Parse(R"( { "a" : [ 1 , "x" , null , true ] } )"));
  EXPECT_NE(*Parse(R"({"a":1,"b":2})"), *Parse(R"({"b":2,"a":1})"));
  EXPECT_NE(*Parse("1.0"), *Parse("1"));
  EXPECT_NE(*Parse("\"1\""), *Parse("1"));
}

}  // namespace quillomar::json
