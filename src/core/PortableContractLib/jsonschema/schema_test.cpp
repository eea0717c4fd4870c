#include "core/PortableContractLib/jsonschema/schema.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/PortableContractLib/jsonschema/decimal.h"

namespace quillomar::jsonschema {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string Check(std::string_view schema, std::string_view value) {
  auto st = ValidateJSONSchemaInstance(J(schema), J(value));
  return st ? "ok" : st.error().Message();
}

TEST(Decimal, ExactComparisonAndMultiples) {
  auto d = [](std::string_view t) { return *ParseDecimal(t); };
  EXPECT_EQ(CompareDecimal(d("1"), d("1.0")), 0);
  EXPECT_EQ(CompareDecimal(d("1e2"), d("100.00")), 0);
  EXPECT_EQ(CompareDecimal(d("-0"), d("0.0")), 0);
  EXPECT_LT(CompareDecimal(d("0.1"), d("0.10000000000000001")), 0);
  EXPECT_LT(CompareDecimal(d("-2"), d("-1.5")), 0);
  EXPECT_GT(CompareDecimal(d("1e-324"), d("0")), 0);
  EXPECT_TRUE(d("1e2").IsInteger());
  EXPECT_FALSE(d("1.5").IsInteger());
  EXPECT_EQ(IsMultipleOf(d("0.3"), d("0.1")), true);  // a double would say no
  EXPECT_EQ(IsMultipleOf(d("1e308"), d("3")), false);
  EXPECT_EQ(IsMultipleOf(d("4.5"), d("1.5")), true);
  EXPECT_EQ(IsMultipleOf(d("0.05"), d("0.1")), false);
  EXPECT_EQ(IsMultipleOf(d("123456789012345678901234567890"), d("1234567890123456789012345678900e-1")), true);
  EXPECT_EQ(IsMultipleOf(d("123456789012345678901234567891"), d("1234567890123456789012345678900e-1")), false);
  EXPECT_FALSE(ParseDecimal("1e9999999999999999").has_value());
  EXPECT_FALSE(ParseDecimal("01").has_value());
}

TEST(JSONSchema, Instances) {
  struct Case {
    std::string_view schema, value, want;
  };
  const Case cases[] = {
      {R"({"type":"integer"})", "1.0", "ok"},
      {R"({"type":"integer"})", "1.5", "value does not match JSON schema: value must be of type integer"},
      {R"({"enum":[1,"a"]})", "1.00", "ok"},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1.0,2e0]})", "ok"},
      {R"({"minimum":0.1})", "0.1", "ok"},
      {R"({"maximum":0.1})", "0.10000000000000001", "value does not match JSON schema: value is above the maximum"},
      {R"({"multipleOf":0.01})", "19.99", "ok"},
      {R"({"uniqueItems":true})", "[1, 1.0]", "value does not match JSON schema: value has repeated elements"},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1.0}])",
       "value does not match JSON schema: value has repeated elements"},
      {R"({"maxLength":2})", R"("éé")", "ok"},
      {R"({"format":"date"})", R"("not a date")", "ok"},
      {R"({"pattern":"^a+$"})", R"("aab")", "value does not match JSON schema: value does not match pattern ^a+$"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})",
       "value does not match JSON schema: value at /a must be of type string"},
      {R"({"prefixItems":[{"type":"integer"}],"items":false})", "[1,2]",
       "value does not match JSON schema: value at /1 is not allowed here"},
      {R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":false})", "[1]", "ok"},
      {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})", "ok"},
      {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1,"b":2})",
       "value does not match JSON schema: value has unevaluated property b that is not allowed"},
      {R"({"anyOf":[{"properties":{"a":true},"required":["a"]},{"properties":{"b":true},"required":["b"]}],
          "unevaluatedProperties":false})", R"({"a":1,"b":2})", "ok"},
      {R"({"if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":true}},"unevaluatedProperties":false})",
       R"({"a":1,"b":2})", "ok"},
      {R"({"not":{"properties":{"a":true}},"unevaluatedProperties":false})", R"({"a":1})",
       "value does not match JSON schema: value matches a schema it must not match"},
      {R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})", R"(["a",1,"b"])", "ok"},
      {R"({"contains":{"type":"string"},"minContains":2})", R"(["a",1])",
       "value does not match JSON schema: value has too few elements that match contains"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})",
       "value does not match JSON schema: value has a but lacks property b"},
      {R"({"$defs":{"n":{"type":"number"}},"properties":{"x":{"$ref":"#/$defs/n"}}})", R"({"x":"1"})",
       "value does not match JSON schema: value at /x must be of type number"},
      {R"({"$defs":{"n":{"$anchor":"num","type":"number"}},"$ref":"#num"})", "1", "ok"},
      {R"({"$defs":{"t":{"type":"object","properties":{"c":{"$ref":"#/$defs/t"}},"additionalProperties":false}},
          "$ref":"#/$defs/t"})", R"({"c":{"c":{"d":1}}})",
       "value does not match JSON schema: value at /c/c has property d that is not allowed"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"integer"}],"additionalItems":false})",
       "[1,2]", "value does not match JSON schema: value at /1 is not allowed here"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"null"})", "null", "ok"},
      {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1})",
       "value does not match JSON schema: value lacks required property b"},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})",
       "value does not match JSON schema: value has property name abc that is not allowed"},
      {R"({"$id":"https://example.com/root","$defs":{"s":{"$id":"sub","$anchor":"a","type":"string"}},
          "$ref":"sub#a"})", "1", "value does not match JSON schema: value must be of type string"},
      {R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"number"}})", R"(["a",1])", "ok"},
      {R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"number"}})", R"(["a",true])",
       "value does not match JSON schema: value at /1 must be of type number"},
      // Beside "$ref", other keywords apply in 2020-12 and are ignored in draft-07.
      {R"({"$defs":{"a":{"type":"integer"}},"properties":{"x":{"$ref":"#/$defs/a","maximum":0}}})", R"({"x":5})",
       "value does not match JSON schema: value at /x is above the maximum"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"a":{"type":"integer"}},
          "properties":{"x":{"$ref":"#/definitions/a","maximum":0}}})", R"({"x":5})", "ok"},
      // Dynamic references: the list's items resolve to the outermost "$dynamicAnchor" met on the way.
      {R"({"$id":"https://example.com/strict","$ref":"list","$defs":{"item":{"$dynamicAnchor":"item","type":"string"},
          "list":{"$id":"list","type":"array","items":{"$dynamicRef":"#item"},
                  "$defs":{"item":{"$dynamicAnchor":"item"}}}}})", R"(["a",1])",
       "value does not match JSON schema: value at /1 must be of type string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.schema, c.value), c.want) << c.schema << " / " << c.value;
}

TEST(JSONSchema, CompileFailures) {
  struct Case {
    std::string_view schema, want;
  };
  const Case cases[] = {
      {R"({"type":"text"})", R"(JSON schema is invalid: type at "" names no JSON Schema type)"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#"})",
       R"(JSON schema is invalid: unsupported $schema "http://json-schema.org/draft-04/schema#")"},
      {R"({"$ref":"https://example.com/other.json"})",
       R"(JSON schema must resolve without external resources: reference "https://example.com/other.json" names a document outside the schema)"},
      {R"({"$ref":"http://json-schema.org/draft-07/schema#"})",
       R"(JSON schema must resolve without external resources: reference "http://json-schema.org/draft-07/schema#" names a document outside the schema)"},
      {R"({"$ref":"#/$defs/missing"})",
       R"(JSON schema must resolve without external resources: reference "#/$defs/missing" names nothing in the schema)"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"anyOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
       R"(JSON schema is invalid: $ref loop at "/$defs/a" never moves into the value)"},
      {R"({"$ref":"#"})", R"(JSON schema is invalid: $ref loop at "" never moves into the value)"},
      {R"({"pattern":"(a)\\1"})", "JSON schema is invalid: pattern \"(a)\\\\1\" at \"\" is not a supported regular "
                                  "expression: invalid escape sequence: \\1"},
      {R"({"minLength":-1})", R"(JSON schema is invalid: minLength at "" must be a non-negative integer)"},
      {R"({"multipleOf":0})", R"(JSON schema is invalid: multipleOf at "" must be above zero)"},
      {R"({"properties":{"a":3}})", R"(JSON schema is invalid: schema at "/properties/a" must be an object or a boolean)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.schema, "null"), c.want) << c.schema;
}

// Each hostile schema ends with its own failure: the step and depth limits bound the work, so no clock is needed here.
TEST(JSONSchema, HostileSchemasEndWithAFailure) {
  // A pattern whose program would be enormous.
  EXPECT_TRUE(Check(R"x({"pattern":"((((a{100}){100}){100}){100})"})x", R"("a")").starts_with("JSON schema is invalid: "));
  // Nesting past the portable depth.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"items":)";
  deep += "true";
  for (int i = 0; i < 200; ++i) deep += "}";
  auto st = resolveEncodedJSONSchema(deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().substr(0, 23), "JSON schema is invalid:");
  // Branches that double at every level stop at the step limit instead of running for ever.
  std::string defs = R"({"$defs":{"d0":{"type":"number"})";
  for (int i = 1; i < 60; ++i) {
    defs += ",\"d" + std::to_string(i) + "\":{\"anyOf\":[{\"allOf\":[{\"$ref\":\"#/$defs/d" + std::to_string(i - 1) +
            "\"},false]},{\"$ref\":\"#/$defs/d" + std::to_string(i - 1) + "\"}]}";
  }
  defs += R"(},"$ref":"#/$defs/d59"})";
  auto exploding = Check(defs, R"("text")");
  EXPECT_EQ(exploding, "value does not match JSON schema: JSON schema check exceeds its step limit");
  // A value nested far deeper than any schema walk may go ends with a failure, not with the end of the stack.
  std::string nested(900, '[');
  nested += std::string(900, ']');
  EXPECT_EQ(Check(R"({"items":{"$ref":"#"}})", nested),
            "value does not match JSON schema: JSON schema check nests too deeply");
  EXPECT_EQ(Check(R"({"items":{"$ref":"#"}})", "[[[[]]]]"), "ok");
}

TEST(JSONSchemaCache, KeyIsCanonicalAndTheTableResetsWhenFull) {
  const uint64_t before = testing::SchemaCompilations();
  ASSERT_TRUE(resolveJSONSchema(J(R"({"type":"object","required":["zz-key-order"]})")).has_value());
  ASSERT_TRUE(resolveJSONSchema(J(R"({"required":["zz-key-order"],"type":"object"})")).has_value());
  EXPECT_EQ(testing::SchemaCompilations(), before + 1);

  // Fill the table to its bound with distinct schemas; the next new one empties it before it is stored.
  for (int i = 0; testing::SchemaCacheSize() < kSchemaCacheEntries; ++i) {
    ASSERT_TRUE(resolveJSONSchema(J("{\"maxLength\":" + std::to_string(i) + "}")).has_value());
  }
  ASSERT_TRUE(resolveJSONSchema(J(R"({"title":"one more"})")).has_value());
  EXPECT_EQ(testing::SchemaCacheSize(), 1u);
  const uint64_t compiled = testing::SchemaCompilations();
  ASSERT_TRUE(resolveJSONSchema(J(R"({"type":"object","required":["zz-key-order"]})")).has_value());
  EXPECT_EQ(testing::SchemaCompilations(), compiled + 1);  // compiled again after the reset
}

TEST(JSONSchemaCache, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 200; ++i) {
        const json::Value schema = J("{\"maximum\":" + std::to_string(i % 20) + "}");
        if (!ValidateJSONSchemaInstance(schema, J(std::to_string(i % 20 - t % 2))).has_value()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quillomar::jsonschema
