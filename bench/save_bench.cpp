// The Save of a working-tree selection against git on the same tree.
//
// For each tree size (default 2,000 and 20,000 files of 4 KiB, 100 files per folder) the program measures
//   - the first durable Save of every file into a new Doveza, against
//     `git -c core.fsync=all -c core.fsyncMethod=batch add -A && git commit` into a new repository of the same tree;
//   - an incremental Save of 10 changed files on top of that, against the same git command after the same edits.
// The change listing a Save starts from is computed outside the timed part (the person reviewed it before pressing
// Save); git's own scan is inside its command. Each figure is printed as best and median of its runs.
//
// Goals: incremental Save of 10 files <= 150 ms; first durable Save of 50,000 files / 200 MB <= 10 s and faster than
// git (run `save_bench 50000` for that size).
//
// The data lands in $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end.
//
// Run with
//   build/bench/bench/save_bench [--quick | --first-only] [--per-file-flush | --fs-flush-threshold=N]
//                                [--runs=N] [files ...]
// --quick makes one first Save per size and no git runs: for profiling the incremental Save alone.
// --first-only times only the first Save of each run (no git, no incremental Saves), for profiling.
// --per-file-flush makes every object file durable on its own, as batches below the file-system-flush threshold do,
// to compare the two ways of flushing on the same machine.
// --fs-flush-threshold=N sets that threshold (objects) instead of the default.
// --runs=N makes N first Saves per size instead of 3 (1 with --quick).
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/checkpoint/save.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace save_bench {

constexpr int kFilesPerFolder = 100;
constexpr size_t kFileBytes = 4096;
constexpr int kChanged = 10;
constexpr int kFirstRuns = 3;
constexpr int kIncrementalRuns = 7;
constexpr double kIncrementalGoal = 0.150;

// Content that differs per file and per version, so no chunk is shared by accident.
std::string contentOf(int file, int version) {
  std::string out(kFileBytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(file + 1) + static_cast<uint64_t>(version) * 7919;
  for (size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>('a' + x % 26);
  }
  return out;
}

std::string pathOf(int file) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "d%03d/f%05d.txt", file / kFilesPerFolder, file);
  return buf;
}

filetree::File writeFile(const std::string& folder, int file, int version) {
  const std::string path = pathOf(file);
  const std::string content = contentOf(file, version);
  const std::filesystem::path full = std::filesystem::path(folder) / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  filetree::File f;
  f.Path = path;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.FileType = std::string(pathrules::FileType(path));
  f.SizeBytes = static_cast<int64_t>(content.size());
  f.ContentHash = Sha256Hex(content);
  return f;
}

struct figures {
  std::vector<double> seconds;
  void add(double s) { seconds.push_back(s); }
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void print(const char* what, const figures& f) {
  if (f.seconds.empty()) {
    std::printf("  %-34s no successful run\n", what);
    return;
  }
  std::printf("  %-34s best %8.3f s  median %8.3f s  (%zu runs)\n", what, f.best(), f.median(), f.seconds.size());
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool gitCommit(const std::string& gitDir, const std::string& folder, const std::string& message) {
  const std::string git = "git --git-dir=" + shellQuote(gitDir) + " --work-tree=" + shellQuote(folder) +
                          " -c user.name=bench -c user.email=bench@example.invalid";
  return benchutil::RunQuiet({"sh", "-c",
                              git + " -c core.fsync=all -c core.fsyncMethod=batch add -A && " + git +
                                  " -c core.fsync=all -c core.fsyncMethod=batch commit -q -m " + message});
}

Result<std::vector<std::string>> keysFor(Repository& repo, const std::vector<filetree::File>& files,
                                         const std::vector<std::string>& paths) {
  auto status = workingstatus::GetWorkingTreeStatus(Context::Background(), repo, files);
  if (!status) return Fail(status.error());
  std::vector<std::string> keys;
  for (const auto& c : status->Changes) {
    if (paths.empty() || std::find(paths.begin(), paths.end(), c.Path) != paths.end()) keys.push_back(c.SelectionKey);
  }
  return keys;
}

ControlledCommitHooks saveHooks() {
  ControlledCommitHooks h;
  h.ResolveFileMetadata = PreserveFileMetadata;
  return h;
}

int RunSize(const std::string& base, int count, bool haveGit, int firstRuns, bool firstOnly) {
  std::printf("%d files of %zu bytes (%.1f MB)\n", count, kFileBytes,
              static_cast<double>(count) * kFileBytes / 1e6);
  figures firstSave, firstGit, incSave, incGit;
  int failures = 0;
  for (int run = 0; run < firstRuns; ++run) {
    const std::string root = base + "/n" + std::to_string(count) + "-" + std::to_string(run);
    const std::string folder = root + "/doc";
    std::vector<filetree::File> files;
    files.reserve(count);
    for (int i = 0; i < count; ++i) files.push_back(writeFile(folder, i, 0));
    auto opened = repository::OpenRepositoryWithMode(Context::Background(), folder, root + "/home", "controlled");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return 1;
    }
    Repository repo = std::move(*opened);
    auto keys = keysFor(repo, files, {});
    if (!keys) {
      std::fprintf(stderr, "status: %s\n", keys.error().Message().c_str());
      return 1;
    }
    CommitResult result;
    Status st;
    firstSave.add(benchutil::Timed([&] {
      st = PublishFolderCheckpointSelection(Context::Background(), repo, files, "", *keys, "first", "bench",
                                            saveHooks(), result);
    }));
    if (!st) {
      std::fprintf(stderr, "first save: %s\n", st.error().Message().c_str());
      return 1;
    }
    if (firstOnly) {
      (void)repo.Close();
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      continue;
    }
    const std::string gitDir = root + "/git";
    if (haveGit) {
      benchutil::RunQuiet({"git", "init", "-q", "--bare", gitDir});
      bool ok = false;
      const double s = benchutil::Timed([&] { ok = gitCommit(gitDir, folder, "first"); });
      if (ok) firstGit.add(s);
      failures += ok ? 0 : 1;
    }
    // Incremental Saves only on the first tree: each run edits 10 files of one folder and saves exactly those.
    if (run == 0) {
      std::string head = result.CommitID.Hex();
      for (int inc = 0; inc < kIncrementalRuns; ++inc) {
        std::vector<std::string> paths;
        const int start = ((inc * 37) % (count / kFilesPerFolder)) * kFilesPerFolder;
        for (int k = 0; k < kChanged && start + k < count; ++k) {
          files[start + k] = writeFile(folder, start + k, inc + 1);
          paths.push_back(files[start + k].Path);
        }
        auto changedKeys = keysFor(repo, files, paths);
        if (!changedKeys) {
          std::fprintf(stderr, "status: %s\n", changedKeys.error().Message().c_str());
          return 1;
        }
        CommitResult next;
        incSave.add(benchutil::Timed([&] {
          st = PublishFolderCheckpointSelection(Context::Background(), repo, files, head, *changedKeys, "edit",
                                                "bench", saveHooks(), next);
        }));
        if (!st) {
          std::fprintf(stderr, "incremental save: %s\n", st.error().Message().c_str());
          return 1;
        }
        head = next.CommitID.Hex();
        if (haveGit) {
          bool ok = false;
          const double s = benchutil::Timed([&] { ok = gitCommit(gitDir, folder, "edit"); });
          if (ok) incGit.add(s);
          failures += ok ? 0 : 1;
        }
      }
    }
    (void)repo.Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  print("first Save (durable)", firstSave);
  print("first git add -A && commit", firstGit);
  print("incremental Save of 10 files", incSave);
  print("incremental git add -A && commit", incGit);
  if (!firstGit.seconds.empty()) {
    std::printf("  first Save / git (best): %.2fx\n", firstSave.best() / firstGit.best());
  }
  if (!incSave.seconds.empty()) {
    std::printf("  incremental Save goal <= %.0f ms: %s\n", kIncrementalGoal * 1000,
                incSave.best() <= kIncrementalGoal ? "met" : "missed");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace save_bench
}  // namespace quillomar::checkpoint

int main(int argc, char** argv) {
  // Each figure shows as soon as its size is done, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  bool quick = false;
  bool firstOnly = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      quick = true;
      continue;
    }
    if (std::string(argv[i]) == "--first-only") {
      firstOnly = true;
      continue;
    }
    if (std::string(argv[i]).rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(argv[i] + std::strlen("--runs=")));
      continue;
    }
    if (std::string(argv[i]) == "--per-file-flush") {
      quillomar::objects::setFileSystemFlushThresholdForTesting(SIZE_MAX);
      continue;
    }
    if (std::string(argv[i]).rfind("--fs-flush-threshold=", 0) == 0) {
      quillomar::objects::setFileSystemFlushThresholdForTesting(
          static_cast<size_t>(std::strtoull(argv[i] + std::strlen("--fs-flush-threshold="), nullptr, 10)));
      continue;
    }
    sizes.push_back(std::max(quillomar::checkpoint::save_bench::kFilesPerFolder, std::atoi(argv[i])));
  }
  if (sizes.empty()) sizes = {2000, 20000};
  const std::string dir = quillomar::benchutil::MakeBenchDir("save-bench");
  if (dir.empty()) return 1;
  const bool haveGit = !quick && quillomar::benchutil::HaveTool("git");
  if (!haveGit && !quick) std::printf("git not found: no comparison\n");
  const int firstRuns = runs > 0 ? runs : quick ? 1 : quillomar::checkpoint::save_bench::kFirstRuns;
  int rc = 0;
  for (int n : sizes) {
    rc |= quillomar::checkpoint::save_bench::RunSize(dir, n, haveGit && !firstOnly, firstRuns, firstOnly);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
