// The persistent state index at one million records: building it, batched inserts, one-record updates, single-key
// reads and the difference of two roots that differ in one record, with the memory the index takes.
//
// The objects live in an in-memory source, so the figures are the index's own cost (encoding, validation, hashing,
// decoding and the verified-object cache) without the object store's durable writes. Run with
//   build/bench/stateindex_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/VersionControlLib/stateindex/cache.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"

namespace quillomar::stateindex {
namespace stateindex_bench {

using testing::memoryStore;

constexpr int kRecords = 1000000;

// Resident memory of the process in bytes.
double ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

std::string KeyOf(int i) { return "record-" + std::to_string(i); }

struct Million {
  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  PersistentIndex ix;
  std::vector<std::string> ids;  // record id of KeyOf(i)
  IndexRoot root;
  double recordSeconds = 0;
  double buildSeconds = 0;
  double residentBefore = 0;
  double residentRecorded = 0;
  double residentAfter = 0;
  size_t indexObjects = 0;
  size_t indexBytes = 0;
  bool built = false;

  Million() {
    ix = testing::MemoryIndex(store, "bench-million");
  }

  void Build() {
    if (built) return;
    residentBefore = ResidentBytes();
    auto start = std::chrono::steady_clock::now();
    ids.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      IndexedRecord r;
      r.Kind = "bench";
      r.ID = KeyOf(i);
      r.Data = "{\"n\":" + std::to_string(i) + ",\"title\":\"a record of the benchmark\"}";
      ids.push_back(ix.PutRecord(r)->Hex());
    }
    auto recorded = std::chrono::steady_clock::now();
    residentRecorded = ResidentBytes();
    const size_t objectsBefore = store->size();
    const size_t bytesBefore = store->bytes();
    std::vector<IndexChange> changes;
    changes.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) changes.push_back(IndexChange{KeyOf(i), "", ids[static_cast<size_t>(i)]});
    auto applied = ix.Apply(IndexRoot(), changes);
    if (!applied) {
      std::fprintf(stderr, "build failed: %s\n", applied.error().Message().c_str());
      std::abort();
    }
    root = *applied;
    auto done = std::chrono::steady_clock::now();
    recordSeconds = std::chrono::duration<double>(recorded - start).count();
    buildSeconds = std::chrono::duration<double>(done - recorded).count();
    indexObjects = store->size() - objectsBefore;
    indexBytes = store->bytes() - bytesBefore;
    residentAfter = ResidentBytes();
    built = true;
  }
};

Million& Fixture() {
  static Million* m = new Million();
  m->Build();
  return *m;
}

void BM_BuildMillion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Fixture().root);
  const Million& m = Fixture();
  state.counters["records_per_s"] = kRecords / m.recordSeconds;
  state.counters["index_inserts_per_s"] = kRecords / m.buildSeconds;
  state.counters["build_s"] = m.buildSeconds;
  state.counters["index_nodes"] = static_cast<double>(m.indexObjects);
  state.counters["index_MiB"] = static_cast<double>(m.indexBytes) / 1048576.0;
  state.counters["store_MiB"] = static_cast<double>(m.store->bytes()) / 1048576.0;
  state.counters["rss_records_MiB"] = (m.residentRecorded - m.residentBefore) / 1048576.0;
  state.counters["rss_index_MiB"] = (m.residentAfter - m.residentRecorded) / 1048576.0;
  state.counters["cache_MiB"] = static_cast<double>(VerifiedObjectCache().bytesInUse()) / 1048576.0;
}
BENCHMARK(BM_BuildMillion)->Iterations(1)->Unit(benchmark::kSecond);

// Batches of new keys applied to the million-record root.
void BM_BatchInsert(benchmark::State& state) {
  Million& m = Fixture();
  const int batch = static_cast<int>(state.range(0));
  IndexRoot root = m.root;
  int next = kRecords;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<IndexChange> changes;
    for (int i = 0; i < batch; ++i, ++next) {
      IndexedRecord r{1, "bench", KeyOf(next), "{\"n\":" + std::to_string(next) + "}", {}};
      changes.push_back(IndexChange{KeyOf(next), "", m.ix.PutRecord(r)->Hex()});
    }
    state.ResumeTiming();
    root = *m.ix.Apply(root, changes);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BatchInsert)->Arg(1000)->Unit(benchmark::kMillisecond);

// One record replaced, with its expectation checked (the Save path), on random keys of the million.
void BM_UpdateOneRecord(benchmark::State& state) {
  Million& m = Fixture();
  std::mt19937 rng(1);
  IndexRoot root = m.root;
  std::vector<std::string> current = m.ids;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t i = rng() % kRecords;
    IndexedRecord r{1, "bench", KeyOf(static_cast<int>(i)), "{\"n\":" + std::to_string(rng()) + "}", {}};
    const std::string id = m.ix.PutRecord(r)->Hex();
    state.ResumeTiming();
    root = *m.ix.Apply(root, {IndexChange{KeyOf(static_cast<int>(i)), current[i], id}});
    current[i] = id;
  }
}
BENCHMARK(BM_UpdateOneRecord)->Unit(benchmark::kMicrosecond);

// The same through Set (no expectation).
void BM_SetOneRecord(benchmark::State& state) {
  Million& m = Fixture();
  std::mt19937 rng(2);
  IndexRoot root = m.root;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t i = rng() % kRecords;
    IndexedRecord r{1, "bench", KeyOf(static_cast<int>(i)), "{\"n\":" + std::to_string(rng()) + "}", {}};
    const objects::ObjectId id = *m.ix.PutRecord(r);
    state.ResumeTiming();
    root = *m.ix.Set(root, KeyOf(static_cast<int>(i)), id);
  }
}
BENCHMARK(BM_SetOneRecord)->Unit(benchmark::kMicrosecond);

void BM_GetOneRecord(benchmark::State& state) {
  Million& m = Fixture();
  std::mt19937 rng(3);
  for (auto _ : state) {
    auto got = m.ix.Get(m.root, KeyOf(static_cast<int>(rng() % kRecords)));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetOneRecord)->Unit(benchmark::kMicrosecond);

// Two roots of a million records that differ in one record. range(0) = 1 reads through the verified-object cache,
// 0 through a handle without a cache scope (every node read and decoded).
void BM_DiffOneRecord(benchmark::State& state) {
  Million& m = Fixture();
  PersistentIndex ix = m.ix;
  if (state.range(0) == 0) ix.store.clear();
  const std::string key = KeyOf(4242);
  IndexedRecord r{1, "bench", key, "{\"changed\":true}", {}};
  const IndexRoot other = *m.ix.Apply(m.root, {IndexChange{key, m.ids[4242], m.ix.PutRecord(r)->Hex()}});
  size_t visited = 0;
  for (auto _ : state) {
    visited = 0;
    Status st = ix.VisitChanges(Context::Background(), m.root, other,
                                [&](std::string_view, std::string_view, std::string_view) {
                                  ++visited;
                                  return Ok();
                                });
    if (!st || visited != 1) state.SkipWithError("unexpected difference");
  }
}
BENCHMARK(BM_DiffOneRecord)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Decoding and checking one typical leaf of the million-record index (what a cache miss costs besides the read).
void BM_DecodeLeaf(benchmark::State& state) {
  Million& m = Fixture();
  objects::ObjectId id = *m.root;
  for (;;) {
    auto node = m.ix.load(id, "");
    if (!node || !(*node)->inner()) break;
    // Follow the first child down; prefixes are checked by decoding alone here.
    std::string prefix;
    std::shared_ptr<const indexNode> n = *node;
    while (n->inner()) {
      prefix.push_back(hexDigits[static_cast<size_t>(n->children[0].slot)]);
      id = n->children[0].objectID;
      n = *m.ix.load(id, prefix);
    }
    break;
  }
  const std::string payload = *m.ix.readObject(id)->payload;
  size_t entries = 0;
  for (auto _ : state) {
    auto node = decodeIndexNode(payload);
    entries = node->entries.size();
    benchmark::DoNotOptimize(node);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace stateindex_bench
}  // namespace quillomar::stateindex

BENCHMARK_MAIN();
