// Cost of the portable payload check on a payload at the size boundary (two token passes, no document built),
// against one parse of the same bytes by a general JSON parser, and of strict decoding with canonical re-encoding.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/contract.h"

namespace portablecontract_bench {

using namespace quillomar;

// Records of the shape definitions carry, with long descriptions, up to just below 16 MiB and within the token
// limit, so that the whole payload is checked.
const std::string& LargePayload() {
  static const std::string doc = [] {
    std::string text;
    while (text.size() < 3000) text += "A line of ordinary prose \\u00e9 with <markup> and a tab\\t now and then. ";
    std::string s = "[";
    for (size_t i = 0; s.size() < portable::kMaxPayloadBytes - 4096; ++i) {
      if (i) s += ',';
      s += R"({"id":"item-)" + std::to_string(i) + R"(","description":")" + text +
           R"(","tags":["a","b"],"size":12345,"ratio":0.25,"meta":{"on":true,"x":null}})";
    }
    s += "]";
    if (auto st = portable::validatePayloadLimits("bench", s); !st) {
      fprintf(stderr, "%s\n", st.error().Message().c_str());
      std::abort();
    }
    return s;
  }();
  return doc;
}

const std::string& ContentPayload() {
  static const std::string doc = [] {
    portable::CapabilityContent c;
    c.FormatVersion = 1;
    c.Kind = "data_service";
    c.DataService.emplace();
    c.DataService->ProviderID = "weather";
    c.DataService->Access.Mode = "direct";
    c.DataService->Access.PortableConfig.emplace();
    (*c.DataService->Access.PortableConfig)["host"] = json::Value::String("api.example.com");
    std::vector<portable::CapabilityOperationContract> ops;
    for (int i = 0; i < 64; ++i) {
      portable::CapabilityOperationContract op;
      op.Name = "op" + std::to_string(i);
      op.Description = "Reads one kind of forecast for a place and a day.";
      op.InputSchema.emplace();
      (*op.InputSchema)["type"] = json::Value::String("object");
      (*op.InputSchema)["properties"] = *json::Parse(R"({"place":{"type":"string"},"day":{"type":"string"}})");
      op.SchemaHash = *portable::HashJSON(*op.InputSchema);
      op.Effect = "read";
      ops.push_back(op);
    }
    c.DataService->Operations = ops;
    return *portable::EncodeCanonical(c);
  }();
  return doc;
}

void BM_PayloadLimits(benchmark::State& state) {
  const std::string& doc = LargePayload();
  for (auto _ : state) benchmark::DoNotOptimize(portable::validatePayloadLimits("bench", doc).has_value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_PeerParse(benchmark::State& state) {
  const std::string& doc = LargePayload();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc, nullptr, false).is_discarded());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_DecodeContentAndEncode(benchmark::State& state) {
  const std::string& doc = ContentPayload();
  for (auto _ : state) {
    auto c = portable::DecodeCapabilityContent(doc, "data_service", {});
    benchmark::DoNotOptimize(portable::EncodeCapabilityContent(*c, {})->ContentRef);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_PayloadLimits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeContentAndEncode)->Unit(benchmark::kMicrosecond);

}  // namespace portablecontract_bench

BENCHMARK_MAIN();
