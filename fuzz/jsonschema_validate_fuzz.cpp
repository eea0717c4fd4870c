// libFuzzer target for instance checks. The input is a schema and a value separated by one NUL byte; without a NUL
// it is a value checked against built-in schemas that use every applicator. Properties: no crash, bounded time, and
// the verdict does not depend on the order of object members (the value written canonically gets the same verdict).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/PortableContractLib/jsonschema/schema.h"

namespace jsonschema_validate_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSchemas[] = {
    R"({"type":"object","properties":{"a":{"type":"integer","minimum":-1.5,"multipleOf":0.5}},
        "patternProperties":{"^b":{"type":"string","maxLength":3}},"additionalProperties":{"type":"array"},
        "required":["a"],"dependentRequired":{"b":["a"]}})",
    R"({"allOf":[{"properties":{"x":true}}],"anyOf":[{"properties":{"y":true}},{"properties":{"z":true}}],
        "if":{"required":["w"]},"then":{"properties":{"w":{"const":1.0}}},"unevaluatedProperties":false})",
    R"({"prefixItems":[{"type":"number"},{"enum":[1,"a",null]}],"contains":{"type":"string"},"minContains":0,
        "maxContains":2,"unevaluatedItems":{"type":"boolean"},"uniqueItems":true})",
    R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"},"v":{"oneOf":[{"type":"string"},
        {"type":"number","exclusiveMaximum":10}]}},"additionalProperties":false}},"$ref":"#/$defs/node"})",
    R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}],"additionalItems":{"not":
        {"type":"null"}},"dependencies":{"a":{"required":["b"]}},"propertyNames":{"pattern":"^[a-z]+$"}})",
};

void CheckStable(const jsonschema::CompiledSchema& schema, const json::Value& value) {
  const bool verdict = jsonschema::ValidateInstance(schema, value).has_value();
  auto canonical = json::Canonical(value);
  if (!canonical) return;
  auto reordered = json::Parse(*canonical, {json::Limits{}, true});
  Check(reordered.has_value());
  Check(jsonschema::ValidateInstance(schema, *reordered).has_value() == verdict);
}

}  // namespace jsonschema_validate_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jsonschema_validate_fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    auto schema = jsonschema::resolveEncodedJSONSchema(input.substr(0, nul));
    auto value = json::Parse(input.substr(nul + 1));
    if (schema && value) CheckStable(**schema, *value);
    return 0;
  }
  auto value = json::Parse(input);
  if (!value) return 0;
  for (std::string_view text : kSchemas) {
    auto schema = jsonschema::resolveEncodedJSONSchema(text);
    Check(schema.has_value());
    CheckStable(**schema, *value);
  }
  return 0;
}
