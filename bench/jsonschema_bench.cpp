// JSON Schema checks: a cached check of a typical App parameter schema, the same check with a compile every time
// (what the cache saves), and a value walk over a larger document. No outside peer exists on this machine.
#include <benchmark/benchmark.h>

#include <string>

#include "core/PortableContractLib/jsonschema/schema.h"

namespace jsonschema_bench {

using namespace quillomar;

const json::Value& Schema() {
  static const json::Value schema = *json::Parse(R"({
    "type":"object","required":["title","count"],"additionalProperties":false,
    "properties":{"title":{"type":"string","maxLength":500},"count":{"type":"integer","minimum":0,"maximum":1000},
      "ratio":{"type":"number","multipleOf":0.01},"tags":{"type":"array","items":{"enum":["a","b","c"]},
      "uniqueItems":true},"when":{"type":"string","format":"date"}}})");
  return schema;
}

const json::Value& Value() {
  static const json::Value value =
      *json::Parse(R"({"title":"Quarterly report","count":12,"ratio":0.25,"tags":["a","c"],"when":"2024-02-29"})");
  return value;
}

void CachedCheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonschema::ValidateJSONSchemaInstance(Schema(), Value()));
}
BENCHMARK(CachedCheck);

void CompileAndCheck(benchmark::State& state) {
  const std::string text = *json::Canonical(Schema());
  for (auto _ : state) {
    auto compiled = jsonschema::resolveEncodedJSONSchema(text);
    benchmark::DoNotOptimize(jsonschema::ValidateInstance(**compiled, Value()));
  }
}
BENCHMARK(CompileAndCheck);

void LargeArray(benchmark::State& state) {
  json::Value items = json::Value::Array();
  for (int i = 0; i < 10000; ++i) items.Append(Value());
  const json::Value schema = *json::Parse(R"({"type":"array","items":{"$ref":"#/$defs/row"},"$defs":{"row":)" +
                                          *json::Canonical(Schema()) + "}}");
  auto compiled = jsonschema::resolveJSONSchema(schema);
  for (auto _ : state) benchmark::DoNotOptimize(jsonschema::ValidateInstance(**compiled, items));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(LargeArray)->Unit(benchmark::kMillisecond);

}  // namespace jsonschema_bench

BENCHMARK_MAIN();
