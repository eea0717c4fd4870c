#include "core/PortableContractLib/model/factschema.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace factschema_test {

using testing::Outcome;

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Closed(std::string_view schema) { return Outcome(ValidateClosedParserSchema(J(schema))); }
std::string Evolve(std::string_view a, std::string_view b) {
  return Outcome(ValidateParserSchemaEvolution(J(a), J(b)));
}

constexpr std::string_view kBreaking = "breaking Parser data-contract change at ";
constexpr std::string_view kAdvice = "; keep existing fields and their meaning, or create a new Parser";

std::string Breaking(std::string_view reason) { return std::string(kBreaking) + std::string(reason) + std::string(kAdvice); }

TEST(FactSchema, Closed) {
  const std::string open = ": Parser objects must explicitly set additionalProperties to false";
  const struct {
    std::string schema;
    std::string want;
  } cases[] = {
      {R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"}}})", "ok"},
      {R"({"type":"object"})", "$.additionalProperties" + open},
      {R"({"type":"object","additionalProperties":{}})", "$.additionalProperties" + open},
      {R"({"type":"object","additionalProperties":true})", "$.additionalProperties" + open},
      {R"({"properties":{}})", "$.additionalProperties" + open},
      {R"({"type":["object","null"]})", "$.additionalProperties" + open},
      {R"({"type":"object","additionalProperties":false,"properties":{"lines":{"type":"array","items":{"type":"object"}}}})",
       "$.properties[\"lines\"].items.additionalProperties" + open},
      {R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"object"},"a":{"type":"string"}}})",
       "$.properties[\"total\"].additionalProperties" + open},
      {R"({"type":"object","additionalProperties":false,"anyOf":[{"type":"string"},{"properties":{"x":{}}}]})",
       "$.anyOf[1].additionalProperties" + open},
      {R"({"type":"object","additionalProperties":false,"$defs":{"money":{"type":"object"}}})",
       "$.$defs[\"money\"].additionalProperties" + open},
      {R"(true)", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Closed(c.schema), c.want) << c.schema;
}

TEST(FactSchema, Evolution) {
  const std::string base =
      R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
      R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"number"}}})";
  const struct {
    std::string name;
    std::string next;
    std::string want;
  } cases[] = {
      {"same", base, "ok"},
      {"10 as 10.0",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10.0}},"$defs":{"money":{"type":"number"}}})",
       "ok"},
      {"required reordered",
       R"({"type":"object","additionalProperties":false,"required":["b","a"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"number"}}})",
       "ok"},
      {"optional property added",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10},"c":{"type":"string"}},"$defs":{"money":{"type":"number"}}})",
       "ok"},
      {"property added and required",
       R"({"type":"object","additionalProperties":false,"required":["a","b","c"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10},"c":{"type":"string"}},"$defs":{"money":{"type":"number"}}})",
       Breaking("$: required fields changed")},
      {"property removed",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"}},"$defs":{"money":{"type":"number"}}})",
       Breaking("$.b: existing field removed or renamed")},
      {"type changed",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"number"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"number"}}})",
       Breaking("$.a.type: existing type, constraint or declared meaning changed")},
      {"description added",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string","description":"x"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"number"}}})",
       Breaking("$.a.description: existing type, constraint or declared meaning changed")},
      {"defs removed",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10}}})",
       Breaking("$.$defs: referenced contracts changed")},
      {"definition added",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"number"},"x":{}}})",
       "ok"},
      {"definition changed",
       R"({"type":"object","additionalProperties":false,"required":["a","b"],)"
       R"("properties":{"a":{"type":"string"},"b":{"type":"number","maximum":10}},"$defs":{"money":{"type":"string"}}})",
       Breaking("$.$defs.money.type: existing type, constraint or declared meaning changed")},
  };
  for (const auto& c : cases) EXPECT_EQ(Evolve(base, c.next), c.want) << c.name;
  EXPECT_EQ(Evolve(R"({"type":"object","properties":{"a":{}}})", R"({"type":"object","properties":{"a":{},"b":{}}})"),
            Breaking("$: new fields overlap previously unconstrained data"));
  EXPECT_EQ(Evolve(R"({"items":{"type":"string"}})", R"({"items":false})"), Breaking("$.items: contract changed"));
  EXPECT_EQ(Evolve(R"({"items":{"type":"string"}})", R"({"items":{"type":"number"}})"),
            Breaking("$.items.type: existing type, constraint or declared meaning changed"));
  EXPECT_EQ(Evolve(R"({"properties":[]})", R"({"properties":{}})"), Breaking("$.properties: field structure changed"));
  EXPECT_EQ(Evolve(R"({"properties":{"a":true}})", R"({"properties":{"a":{}}})"),
            Breaking("$.a: unsupported field contract change"));
}

}  // namespace factschema_test
}  // namespace quillomar::portable
