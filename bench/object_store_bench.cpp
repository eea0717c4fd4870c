// The object store's hot paths against outside peers in the same run, over the same 1 GiB files:
//   - storing (and reading back) incompressible data and compressible text, against `openssl dgst -sha256` (the
//     hashing floor) and `git hash-object -w` (another content-addressed writer);
//   - storing with CompressionAuto against `zstd -3 -T1`;
//   - two small-object paths without a peer: a put of an object that is already present (reuse: a read, a compare,
//     a time refresh and the sweep lock held shared), and a durability batch of 1,000 new 4 KiB objects up to its
//     flush.
// A stored object holds at most 64 MiB, so each 1 GiB file is stored as 16 blobs of 64 MiB. Every store run starts
// from an empty objects root (otherwise puts would find their objects present and only compare them), and every git
// run from an empty repository. Files are warm in the page cache for every contender.
//
// The data lands in $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store.h"

extern char** environ;

namespace object_store_bench {

using quillomar::benchutil::HaveTool;
using quillomar::benchutil::RunQuiet;
using quillomar::benchutil::Timed;

using namespace quillomar;
using namespace quillomar::objects;

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr size_t kObjectBytes = static_cast<size_t>(MaximumPortableObjectBytes);

std::string benchDir;
std::map<std::string, std::string> files;   // "random", "text" -> path
std::map<std::string, double> bestSeconds;  // benchmark name -> fastest run
std::map<std::string, std::string> missingTools;

void Record(const std::string& name, double seconds) {
  auto it = bestSeconds.find(name);
  if (it == bestSeconds.end() || seconds < it->second) bestSeconds[name] = seconds;
}

// Writes 1 GiB: random bytes, or lines of words from a small vocabulary.
void Generate(const std::string& path, bool text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(size_t{1} << 20);
  uint64_t x = text ? 0x1234567ull : 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* kWords[] = {"object", "store", "pack", "index", "commit", "tree", "blob", "flush", "batch",
                                 "the", "of", "and", "a", "to", "in", "is", "that", "for", "it", "with", "as",
                                 "document", "folder", "agent", "history", "version", "change", "file", "path"};
  for (size_t written = 0; written < kFileBytes; written += buf.size()) {
    if (!text) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const uint64_t v = next();
        std::memcpy(buf.data() + i, &v, 8);
      }
    } else {
      size_t i = 0, col = 0;
      while (i < buf.size()) {
        const char* w = kWords[next() % (sizeof(kWords) / sizeof(kWords[0]))];
        for (const char* p = w; *p && i < buf.size(); ++p, ++i, ++col) buf[i] = *p;
        if (i < buf.size()) buf[i++] = (++col > 72) ? '\n' : ' ';
        if (col > 72) col = 0;
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

// A store over a fresh, empty objects root.
ObjectStore FreshStore(const std::string& name) {
  const std::string dir = benchDir + "/" + name;
  std::filesystem::remove_all(dir);
  layout::FolderManifest m;
  m.FolderID = "00000000-0000-4000-8000-000000000000";
  auto l = layout::layoutFromManifest(dir + "/doc", dir + "/home", m);
  std::filesystem::create_directories(l.ObjectsRoot);
  return NewFolderObjectStore(l);
}

// The 1 GiB input of a kind, written on first use so that a run filtered to the small benchmarks skips it.
const std::string& Input(const std::string& which) {
  static std::map<std::string, bool> made;
  const std::string& path = files[which];
  if (!made[which]) {
    std::fprintf(stderr, "generating 1 GiB in %s ...\n", path.c_str());
    Generate(path, which == "text");
    made[which] = true;
  }
  return path;
}

// Stores a file as 16 blobs of 64 MiB, then reads them back.
void BM_Store(benchmark::State& state, std::string which, ObjectCompression compression) {
  const std::string& path = Input(which);
  const std::string tag = which + (compression == CompressionAuto ? "/auto" : "/none");
  std::vector<char> buf(kObjectBytes);
  for (auto _ : state) {
    state.PauseTiming();
    ObjectStore store = FreshStore("store");
    std::vector<objects::ObjectId> ids;
    state.ResumeTiming();

    const double put = Timed([&] {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        auto id = store.PutWithCompression(Context::Background(), "blob", std::string_view(buf.data(), n), compression);
        if (!id) {
          state.SkipWithError(id.error().Message().c_str());
          break;
        }
        ids.push_back(*id);
      }
      std::fclose(f);
    });
    const double get = Timed([&] {
      for (const auto& id : ids) {
        auto got = store.Get(Context::Background(), id);
        if (!got) state.SkipWithError(got.error().Message().c_str());
        benchmark::DoNotOptimize(got);
      }
    });
    Record("store " + tag, put);
    Record("read back " + tag, get);
    state.counters["put_s"] = put;
    state.counters["get_s"] = get;
    state.PauseTiming();
    releaseObjectPacks(store.packs);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Puts one 4 KiB object that is already stored, again and again.
void BM_ReusePut(benchmark::State& state) {
  ObjectStore store = FreshStore("reuse");
  const std::string payload(4096, 'r');
  if (auto first = store.Put(Context::Background(), "blob", payload); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto id = store.PutTracked(Context::Background(), "blob", payload);
    if (!id || id->second) {
      state.SkipWithError(id ? "reuse published a new file" : id.error().Message().c_str());
      break;
    }
  }
  releaseObjectPacks(store.packs);
}

// Stores 1,000 new 4 KiB objects under one durability batch and flushes it.
void BM_Batch(benchmark::State& state) {
  constexpr int kObjects = 1000;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ObjectStore plain = FreshStore("batch");
    std::vector<std::string> payloads;
    for (int i = 0; i < kObjects; ++i) {
      std::string p(4096, 'b');
      std::snprintf(p.data(), p.size(), "round %llu object %d", static_cast<unsigned long long>(round), i);
      payloads.push_back(std::move(p));
    }
    ++round;
    state.ResumeTiming();

    auto b = newDurabilityBatch();
    ObjectStore store = plain.inDurabilityBatch(b);
    for (const auto& p : payloads) {
      if (auto id = store.Put(Context::Background(), "blob", p); !id) {
        state.SkipWithError(id.error().Message().c_str());
        break;
      }
    }
    if (auto st = b->flush(); !st) state.SkipWithError(st.error().Message().c_str());
    b->release();

    state.PauseTiming();
    releaseObjectPacks(plain.packs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

// Times an outside program over a file; `prepare` runs untimed before each run.
void BM_Tool(benchmark::State& state, std::string name, std::string which,
             std::function<std::vector<std::string>(const std::string&)> argv, std::function<void()> prepare) {
  const std::string& path = Input(which);
  for (auto _ : state) {
    state.PauseTiming();
    if (prepare) prepare();
    state.ResumeTiming();
    bool ok = true;
    const double t = Timed([&] { ok = RunQuiet(argv(path)); });
    if (!ok) {
      state.SkipWithError((name + " failed").c_str());
      break;
    }
    Record(name + " " + which, t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void Summary() {
  auto get = [](const std::string& k) -> double {
    auto it = bestSeconds.find(k);
    return it == bestSeconds.end() ? 0 : it->second;
  };
  auto rate = [](double s) { return s > 0 ? (kFileBytes / 1048576.0) / s : 0; };
  std::printf("\n%-34s %10s %10s\n", "fastest run over 1 GiB", "seconds", "MiB/s");
  for (const auto& [name, s] : bestSeconds) std::printf("%-34s %10.3f %10.1f\n", name.c_str(), s, rate(s));
  std::printf("\ngoals (1 GiB stored as 16 objects of 64 MiB):\n");
  for (const std::string which : {"random", "text"}) {
    const double store = get("store " + which + "/none");
    const double ssl = get("openssl-sha256 " + which);
    const double git = get("git-hash-object-w " + which);
    if (store > 0 && ssl > 0) {
      std::printf("  %-6s store rate / openssl SHA-256 rate = %.2f (goal >= 0.45)\n", which.c_str(), ssl / store);
    }
    if (store > 0 && git > 0) {
      std::printf("  %-6s store time / git hash-object -w time = %.2f (goal < 1)\n", which.c_str(), store / git);
    }
    const double autoStore = get("store " + which + "/auto");
    const double zstd = get("zstd-3-T1 " + which);
    if (autoStore > 0 && zstd > 0) {
      std::printf("  %-6s CompressionAuto time / zstd -3 -T1 time = %.2f (goal <= 1.2)\n", which.c_str(),
                  autoStore / zstd);
    }
  }
  for (const auto& [tool, why] : missingTools) std::printf("  %s: %s\n", tool.c_str(), why.c_str());
}

}  // namespace object_store_bench

int main(int argc, char** argv) {
  using namespace object_store_bench;
  benchDir = quillomar::benchutil::MakeBenchDir("quillomar-store-bench");
  if (benchDir.empty()) return 1;
  files["random"] = benchDir + "/random.bin";
  files["text"] = benchDir + "/text.txt";

  benchmark::RegisterBenchmark("put/reuse-4KiB", BM_ReusePut)->MinTime(2)->Repetitions(3)->ReportAggregatesOnly();
  benchmark::RegisterBenchmark("batch/1000x4KiB", BM_Batch)
      ->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

  for (const std::string which : {"random", "text"}) {
    for (ObjectCompression c : {CompressionNone, CompressionAuto}) {
      benchmark::RegisterBenchmark(
          ("store/" + which + (c == CompressionAuto ? "/auto" : "/none")).c_str(),
          [which, c](benchmark::State& s) { BM_Store(s, which, c); })
          ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    if (HaveTool("openssl")) {
      benchmark::RegisterBenchmark(("openssl-sha256/" + which).c_str(), [which](benchmark::State& s) {
        BM_Tool(s, "openssl-sha256", which, [](const std::string& p) {
          return std::vector<std::string>{"openssl", "dgst", "-sha256", p};
        }, nullptr);
      })->Iterations(1)->Repetitions(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    } else {
      missingTools["openssl"] = "not installed; no SHA-256 comparison";
    }
    if (HaveTool("git")) {
      const std::string repo = benchDir + "/git";
      benchmark::RegisterBenchmark(("git-hash-object-w/" + which).c_str(), [which, repo](benchmark::State& s) {
        BM_Tool(s, "git-hash-object-w", which, [repo](const std::string& p) {
          return std::vector<std::string>{"git", "-C", repo, "hash-object", "-w", p};
        }, [repo] {
          std::filesystem::remove_all(repo);
          RunQuiet({"git", "init", "-q", repo});
        });
      })->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    } else {
      missingTools["git"] = "not installed; no git comparison";
    }
    if (HaveTool("zstd")) {
      const std::string out = benchDir + "/out.zst";
      benchmark::RegisterBenchmark(("zstd-3-T1/" + which).c_str(), [which, out](benchmark::State& s) {
        BM_Tool(s, "zstd-3-T1", which, [out](const std::string& p) {
          return std::vector<std::string>{"zstd", "-3", "-T1", "-q", "-f", p, "-o", out};
        }, [out] { std::filesystem::remove(out); });
      })->Iterations(1)->Repetitions(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    } else {
      missingTools["zstd"] = "not installed (apt package zstd); no CompressionAuto comparison";
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  std::filesystem::remove_all(benchDir);
  return 0;
}
