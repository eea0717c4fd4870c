// libFuzzer target for the JSON Schema compiler: any text either compiles or fails with one of the two compile
// messages, within bounded time and stack; a schema that compiles compiles again from its canonical encoding, and
// checking a few fixed values against it gives the same verdict twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/PortableContractLib/jsonschema/schema.h"

namespace jsonschema_compile_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace jsonschema_compile_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jsonschema_compile_fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = jsonschema::resolveEncodedJSONSchema(text);
  if (!compiled) {
    const std::string& m = compiled.error().Message();
    Check(m.starts_with("JSON schema is invalid: ") ||
          m.starts_with("JSON schema must resolve without external resources: "));
    return 0;
  }
  auto document = json::Parse(text, {json::kPortableLimits, false});
  Check(document.has_value());
  auto canonical = json::Canonical(*document);
  Check(canonical.has_value());
  auto again = jsonschema::resolveEncodedJSONSchema(*canonical);
  Check(again.has_value());
  for (std::string_view value : {"null", "0", "1.5", "\"a\"", "[1,\"b\",[]]", "{\"a\":{\"b\":1}}", "true"}) {
    const json::Value v = *json::Parse(value);
    const bool first = jsonschema::ValidateInstance(**compiled, v).has_value();
    Check(jsonschema::ValidateInstance(**again, v).has_value() == first);
  }
  return 0;
}
