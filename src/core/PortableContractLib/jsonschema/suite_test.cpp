// The draft-07 cases of the packaged JSON Schema test suite. Cases whose schema reaches another document (the
// meta-schema, remote files) must fail to compile with the external-resource message instead: this validator never
// loads anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/PortableContractLib/jsonschema/schema.h"

namespace quillomar::jsonschema {
namespace {

#ifdef QUILLOMAR_JSON_SCHEMA_SUITE
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JSONSchemaSuite, Draft07) {
  size_t passed = 0, external = 0;
  std::vector<std::string> failures;
  // Every required case, and of the optional ones those about numbers (exact big numbers, 1.0 as an integer);
  // formats are annotations here, and ECMAScript-only regular expression features are not RE2's.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QUILLOMAR_JSON_SCHEMA_SUITE)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  files.push_back(std::filesystem::path(QUILLOMAR_JSON_SCHEMA_SUITE) / "optional/bignum.json");
  files.push_back(std::filesystem::path(QUILLOMAR_JSON_SCHEMA_SUITE) / "optional/zeroTerminatedFloats.json");
  for (const auto& path : files) {
    const std::string file = path.filename().string();
    auto groups = json::Parse(ReadFile(path));
    ASSERT_TRUE(groups.has_value()) << file;
    for (const json::Value& group : groups->Items()) {
      const std::string description = group.Find("description")->Text();
      // The suite's schemas leave "$schema" out; the draft is named here, as a draft-07 document would.
      json::Value schema = *group.Find("schema");
      if (schema.IsObject() && schema.Find("$schema") == nullptr) {
        schema.Set("$schema", json::Value::String("http://json-schema.org/draft-07/schema#"));
      }
      auto compiled = resolveEncodedJSONSchema(*json::Canonical(schema));
      if (!compiled) {
        if (compiled.error().Message().starts_with("JSON schema must resolve without external resources: ")) {
          ++external;
          continue;
        }
        failures.push_back(file + " / " + description + ": " + compiled.error().Message());
        continue;
      }
      for (const json::Value& test : group.Find("tests")->Items()) {
        const bool want = test.Find("valid")->AsBool();
        const auto got = ValidateInstance(**compiled, *test.Find("data"));
        if (got.has_value() == want) {
          ++passed;
        } else {
          failures.push_back(file + " / " + description + " / " + test.Find("description")->Text() +
                             (got ? ": passed" : ": " + got.error().Message()));
        }
      }
    }
  }
  EXPECT_GT(passed, 300u);
  EXPECT_GT(external, 0u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  for (const auto& f : failures) ADD_FAILURE() << f;
}
#endif

}  // namespace
}  // namespace quillomar::jsonschema
