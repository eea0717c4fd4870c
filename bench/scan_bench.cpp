// The working-tree scan and the repository handle, against outside peers on the same tree.
//
// The tree: 50,000 files of 2 KiB pseudo-random content in 500 directories, inside an initialised Doveza whose
// files were last modified ten seconds ago (fractional times, so the stat index trusts them), in the page cache.
// - warm rescan: the stat index loaded from version-index.db and a tree scan that reuses every recorded hash
//   (goal: at most 0.3 s), against `git status --porcelain` on the same tree with a refreshed git index;
// - cold scan: a tree scan without a stat index, reading and hashing every file, against
//   `find -type f -print0 | xargs -0 sha256sum` over the same files;
// - Repository open: OpenRepository and Close with the pool warm (goal: at most 5 ms), and the read-only open.
// Run it niced on a quiet machine; the load average is printed with the figures.
//
//   scan_bench [--benchmark_filter=...]
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/benchutil.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/sqlitepool/pool.h"

namespace {

using namespace quillomar;
using benchutil::BestTimes;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;
constexpr size_t kFileBytes = 2048;

struct Tree {
  std::string base;
  std::string folder;
  std::string home;
  std::string gitDir;
  bool gitReady = false;
};

BestTimes& Best() {
  static BestTimes best;
  return best;
}

const Tree& SharedTree() {
  static const Tree tree = [] {
    Tree t;
    t.base = benchutil::MakeBenchDir("quillomar-scan-bench");
    if (t.base.empty()) std::abort();
    t.folder = t.base + "/doc";
    t.home = t.base + "/home";
    auto repo = repository::OpenRepositoryWithMode(Context::Background(), t.folder, t.home, "controlled");
    if (!repo) {
      std::fprintf(stderr, "open: %s\n", repo.error().Message().c_str());
      std::abort();
    }
    (void)repo->Close();
    std::mt19937_64 rng(42);
    std::string data(kFileBytes, '\0');
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 10;
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = t.folder + "/dir" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        for (size_t i = 0; i < data.size(); i += 8) {
          const uint64_t v = rng();
          std::memcpy(&data[i], &v, 8);
        }
        const std::string path = dir + "/file" + std::to_string(f) + ".bin";
        std::ofstream(path, std::ios::binary) << data;
        times[0].tv_nsec = times[1].tv_nsec = 1 + static_cast<long>(rng() % 999'999'998);
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
    }
    if (benchutil::HaveTool("git")) {
      // git keeps its repository beside the Doveza, so that neither tool sees the other's data.
      t.gitDir = t.base + "/git";
      const std::string git = "cd '" + t.folder + "' && GIT_DIR='" + t.gitDir + "' GIT_WORK_TREE=. ";
      t.gitReady = benchutil::RunQuiet(
          {"sh", "-c",
           git + "git init -q && echo .quillomar/ > '" + t.gitDir + "/info/exclude' && " + git + "git add -A && " +
               git + "git -c gc.auto=0 -c maintenance.auto=false -c user.name=b -c user.email=b@b commit -qm tree && " + git +
               "git update-index --refresh >/dev/null && " + git + "git status --porcelain"});
    }
    return t;
  }();
  return tree;
}

void BM_WarmRescan(benchmark::State& state) {
  const Tree& t = SharedTree();
  const Context ctx = Context::Background();
  auto repo = repository::OpenRepository(ctx, t.folder, t.home);
  if (!repo) return state.SkipWithError(repo.error().Message().c_str());
  // One scan fills the stat index.
  if (!scan::scanWorkingTree(ctx, *repo, true, {}, nullptr)) return state.SkipWithError("first scan failed");
  size_t files = 0;
  double loading = 0;
  for (auto _ : state) {
    const double s = benchutil::Timed([&] {
      std::shared_ptr<scan::StatIndex> index;
      loading += benchutil::Timed([&] {
        auto loaded = scan::LoadStatIndex(ctx, *repo);
        if (!loaded) std::abort();
        index = std::move(*loaded);
      });
      auto out = scan::scanWorkingTree(ctx, *repo, true, {}, index);
      if (!out) std::abort();
      files = out->size();
    });
    Best().Record(state, "warm rescan", s);
  }
  state.counters["entries"] = static_cast<double>(files);
  state.counters["index_load_ms"] = loading * 1000 / static_cast<double>(state.iterations());
  (void)repo->Close();
}
BENCHMARK(BM_WarmRescan)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_GitStatus(benchmark::State& state) {
  const Tree& t = SharedTree();
  if (!t.gitReady) return state.SkipWithError("git is not available");
  for (auto _ : state) {
    const double s = benchutil::Timed([&] {
      if (!benchutil::RunQuiet({"git", "--git-dir=" + t.gitDir, "--work-tree=" + t.folder, "status", "--porcelain"})) {
        std::abort();
      }
    });
    Best().Record(state, "git status", s);
  }
}
BENCHMARK(BM_GitStatus)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_ColdScan(benchmark::State& state) {
  const Tree& t = SharedTree();
  for (auto _ : state) {
    const double s = benchutil::Timed([&] {
      auto out = scan::ScanTreeWithOptions(t.folder, scan::DefaultScanOptions());
      if (!out) std::abort();
    });
    Best().Record(state, "cold scan", s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDirs * kFilesPerDir * kFileBytes);
}
BENCHMARK(BM_ColdScan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sha256sum(benchmark::State& state) {
  const Tree& t = SharedTree();
  if (!benchutil::HaveTool("sha256sum")) return state.SkipWithError("sha256sum is not available");
  const std::string cmd = "cd '" + t.folder + "' && find . -path ./.quillomar -prune -o -type f -print0 | xargs -0 sha256sum";
  for (auto _ : state) {
    const double s = benchutil::Timed([&] {
      if (!benchutil::RunQuiet({"sh", "-c", cmd})) std::abort();
    });
    Best().Record(state, "sha256sum", s);
  }
}
BENCHMARK(BM_Sha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RepositoryOpen(benchmark::State& state) {
  const Tree& t = SharedTree();
  const bool readOnly = state.range(0) != 0;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    const double s = benchutil::Timed([&] {
      auto repo = readOnly ? repository::OpenRepositoryForRead(ctx, t.folder, t.home)
                           : repository::OpenRepository(ctx, t.folder, t.home);
      if (!repo) std::abort();
      (void)repo->Close();
    });
    Best().Record(state, readOnly ? "open for read" : "open", s);
  }
}
BENCHMARK(BM_RepositoryOpen)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const BestTimes& best = Best();
  std::printf("\nfastest runs over %d files:\n", kDirs * kFilesPerDir);
  for (const char* name : {"warm rescan", "git status", "cold scan", "sha256sum", "open", "open for read"}) {
    if (best.Has(name)) std::printf("  %-14s %.3f ms\n", name, best.Seconds(name) * 1000);
  }
  best.Ratio("warm rescan time / git status time", "warm rescan", "git status", false);
  best.Ratio("cold scan time / sha256sum time", "cold scan", "sha256sum", false);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const Tree& t = SharedTree();
  std::fflush(stdout);
  sqlitepool::CloseUnder(t.base);
  std::error_code ec;
  std::filesystem::remove_all(t.base, ec);
  if (ec) std::fprintf(stderr, "remove %s: %s\n", t.base.c_str(), ec.message().c_str());
  return 0;
}
