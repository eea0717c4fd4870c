// Throughput of the readers that list what an object refers to (every garbage collection and closure walk reads each
// tree this way), of the canonical-form check every stored record passes, and of the ordered map's decoding.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/UtilsLib/utils/orderedmap.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/references/references.h"

namespace references_bench {

using namespace quillomar;

std::string Hash(size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h(64, '0');
  for (size_t k = 0; k < 16; ++k) h[k] = kHex[(i >> (k % 8 * 4)) & 15];
  return h;
}

// A bundle tree of 10,000 files with the members the bundle tree reader keeps and a few more it does not.
const std::string& BundleTree() {
  static const std::string tree = [] {
    std::string s = R"({"formatVersion":2,"files":[)";
    for (size_t i = 0; i < 10000; ++i) {
      if (i) s += ',';
      s += R"({"blobHash":")" + Hash(i) + R"(","mediaType":"text/markdown","path":"notes/chapter-)" +
           std::to_string(i) + R"(.md","size":)" + std::to_string(i * 37) + "}";
    }
    return s + R"(],"rootName":"notes"})";
  }();
  return tree;
}

void BM_BundleTreeReferences(benchmark::State& state) {
  const std::string& tree = BundleTree();
  for (auto _ : state) {
    auto refs = references::ObjectReferences("tree", tree);
    if (!refs || refs->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(refs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.size()));
}

void BM_CanonicalCheckedValue(benchmark::State& state) {
  auto tree = json::Parse(BundleTree());
  if (!tree) return state.SkipWithError("parse failed");
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = objects::canonicalJSON(*tree);
    if (!text) state.SkipWithError("canonical form failed");
    bytes += text ? text->size() : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_OrderedMapDecode(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    text += "\"property" + std::to_string(i) + R"(":{"type":"string","description":"a \"quoted\" text"})";
  }
  text += "}";
  for (auto _ : state) {
    utils::OrderMaintainMap<std::string, json::Value> m;
    if (!m.UnmarshalJSON(text)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_BundleTreeReferences);
BENCHMARK(BM_CanonicalCheckedValue);
BENCHMARK(BM_OrderedMapDecode);

}  // namespace references_bench
BENCHMARK_MAIN();
