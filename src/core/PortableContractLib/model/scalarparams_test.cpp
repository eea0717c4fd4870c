#include "core/PortableContractLib/model/scalarparams.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace scalarparams_test {

using testing::Outcome;

constexpr ScalarParameterLimits kApp{500, 32, 120};

json::Value J(std::string_view text) { return *json::Parse(text); }

}  // namespace scalarparams_test

using namespace scalarparams_test;

TEST(ScalarParameters, Declarations) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("v" + std::to_string(i));
  struct Case {
    ScalarParameter p;
    ScalarParameterLimits limits;
    std::string want;
  };
  const Case cases[] = {
      {{"string", "", {"a", "b"}, {}, {}}, kApp, "ok"},
      {{"number", "", {}, 1, 5}, kApp, "ok"},
      {{"string", "date", {}, {}, {}}, kApp, "ok"},
      {{"string", "", {}, {}, {}}, {500, 0, 120}, "scalar parameter limits are missing"},
      {{"integer", "", {}, {}, {}}, kApp, "parameter type is unsupported"},
      {{"string", "time", {}, {}, {}}, kApp, "parameter format is unsupported"},
      {{"number", "date", {}, {}, {}}, kApp, "parameter format is unsupported"},
      {{"string", "", many, {}, {}}, kApp, "parameter enum is invalid"},
      {{"number", "", {"1"}, {}, {}}, kApp, "parameter enum is invalid"},
      {{"string", "date", {"2024-01-01"}, {}, {}}, kApp, "parameter enum is invalid"},
      {{"string", "", {"a", "a"}, {}, {}}, kApp, "parameter enum is invalid"},
      {{"string", "", {" "}, {}, {}}, kApp, "parameter enum is invalid"},
      {{"string", "", {std::string(121, 'x')}, {}, {}}, kApp, "parameter enum is invalid"},
      {{"number", "", {}, 5, 1}, kApp, "parameter range is invalid"},
      {{"string", "", {}, 1, {}}, kApp, "parameter range is invalid"},
      {{"number", "", {}, {}, inf}, kApp, "parameter range is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateScalarParameter(c.p, c.limits)), c.want) << c.want;
}

TEST(ScalarParameters, Values) {
  const ScalarParameter number{"number", "", {}, 0.1, 10};
  const ScalarParameter text{"string", "", {}, {}, {}};
  const ScalarParameter choice{"string", "", {"red", "blue"}, {}, {}};
  const ScalarParameter date{"string", "date", {}, {}, {}};
  const ScalarParameter flag{"boolean", "", {}, {}, {}};
  struct Case {
    const ScalarParameter* p;
    std::string value;
    std::string want;
  };
  const std::string outside = "numeric parameter is outside its contract";
  const Case cases[] = {
      {&number, "0.1", "ok"},
      {&number, "10.0", "ok"},
      {&number, "1e1", "ok"},
      {&number, "0.09999999999999999", outside},
      {&number, "10.000000000000001", outside},
      {&number, "1e400", outside},
      {&number, "\"5\"", outside},
      {&number, "true", outside},
      {&text, "\"" + std::string(500, 'x') + "\"", "ok"},
      {&text, "\"" + std::string(501, 'x') + "\"", "parameter text exceeds its limit"},
      {&text, "\"a\\u0001\"", "parameter text exceeds its limit"},
      {&text, "true", "value does not match JSON schema: value must be of type string"},
      {&choice, "\"blue\"", "ok"},
      {&choice, "\"green\"", "value does not match JSON schema: value is not one of the allowed values"},
      {&date, "\"2024-02-29\"", "ok"},
      {&date, "\"2024-02-30\"", "parameter must be an explicit date"},
      {&date, "\"2023-02-29\"", "parameter must be an explicit date"},
      {&date, "\"2024-2-3\"", "parameter must be an explicit date"},
      {&flag, "false", "ok"},
      {&flag, "\"true\"", "value does not match JSON schema: value must be of type boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ValidateScalarParameterValue(*c.p, kApp, J(c.value))), c.want) << c.value;
  }
  // The text limit counts bytes first, then characters in the schema: 200 two-byte letters are 400 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(Outcome(ValidateScalarParameterValue(text, kApp, json::Value::String(wide))), "ok");
}

TEST(ScalarParameters, Settings) {
  const ScalarParameter number{"number", "", {}, {}, {}};
  const std::optional<json::Value> none;
  const std::optional<json::Value> five = json::Value::Int(5);
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "ask", "number", "", none, kApp)), "ok");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "ask", "number", "", five, kApp)),
            "ask-each-run parameter must not store a value");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "fixed", "number", "", five, kApp)), "ok");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "default", "number", "", none, kApp)),
            "numeric parameter is outside its contract");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "fixed", "string", "", five, kApp)),
            "parameter needs reconfiguration");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting(number, "always", "number", "", five, kApp)),
            "parameter has an invalid binding mode");
  EXPECT_EQ(Outcome(ValidateScalarParameterSetting({"number", "", {}, 2, 1}, "ask", "number", "", none, kApp)),
            "parameter range is invalid");
}

TEST(ScalarParameters, ExactNumbers) {
  EXPECT_TRUE(EqualScalarParameterValues(J("10.0"), J("10")));
  EXPECT_TRUE(EqualScalarParameterValues(J("1e1"), J("10")));
  EXPECT_FALSE(EqualScalarParameterValues(J("\"10\""), J("\"10.0\"")));
  EXPECT_FALSE(EqualScalarParameterValues(J("0.1"), J("0.10000000000000001")));
  EXPECT_TRUE(EqualScalarParameterValues(J(R"({"a":1})"), J(R"({"a":1})")));
  EXPECT_FALSE(EqualScalarParameterValues(json::Value::Double(std::numeric_limits<double>::quiet_NaN()),
                                          json::Value::Double(std::numeric_limits<double>::quiet_NaN())));

  EXPECT_TRUE(scalarJSONNumber("1e-324").has_value());  // reads as zero as a double, but it is an exact number
  EXPECT_GT(jsonschema::CompareDecimal(*scalarJSONNumber("1e-324"), *jsonschema::ParseDecimal("0")), 0);
  EXPECT_TRUE(scalarJSONNumber("1E+0324").has_value() == false);  // beyond the double range
  EXPECT_FALSE(scalarJSONNumber("1e-325").has_value());
  EXPECT_FALSE(scalarJSONNumber(std::string(513, '1')).has_value());
  EXPECT_FALSE(scalarJSONNumber("0x10").has_value());
  EXPECT_TRUE(scalarNumberInRange("0.1", 0.1, std::nullopt));
  EXPECT_FALSE(scalarNumberInRange("0.1", std::nullopt, 0.09999999999999999));

  EXPECT_TRUE(validScalarParameterDate("2000-02-29"));
  EXPECT_FALSE(validScalarParameterDate("1900-02-29"));
  for (std::string_view bad : {"2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32", " 2024-01-01", "2024/01/01",
                               "20240101", "2024-01-1a"}) {
    EXPECT_FALSE(validScalarParameterDate(bad)) << bad;
  }
}

}  // namespace quillomar::portable
