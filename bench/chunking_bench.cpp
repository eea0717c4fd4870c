// Chunked file content: cutting and storing a 1 GiB working file as a manifest of blobs, against
// `openssl dgst -sha256` over the same file in the same run (the floor: storing hashes every byte at least once).
//
//   chunk           the chunker alone: reads the file and finds the cuts
//   chunk+sha256    the chunker and the content's SHA-256: the compute part of storing
//   store           storeFileManifestTracked into an empty Doveza, as a Save does it: chunks and manifest under a
//                   durability batch flushed at the end, the manifest rows recorded in version-index.db (the flush
//                   alone is listed as "store: batch flush")
//   openssl-sha256  `openssl dgst -sha256 <file>`
//
// The file holds random bytes (about 700 chunks); it is warm in the page cache for every contender. The data lands in
// $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end.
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
#include <map>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/chunking/chunker.h"
#include "core/VersionControlLib/chunking/chunking_testing.h"
#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"

extern char** environ;

namespace chunking_bench {

using quillomar::benchutil::HaveTool;
using quillomar::benchutil::RunQuiet;
using quillomar::benchutil::Timed;

using namespace quillomar;
using namespace quillomar::chunking;

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr const char* kFileName = "big.bin";

std::string benchDir;
std::string folderRoot;   // the Doveza; the file lies at its top
std::string contentHash;  // of the file
std::map<std::string, double> bestSeconds;
std::map<std::string, std::string> notes;

void Record(const std::string& name, double seconds) {
  auto it = bestSeconds.find(name);
  if (it == bestSeconds.end() || seconds < it->second) bestSeconds[name] = seconds;
}

void Generate(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(size_t{1} << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t written = 0; written < kFileBytes; written += buf.size()) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

class fileReader final : public objects::Reader {
 public:
  explicit fileReader(platform::File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> out) override { return f_.Read(out.data(), out.size()); }

 private:
  platform::File& f_;
};

// Cuts the file; with `hash`, also computes its SHA-256. Returns the number of chunks.
size_t ChunkFile(benchmark::State& state, bool hash) {
  auto f = platform::OpenFile(folderRoot + "/" + kFileName, O_RDONLY, 0);
  if (!f) {
    state.SkipWithError(f.error().Message().c_str());
    return 0;
  }
  fileReader reader(*f);
  static Chunker chunker;
  chunker.Reset(&reader);
  Sha256 sha;
  size_t chunks = 0;
  for (;;) {
    auto c = chunker.Next();
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return 0;
    }
    if (c->empty()) break;
    if (hash) sha.Update(*c);
    ++chunks;
  }
  if (hash && sha.HexSum() != contentHash) state.SkipWithError("content hash differs");
  return chunks;
}

void BM_Chunk(benchmark::State& state, bool hash) {
  const std::string name = hash ? "chunk+sha256" : "chunk";
  size_t chunks = 0;
  for (auto _ : state) Record(name, Timed([&] { chunks = ChunkFile(state, hash); }));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// An empty Doveza store and database beside the file.
struct freshRepo {
  layout::StorageLayout layout;
  Repository repo;
};
Result<freshRepo> FreshRepo() {
  layout::FolderManifest m;
  m.FolderID = "00000000-0000-4000-8000-000000000000";
  freshRepo out;
  out.layout = layout::layoutFromManifest(folderRoot, benchDir + "/home", m);
  std::filesystem::remove_all(out.layout.SharedRoot);
  std::filesystem::remove_all(out.layout.LocalRoot);
  std::filesystem::create_directories(out.layout.ObjectsRoot);
  std::filesystem::create_directories(out.layout.LocalRoot);
  auto db = sqlitepool::OpenDirect(Context::Background(),
                                   "file:" + sqlitepool::URIPath(out.layout.VersionIndexDB) +
                                       "?_foreign_keys=1&_journal_mode=WAL&_synchronous=FULL&_txlock=immediate");
  if (!db) return Fail(db.error());
  db->SetMaxOpenConns(1);
  QUILLOMAR_TRY(db->ExecContext(Context::Background(), chunking_testing::kManifestTables));
  out.repo.folderPath = folderRoot;
  out.repo.db = *db;
  out.repo.objects = objects::NewFolderObjectStore(out.layout);
  return out;
}

void BM_Store(benchmark::State& state) {
  File file;
  file.Path = kFileName;
  file.NormalizedPath = kFileName;
  file.SizeBytes = static_cast<int64_t>(kFileBytes);
  file.ContentHash = contentHash;
  size_t chunks = 0;
  double flushSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = FreshRepo();
    if (!fresh) {
      state.SkipWithError(fresh.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    std::optional<Error> failed;
    const double t = Timed([&] {
      auto batch = objects::newDurabilityBatch();
      Repository save = fresh->repo;
      save.objects = save.objects.inDurabilityBatch(batch);
      save.manifestRows = std::make_shared<manifestRows>();
      save.chunking = std::make_shared<chunkScratch>();
      createdObjects created;
      auto stored = save.storeFileManifestTracked(Context::Background(), &created, file);
      if (!stored) {
        failed = stored.error();
      } else {
        chunks = stored->ChunkList.size();
        flushSeconds = Timed([&] {
          if (auto st = batch->flush(); !st) failed = st.error();
        });
        if (auto st = save.recordManifestRows(Context::Background(), save.manifestRows->manifests); !st) {
          failed = st.error();
        }
      }
      batch->release();
    });
    if (failed) {
      state.SkipWithError(failed->Message().c_str());
      break;
    }
    Record("store", t);
    Record("store: batch flush", flushSeconds);
    state.counters["flush_s"] = flushSeconds;
    state.PauseTiming();
    (void)fresh->repo.db.Close();
    objects::releaseObjectPacks(fresh->repo.objects.packs);
    state.ResumeTiming();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Openssl(benchmark::State& state) {
  const std::string path = folderRoot + "/" + kFileName;
  for (auto _ : state) {
    bool ok = true;
    const double t = Timed([&] { ok = RunQuiet({"openssl", "dgst", "-sha256", path}); });
    if (!ok) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
    Record("openssl-sha256", t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void Summary() {
  auto rate = [](double s) { return s > 0 ? (kFileBytes / 1e6) / s : 0; };
  std::printf("\n%-20s %10s %10s\n", "fastest run, 1 GiB", "seconds", "MB/s");
  for (const auto& [name, s] : bestSeconds) std::printf("%-20s %10.3f %10.1f\n", name.c_str(), s, rate(s));
  auto it = bestSeconds.find("store");
  auto ssl = bestSeconds.find("openssl-sha256");
  if (it != bestSeconds.end() && ssl != bestSeconds.end()) {
    std::printf("\nstore rate / openssl SHA-256 rate = %.2f\n", ssl->second / it->second);
  }
  for (const auto& [what, why] : notes) std::printf("  %s: %s\n", what.c_str(), why.c_str());
}

}  // namespace chunking_bench

int main(int argc, char** argv) {
  using namespace chunking_bench;
  benchDir = quillomar::benchutil::MakeBenchDir("quillomar-chunking-bench");
  if (benchDir.empty()) return 1;
  folderRoot = benchDir + "/doc";
  std::filesystem::create_directories(folderRoot);
  std::fprintf(stderr, "generating 1 GiB in %s ...\n", benchDir.c_str());
  Generate(folderRoot + "/" + kFileName);
  {
    auto f = quillomar::platform::OpenFile(folderRoot + "/" + kFileName, O_RDONLY, 0);
    quillomar::Sha256 sha;
    std::vector<char> buf(size_t{1} << 22);
    for (;;) {
      auto n = f->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      sha.Update(std::string_view(buf.data(), *n));
    }
    contentHash = sha.HexSum();
  }

  benchmark::RegisterBenchmark("chunk", [](benchmark::State& s) { BM_Chunk(s, false); })
      ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("chunk+sha256", [](benchmark::State& s) { BM_Chunk(s, true); })
      ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("store", BM_Store)
      ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (HaveTool("openssl")) {
    benchmark::RegisterBenchmark("openssl-sha256", BM_Openssl)
        ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  } else {
    notes["openssl"] = "not installed; no SHA-256 comparison";
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  std::filesystem::remove_all(benchDir);
  return 0;
}
