// Throughput of the base checksums and identities: CRC-32C with the processor instruction and with the table
// fallback (pack entries are checked on every read), UUID v7 and v4 (record identities), NFC of non-ASCII names.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/crc32c.h"
#include "core/base/unicode.h"
#include "core/base/uuid.h"

namespace base_bench {

using namespace quillomar;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Crc32cHardware(benchmark::State& state) {
  if (!crc32c_internal::HardwareAvailable()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_internal::ExtendHardware(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cTable(benchmark::State& state) {
  const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_internal::ExtendTable(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_UuidV7(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewV7());
}
BENCHMARK(BM_UuidV7);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewV4());
}
BENCHMARK(BM_UuidV4);

void BM_NFCName(benchmark::State& state) {
  const std::string name = "Re\xcc\x81sume\xcc\x81 de l'anne\xcc\x81" "e 2024 \xe2\x80\x94 final.docx";
  for (auto _ : state) benchmark::DoNotOptimize(unicode::NFC(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_NFCName);

}  // namespace base_bench

BENCHMARK_MAIN();
