// The directory tree update of a Save against git in the same run, over the same 100,000-file tree: one file changes
// and the trees on its way to the root are written again.
//   - ours: updateDirectoryTrees with a fresh reader (as every Save makes one), reading the base trees from the
//     object store and storing the new ones; with the Save's durability batch flushed, without the flush (git does
//     not flush loose objects by default), and with objects kept in memory (the work of the update alone);
//   - git: `git update-index --cacheinfo` of the same path, then `git write-tree`, in a repository whose index holds
//     the same 100,000 paths and whose trees were written once before.
// The tree is 100 directories of 10 directories of 100 files ("d042/s3/f017.txt"); a flat variant puts 100,000 files
// into one directory (without manifests, or it would not fit into one tree object), the worst case for an update:
// the whole directory is decoded and written again. Every
// iteration stores new content, so every tree written is a new object for both.
//
// The data lands in $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/format.h"
#include "core/base/sha256.h"

extern char** environ;

namespace filetree_bench {

using namespace quillomar;
using namespace quillomar::filetree;

constexpr int kTop = 100, kSub = 10, kFiles = 100;  // 100,000 files
constexpr int kFlatFiles = 100000;
const std::string kChanged = "d042/s3/f017.txt";
const std::string kFlatChanged = "f042017.txt";
constexpr int kIterations = 200;

std::string benchDir;
std::map<std::string, double> bestMs;
std::map<std::string, double> medianMs;
std::map<std::string, double> meanMs;

void Record(const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  double sum = 0;
  for (double m : ms) sum += m;
  std::sort(ms.begin(), ms.end());
  bestMs[name] = ms.front();
  medianMs[name] = ms[ms.size() / 2];
  meanMs[name] = sum / static_cast<double>(ms.size());
}

template <class Fn>
double TimedMs(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A file list: every directory and file of the tree, by key.
struct Doveza {
  SharedFileVersionMap files;
  std::vector<std::string> paths;  // files only
};

void AddDir(Doveza& d, const std::string& path) {
  sharedFileVersion v;
  v.Path = path;
  v.NormalizedPath = path;
  v.EntryType = "directory";
  d.files[path] = v;
}
void AddFile(Doveza& d, const std::string& path, const std::string& content) {
  sharedFileVersion v;
  v.Path = path;
  v.NormalizedPath = path;
  v.EntryType = "file";
  v.ContentHash = content;
  v.ManifestHash = Sha256Hex("manifest " + path);
  v.SizeBytes = 1000;
  d.files[path] = v;
  d.paths.push_back(path);
}

Doveza Nested(const std::string& content) {
  Doveza d;
  for (int t = 0; t < kTop; ++t) {
    const std::string top = Format("d%03d", t);
    AddDir(d, top);
    for (int s = 0; s < kSub; ++s) {
      const std::string sub = Format("%s/s%d", top, s);
      AddDir(d, sub);
      for (int f = 0; f < kFiles; ++f) AddFile(d, Format("%s/f%03d.txt", sub, f), content);
    }
  }
  return d;
}

// 100,000 entries with manifests would not fit into one 16 MiB tree object: the flat files carry none.
Doveza Flat(const std::string& content) {
  Doveza d;
  for (int f = 0; f < kFlatFiles; ++f) {
    AddFile(d, Format("f%06d.txt", f), content);
    d.files[d.paths.back()].ManifestHash.clear();
  }
  return d;
}

std::vector<directoryTreeItem> Items(const Doveza& d) {
  std::vector<directoryTreeItem> items;
  items.reserve(d.files.size());
  for (const auto& [key, v] : d.files) items.push_back(directoryTreeItem{v.Path, *directoryTreeEntryFor(v)});
  return items;
}

// ---- Object stores ----

// Trees in memory. Once frozen (after the base is built) new trees are hashed but not kept, so that the runs do not
// pile up copies of large trees.
struct MemoryStore {
  std::map<std::string, std::string, std::less<>> trees;
  bool frozen = false;
  TreeStoreFunc Store() {
    return [this](std::string_view payload) -> Result<objects::ObjectId> {
      const objects::ObjectId id = objects::objectIdOf(objects::ObjectTypeTree, payload);
      if (!frozen) trees.emplace(id.Hex(), std::string(payload));
      return id;
    };
  }
  ObjectReadFunc Read() {
    return [this](const objects::ObjectId& id) -> Result<objects::ObjectContent> {
      auto it = trees.find(id.Hex());
      if (it == trees.end()) return Fail(Error("missing"));
      return objects::ObjectContent{"tree", it->second};
    };
  }
};

objects::ObjectStore FolderStore(const std::string& name) {
  const std::string dir = benchDir + "/" + name;
  std::filesystem::remove_all(dir);
  layout::FolderManifest m;
  m.FolderID = "00000000-0000-4000-8000-000000000000";
  auto l = layout::layoutFromManifest(dir + "/doc", dir + "/home", m);
  std::filesystem::create_directories(l.ObjectsRoot);
  std::filesystem::create_directories(l.LocalRoot);
  return objects::NewFolderObjectStore(l);
}

TreeStoreFunc PutTrees(const objects::ObjectStore& store) {
  return [&store](std::string_view payload) {
    return store.Put(Context::Background(), objects::ObjectTypeTree, payload);
  };
}
ObjectReadFunc GetTrees(const objects::ObjectStore& store) {
  return [&store](const objects::ObjectId& id) { return store.Get(Context::Background(), id); };
}

// ---- Ours ----

enum class Where { kMemory, kStoreUnflushed, kStoreFlushed };

void BM_Update(benchmark::State& state, bool flat, Where where) {
  Doveza d = flat ? Flat(Sha256Hex("base")) : Nested(Sha256Hex("base"));
  const std::string changed = flat ? kFlatChanged : kChanged;
  const std::string name = std::string("ours ") + (flat ? "flat " : "") +
                           (where == Where::kMemory           ? "in memory"
                            : where == Where::kStoreUnflushed ? "object store, batch not flushed"
                                                              : "object store, batch flushed");
  MemoryStore memory;
  objects::ObjectStore store = where == Where::kMemory ? objects::ObjectStore{} : FolderStore("ours");
  const TreeStoreFunc put = where == Where::kMemory ? memory.Store() : PutTrees(store);
  const ObjectReadFunc get = where == Where::kMemory ? memory.Read() : GetTrees(store);

  // Runs fn with the store function of this run: in memory, or the object store under a new durability batch that
  // is flushed (or only released) afterwards.
  const auto withStore = [&](bool flush, auto&& fn) {
    if (where == Where::kMemory) return fn(put);
    auto batch = objects::newDurabilityBatch();
    const objects::ObjectStore batched = store.inDurabilityBatch(batch);
    auto result = fn(PutTrees(batched));
    if (flush) {
      if (auto st = batch->flush(); !st) state.SkipWithError(st.error().Message().c_str());
    }
    batch->release();
    return result;
  };

  std::optional<objects::ObjectId> root;
  double buildMs = TimedMs([&] {
    auto built = withStore(true, [&](const TreeStoreFunc& fn) { return buildDirectoryTrees(Items(d), fn); });
    if (!built) state.SkipWithError(built.error().Message().c_str());
    if (built) root = *built;
  });
  if (!root) return;
  memory.frozen = true;
  state.counters["full_build_ms"] = buildMs;

  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    d.files[changed].ContentHash = Sha256Hex("content " + std::to_string(++n));
    const double t = TimedMs([&] {
      auto next = withStore(where == Where::kStoreFlushed, [&](const TreeStoreFunc& fn) {
        auto reader = newDirectoryTreeReader(get, nullptr);
        return updateDirectoryTrees(reader, root, d.files, {changed}, fn);
      });
      if (!next) state.SkipWithError(next.error().Message().c_str());
      benchmark::DoNotOptimize(next);
    });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
  }
  Record(name, ms);
  if (where != Where::kMemory) objects::releaseObjectPacks(store.packs);
}

// ---- git ----

// Runs a tool quietly, with `input` (when given) as its standard input.
bool Run(const std::vector<std::string>& argv, const std::string& input = "") {
  if (input.empty()) return benchutil::RunQuiet(argv);
  const std::string inputPath = benchDir + "/stdin";
  std::ofstream(inputPath, std::ios::binary) << input;
  return benchutil::RunQuiet(argv, inputPath);
}

// The blob ids `git hash-object -w` gives the files, in order.
std::vector<std::string> GitBlobs(const std::string& repo, int count) {
  const std::string dir = benchDir + "/blobs";
  std::filesystem::create_directories(dir);
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string path = Format("%s/%d", dir, i);
    std::ofstream(path) << "content " << i << "\n";
    list += path + "\n";
  }
  const std::string out = benchDir + "/blob-ids";
  // hash-object prints the ids; collect them through a shell redirection of our own making.
  if (!Run({"sh", "-c", "git -C \"$0\" hash-object -w --stdin-paths > \"$1\"", repo, out}, list)) return {};
  std::vector<std::string> ids;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) ids.push_back(line);
  return ids;
}

void BM_Git(benchmark::State& state, bool flat) {
  const std::string repo = benchDir + "/git";
  std::filesystem::remove_all(repo);
  if (!Run({"git", "init", "-q", repo})) {
    state.SkipWithError("git init failed");
    return;
  }
  const auto blobs = GitBlobs(repo, kIterations + 1);
  if (blobs.size() != static_cast<size_t>(kIterations + 1)) {
    state.SkipWithError("git hash-object failed");
    return;
  }
  Doveza d = flat ? Flat("") : Nested("");
  std::string index;
  index.reserve(d.paths.size() * 80);
  for (const std::string& p : d.paths) index += "100644 " + blobs[0] + "\t" + p + "\n";
  double buildMs = TimedMs([&] {
    if (!Run({"git", "-C", repo, "update-index", "--add", "--index-info"}, index) ||
        !Run({"git", "-C", repo, "write-tree"})) {
      state.SkipWithError("git index setup failed");
    }
  });
  state.counters["full_build_ms"] = buildMs;
  const std::string changed = flat ? kFlatChanged : kChanged;
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    const std::string blob = blobs[1 + (n++ % kIterations)];
    const double t = TimedMs([&] {
      if (!Run({"git", "-C", repo, "update-index", "--cacheinfo", "100644," + blob + "," + changed}) ||
          !Run({"git", "-C", repo, "write-tree"})) {
        state.SkipWithError("git update-index / write-tree failed");
      }
    });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
  }
  Record(std::string("git update-index + write-tree") + (flat ? " flat" : ""), ms);
}

void Summary() {
  std::printf("\n%-48s %9s %9s %9s\n", "one file changed in a 100,000-file tree", "best ms", "median", "mean");
  for (const auto& [name, best] : bestMs) {
    std::printf("%-48s %9.3f %9.3f %9.3f\n", name.c_str(), best, medianMs[name], meanMs[name]);
  }
  auto ours = medianMs.find("ours object store, batch flushed");
  auto git = medianMs.find("git update-index + write-tree");
  if (ours != medianMs.end()) {
    std::printf("\ngoal: the update of one file in a 100,000-file tree under 10 ms: median %.3f ms (%s)\n",
                ours->second, ours->second < 10 ? "met" : "missed");
    if (git != medianMs.end() && ours->second > 0) {
      std::printf("git update-index + write-tree / ours (medians): %.1fx\n", git->second / ours->second);
    }
  }
}

}  // namespace filetree_bench

int main(int argc, char** argv) {
  using namespace filetree_bench;
  benchDir = quillomar::benchutil::MakeBenchDir("quillomar-filetree-bench");
  if (benchDir.empty()) return 1;

  for (bool flat : {false, true}) {
    const std::string suffix = flat ? "Flat" : "";
    benchmark::RegisterBenchmark(("BM_UpdateInMemory" + suffix).c_str(), BM_Update, flat, Where::kMemory)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_UpdateObjectStoreUnflushed" + suffix).c_str(), BM_Update, flat,
                                 Where::kStoreUnflushed)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_UpdateObjectStoreFlushed" + suffix).c_str(), BM_Update, flat,
                                 Where::kStoreFlushed)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_GitUpdateIndexWriteTree" + suffix).c_str(), BM_Git, flat)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  std::filesystem::remove_all(benchDir);
  return 0;
}
