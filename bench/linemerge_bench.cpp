// Line merge of two 50,000-line edits of one text against their common ancestor, beside `git merge-file` on the
// same three files. Run with
//   build/bench/linemerge_bench
//
// Two shapes of edit:
//   scattered: each side changes every 100th line, the two sides at different lines, across the whole text. The
//              changed middles are far beyond the table bound, so each side is one hunk and the result is local
//              then origin (the merge is bounded time by design, not line-exact there).
//   clustered: the same kind of edits, confined to 1,500 lines in the middle of the text, so the table is built
//              and the result is line-exact.
// `git merge-file` is run as a separate process reading the files from disk, so its figures include process start;
// the "git --version" line gives that start-up cost alone.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/merge/linemerge.h"

namespace linemerge_bench {

using quillomar::benchutil::BestTimes;
using quillomar::benchutil::HaveTool;
using quillomar::benchutil::Timed;

constexpr int kLines = 50000;

struct Texts {
  std::string base, local, origin;
  std::string dir;
};

Texts scattered;
Texts clustered;
BestTimes best;

std::string Line(const char* tag, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s line %05d of the text\n", tag, i);
  return buf;
}

// Each side rewrites every 100th line of [from, to), local at offset 10 and origin at offset 60.
Texts Make(int from, int to) {
  Texts t;
  for (int i = 0; i < kLines; i++) {
    const bool inRange = i >= from && i < to;
    t.base += Line("base", i);
    t.local += inRange && i % 100 == 10 ? Line("local", i) : Line("base", i);
    t.origin += inRange && i % 100 == 60 ? Line("origin", i) : Line("base", i);
  }
  return t;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a program with its output discarded and waits for it; the exit status is ignored (a merge with conflicts
// exits non-zero).
void Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Ours(benchmark::State& state, const Texts* t, const std::string& name) {
  size_t outBytes = 0;
  for (auto _ : state) {
    std::string out;
    best.Record(state, name,
                Timed([&] { out = quillomar::merge::CombineTextLines(t->base, t->local, t->origin, true); }));
    outBytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = static_cast<double>(outBytes);
}

void BM_Git(benchmark::State& state, const Texts* t, const std::string& name) {
  for (auto _ : state) {
    best.Record(state, name,
                Timed([&] {
                  Run({"git", "merge-file", "-p", t->dir + "/local", t->dir + "/base", t->dir + "/origin"});
                }));
  }
}

void BM_GitStart(benchmark::State& state) {
  for (auto _ : state) best.Record(state, "git-start", Timed([] { Run({"git", "--version"}); }));
}

}  // namespace linemerge_bench

int main(int argc, char** argv) {
  using namespace linemerge_bench;
  const std::string dir = quillomar::benchutil::MakeBenchDir("quillomar-linemerge-bench");
  if (dir.empty()) return 1;
  scattered = Make(0, kLines);
  clustered = Make(kLines / 2, kLines / 2 + 1500);
  int index = 0;
  for (Texts* t : {&scattered, &clustered}) {
    t->dir = dir + "/" + std::to_string(index++);
    std::filesystem::create_directories(t->dir);
    Write(t->dir + "/base", t->base);
    Write(t->dir + "/local", t->local);
    Write(t->dir + "/origin", t->origin);
  }
  std::printf("texts of %d lines, %zu bytes each\n", kLines, scattered.base.size());

  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(5)->Repetitions(3)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  };
  reg("ours/scattered", [](benchmark::State& s) { BM_Ours(s, &scattered, "ours-scattered"); });
  reg("ours/clustered", [](benchmark::State& s) { BM_Ours(s, &clustered, "ours-clustered"); });
  const bool git = HaveTool("git");
  if (git) {
    reg("git-merge-file/scattered", [](benchmark::State& s) { BM_Git(s, &scattered, "git-scattered"); });
    reg("git-merge-file/clustered", [](benchmark::State& s) { BM_Git(s, &clustered, "git-clustered"); });
    reg("git --version", BM_GitStart);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  if (git) {
    best.Ratio("scattered edits, speed against git merge-file", "ours-scattered", "git-scattered", true);
    best.Ratio("clustered edits, speed against git merge-file", "ours-clustered", "git-clustered", true);
    if (best.Has("git-start")) std::printf("git process start alone: %.3f s\n", best.Seconds("git-start"));
  } else {
    std::printf("git not installed; no comparison\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
