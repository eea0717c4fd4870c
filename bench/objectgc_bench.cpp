// A full object collection over a Doveza of 1,000,000 loose objects, against `git fsck --connectivity-only` in the
// same run on a git repository with the same number of objects and the same shape of history (goal: a walk of at
// least 100,000 objects per second).
//
// The history is a chain of Files commits over a tree of 16 directories of 16 subdirectories of 8 files (4,096 files;
// 4 x 4 x 8 for runs below 200,000 objects). Each file is a one-chunk manifest over its content blob. The first
// commit holds every file; each later commit changes 3 files of one subdirectory picked at random, so it adds 3
// blobs, 3 manifests, the 3 directory trees on the way to the root and the commit itself, and shares every other
// tree with its parent. The "files/HEAD" ref names the last commit. About 0.1% of the objects are blobs that nothing
// reaches, older than the collection's cutoff, so the first collection removes them.
//
// The git repository replays the same commits through `git fast-import`: each file stands there as two files, its
// content and its manifest text beside it (git has no manifest objects), so both sides hold the same number of
// blobs, trees and commits; the unreachable blobs are written to git too. fast-import leaves its objects in a pack;
// a second repository holds the same objects loose (`git unpack-objects`), so that one git figure reads one file per
// object as our collection does, and the packed figure stands beside it.
//
// Figures: each collection is one whole GarbageCollectObjects call (roots, journaled walk, counting, sweep,
// flushes); the first removes the unreachable set, the later ones find nothing to remove. Each git figure is one whole
// `git fsck --connectivity-only --no-dangling` process. Then the collection's phases are timed on their own (roots,
// the walk into a journal of another namespace split into waiting for references (the time the walking thread waits
// for the reader threads, which read pending objects several steps ahead of it, or reads one itself) and the
// journal's work, the counting pass, the sweep's listing with its reached-or-not check, and last the repack step's
// pruning of loose copies once a pack holds every reachable object) to show where the time goes. Both sides read data
// they have just written or read, warm in the page cache as far as the machine keeps it.
//
// Run with
//   build/bench/objectgc_bench [objects]
// or, for the journal's work alone (a walk over a synthetic graph of as many objects, no files read: the time per
// step and the bytes written per step, which the page size and checkpoint interval decide),
//   build/bench/objectgc_bench journal [objects]
// The number of objects may also come from $QUILLOMAR_GC_BENCH_OBJECTS (default 1,000,000). The data lands in
// $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end, unless
// $QUILLOMAR_BENCH_KEEP is set; $QUILLOMAR_GC_BENCH_DATA names such a kept directory to run on again without
// generating (its unreachable set is gone after the first run there). The pruning phase packs the Doveza, so it runs
// only on generated data that is not kept.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "bench/unflushedio.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/sha256.h"

namespace quillomar::objectgc {
namespace objectgc_bench {

using benchutil::HaveTool;
using benchutil::RunQuiet;
using benchutil::Timed;

constexpr int64_t kDefaultObjects = 1000000;
constexpr int kChangedFiles = 3;  // files each later commit changes
constexpr int kFilesPerLeaf = 8;
constexpr int kCollections = 3;   // collections timed (the first removes the unreachable set)
constexpr int kGitRuns = 3;
constexpr double kGoalPerSecond = 100000;
const char* const kFolderID = "00000000-0000-4000-8000-00000000b0c1";
const char* const kInfoFile = "objects.txt";

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// ---- writing loose objects without a flush per object ----

using benchutil::UnflushedIO;

// ---- the generated history, written to our store and to a fast-import stream side by side ----

struct Shape {
  int top = 16, sub = 16;
  int Leaves() const { return top * sub; }
  int64_t Files() const { return static_cast<int64_t>(Leaves()) * kFilesPerLeaf; }
  // Objects of the first commit: a blob and a manifest per file, every tree, the commit.
  int64_t FirstCommitObjects() const { return 2 * Files() + Leaves() + top + 1 + 1; }
  static constexpr int64_t kLaterCommitObjects = 2 * kChangedFiles + 3 + 1;
};

class Generator {
 public:
  Generator(int64_t objects, Shape shape, objects::ObjectStore store, std::FILE* git)
      : objects_(objects), shape_(shape), store_(std::move(store)), io_(UnflushedIO()), git_(git) {
    uint64_t s = 20250101;
    filler_.reserve(1 << 16);
    static const char* kWords[] = {"object", "store", "pack", "index", "commit", "tree", "blob", "the", "of",
                                   "and", "a", "to", "in", "is", "that", "for", "document", "folder", "agent",
                                   "history", "version", "change", "file", "path", "notes", "draft", "review"};
    while (filler_.size() < (1 << 16)) {
      filler_ += kWords[SplitMix(s) % (sizeof(kWords) / sizeof(kWords[0]))];
      filler_ += (SplitMix(s) % 12 == 0) ? '\n' : ' ';
    }
    leaves_.resize(static_cast<size_t>(shape_.Leaves()));
    mids_.resize(static_cast<size_t>(shape_.top));
  }

  // Writes everything; returns the tip commit, or an error.
  Result<std::string> Run() {
    const int64_t garbage = std::max<int64_t>(1, objects_ / 1000);
    if (objects_ - garbage < shape_.FirstCommitObjects()) {
      return Fail(Errorf("%d objects are too few for this history", objects_));
    }
    // The first commit: every file.
    std::vector<std::string> gitFiles;
    for (int leaf = 0; leaf < shape_.Leaves(); ++leaf) {
      auto& entries = leaves_[static_cast<size_t>(leaf)];
      for (int f = 0; f < kFilesPerLeaf; ++f) {
        auto e = NewFile(leaf, f, gitFiles);
        if (!e) return Fail(e.error());
        entries.push_back(std::move(*e));
      }
      if (auto st = WriteLeaf(leaf); !st) return Fail(st.error());
    }
    for (int top = 0; top < shape_.top; ++top) {
      if (auto st = WriteMid(top); !st) return Fail(st.error());
    }
    if (auto st = Commit(gitFiles); !st) return Fail(st.error());

    uint64_t s = 7;
    while (written_ + Shape::kLaterCommitObjects <= objects_ - garbage) {
      const int leaf = static_cast<int>(SplitMix(s) % static_cast<uint64_t>(shape_.Leaves()));
      const int first = static_cast<int>(SplitMix(s) % kFilesPerLeaf);
      gitFiles.clear();
      for (int k = 0; k < kChangedFiles; ++k) {
        const int f = (first + k) % kFilesPerLeaf;
        auto e = NewFile(leaf, f, gitFiles);
        if (!e) return Fail(e.error());
        leaves_[static_cast<size_t>(leaf)][static_cast<size_t>(f)] = std::move(*e);
      }
      if (auto st = WriteLeaf(leaf); !st) return Fail(st.error());
      if (auto st = WriteMid(leaf / shape_.sub); !st) return Fail(st.error());
      if (auto st = Commit(gitFiles); !st) return Fail(st.error());
    }
    reachable_ = written_;
    // Blobs that nothing reaches.
    while (written_ < objects_) {
      const std::string content = Content(-1, static_cast<int>(written_), 0);
      if (auto id = Put("blob", content); !id) return Fail(id.error());
      std::fprintf(git_, "blob\ndata %zu\n", content.size());
      std::fwrite(content.data(), 1, content.size(), git_);
      std::fputc('\n', git_);
    }
    return tip_;
  }

  int64_t reachable() const { return reachable_; }
  int64_t commits() const { return commits_; }

 private:
  Result<std::string> Put(std::string_view type, std::string_view payload) {
    auto r = store_.putObject(Context::Background(), type, payload, objects::CompressionNone, io_);
    if (!r) return Fail(r.error());
    if (!r->Created) return Fail(Errorf("generated object %s already exists", r->Hash.Hex()));
    if (++written_ % 100000 == 0) {
      std::fprintf(stderr, "  %" PRId64 " objects written\n", written_);
    }
    return r->Hash.Hex();
  }

  // Distinct text of 200 to 3,000 bytes for each version of each file.
  std::string Content(int leaf, int file, int64_t version) {
    uint64_t s = (static_cast<uint64_t>(leaf + 1) << 40) ^ (static_cast<uint64_t>(file) << 20) ^
                 static_cast<uint64_t>(version) ^ 0x5eed;
    const size_t len = 200 + SplitMix(s) % 2800;
    const size_t at = SplitMix(s) % (filler_.size() - len);
    char head[96];
    std::snprintf(head, sizeof head, "leaf %d file %d version %" PRId64 "\n", leaf, file, version);
    return std::string(head) + filler_.substr(at, len);
  }

  std::string Path(int leaf, int file) const {
    char p[64];
    std::snprintf(p, sizeof p, "d%02d/s%02d/f%02d.txt", leaf / shape_.sub, leaf % shape_.sub, file);
    return p;
  }

  // A new version of one file: its blob and manifest in our store, both texts in the git stream.
  Result<filetree::directoryTreeEntry> NewFile(int leaf, int file, std::vector<std::string>& gitFiles) {
    const std::string content = Content(leaf, file, ++versions_);
    auto blob = Put("blob", content);
    if (!blob) return Fail(blob.error());
    const int64_t size = static_cast<int64_t>(content.size());
    const chunking::manifestChunk chunk{*blob, size, 0, size};
    auto manifest = chunking::encodeManifestPayload(size, std::span(&chunk, 1));
    if (!manifest) return Fail(manifest.error());
    auto manifestID = Put("manifest", *manifest);
    if (!manifestID) return Fail(manifestID.error());

    const std::string path = Path(leaf, file);
    AddGitFile(path, content, gitFiles);
    AddGitFile(path + ".manifest", *manifest, gitFiles);

    filetree::directoryTreeEntry e;
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", file);
    e.Name = name;
    e.Type = std::string(filetree::directoryTreeEntryTypeFile);
    e.ContentHash = Sha256Hex(content);
    e.ManifestHash = std::move(*manifestID);
    e.SizeBytes = size;
    return e;
  }

  // One file modification of the next git commit, its data inline.
  static void AddGitFile(const std::string& path, std::string_view data, std::vector<std::string>& gitFiles) {
    std::string m = "M 100644 inline " + path + "\ndata " + std::to_string(data.size()) + "\n";
    m.append(data);
    m += '\n';
    gitFiles.push_back(std::move(m));
  }

  Status WriteLeaf(int leaf) {
    auto payload = filetree::encodeDirectoryTree(leaves_[static_cast<size_t>(leaf)], false);
    if (!payload) return Fail(payload.error());
    auto id = Put("tree", *payload);
    if (!id) return Fail(id.error());
    auto& mid = mids_[static_cast<size_t>(leaf / shape_.sub)];
    mid.resize(static_cast<size_t>(shape_.sub));
    char name[16];
    std::snprintf(name, sizeof name, "s%02d", leaf % shape_.sub);
    auto& e = mid[static_cast<size_t>(leaf % shape_.sub)];
    e.Name = name;
    e.Type = std::string(filetree::directoryTreeEntryTypeDir);
    e.Tree = std::move(*id);
    return Ok();
  }

  Status WriteMid(int top) {
    auto payload = filetree::encodeDirectoryTree(mids_[static_cast<size_t>(top)], false);
    if (!payload) return Fail(payload.error());
    auto id = Put("tree", *payload);
    if (!id) return Fail(id.error());
    root_.resize(static_cast<size_t>(shape_.top));
    char name[16];
    std::snprintf(name, sizeof name, "d%02d", top);
    auto& e = root_[static_cast<size_t>(top)];
    e.Name = name;
    e.Type = std::string(filetree::directoryTreeEntryTypeDir);
    e.Tree = std::move(*id);
    return Ok();
  }

  Status Commit(const std::vector<std::string>& gitFiles) {
    auto rootPayload = filetree::encodeDirectoryTree(root_, true);
    if (!rootPayload) return Fail(rootPayload.error());
    auto rootID = Put("tree", *rootPayload);
    if (!rootID) return Fail(rootID.error());

    const int64_t when = 1735689600 + commits_;  // one second apart from 2025-01-01
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char createdAt[40];
    std::strftime(createdAt, sizeof createdAt, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string message = "change " + std::to_string(commits_);

    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    c.TargetHash = std::move(*rootID);
    c.CreatedAt = createdAt;
    c.Message = message;
    c.FileCount = shape_.Files();
    if (!tip_.empty()) c.Parents.push_back(tip_);
    auto payload = objects::canonicalJSON(c);
    if (!payload) return Fail(payload.error());
    auto id = Put("commit", *payload);
    if (!id) return Fail(id.error());
    tip_ = std::move(*id);
    ++commits_;

    std::fprintf(git_, "commit refs/heads/main\ncommitter Bench <bench@example.invalid> %" PRId64 " +0000\n", when);
    std::fprintf(git_, "data %zu\n%s\n", message.size(), message.c_str());
    for (const std::string& m : gitFiles) std::fwrite(m.data(), 1, m.size(), git_);
    std::fputc('\n', git_);
    return Ok();
  }

  int64_t objects_;
  Shape shape_;
  objects::ObjectStore store_;
  objects::objectWriteIO io_;
  std::FILE* git_;
  std::string filler_;
  std::vector<std::vector<filetree::directoryTreeEntry>> leaves_;  // by leaf: its files
  std::vector<std::vector<filetree::directoryTreeEntry>> mids_;    // by top directory: its subdirectories
  std::vector<filetree::directoryTreeEntry> root_;
  std::string tip_;
  int64_t written_ = 0, reachable_ = 0, commits_ = 0, versions_ = 0;
};

// ---- helpers ----

layout::StorageLayout BenchLayout(const std::string& dir) {
  layout::FolderManifest m;
  m.FolderID = kFolderID;
  return layout::layoutFromManifest(dir + "/doc", dir + "/home", m);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The standard output of a program found on PATH, or empty when it cannot be run.
std::string OutputOf(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return out;
}

// The objects git holds, loose and packed, from `git count-objects -v`.
int64_t GitObjectCount(const std::string& repo) {
  const std::string out = OutputOf({"git", "-C", repo, "count-objects", "-v"});
  int64_t total = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = std::min(out.find('\n', at), out.size());
    const std::string_view line(out.data() + at, nl - at);
    for (const std::string_view key : {"count: ", "in-pack: "}) {
      if (line.starts_with(key)) total += std::strtoll(std::string(line.substr(key.size())).c_str(), nullptr, 10);
    }
    at = nl + 1;
  }
  return total;
}

// A second repository holding the objects of `repo`'s pack as loose files (`git unpack-objects` into an empty
// repository, which unpacks every object), with the same branch.
bool MakeLooseGitCopy(const std::string& repo, const std::string& looseRepo) {
  std::string pack;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(repo + "/.git/objects/pack", ec)) {
    if (e.path().extension() == ".pack") pack = e.path().string();
  }
  if (pack.empty()) return false;
  std::string tip = OutputOf({"git", "-C", repo, "rev-parse", "refs/heads/main"});
  while (!tip.empty() && (tip.back() == '\n' || tip.back() == '\r')) tip.pop_back();
  return RunQuiet({"git", "init", "-q", "--initial-branch=main", looseRepo}) &&
         RunQuiet({"git", "-C", looseRepo, "unpack-objects", "-q"}, pack) &&
         RunQuiet({"git", "-C", looseRepo, "update-ref", "refs/heads/main", tip});
}

double Rate(int64_t objects, double seconds) { return seconds > 0 ? static_cast<double>(objects) / seconds : 0; }

bool EnoughDisk(const std::string& dir, int64_t objects) {
  struct statvfs fs{};
  if (::statvfs(dir.c_str(), &fs) != 0) return true;
  const double free = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  // A loose file takes a block of its own (4 KiB) plus its entry; the git pack and the stream take about as much
  // again as the payloads.
  const double need = static_cast<double>(objects) * 8192.0 + 1e9;
  if (free >= need) return true;
  std::fprintf(stderr, "%s has %.1f GB free; %" PRId64 " objects need about %.1f GB\n", dir.c_str(), free / 1e9,
               objects, need / 1e9);
  return false;
}

// Times the phases of a collection one by one, in a journal of its own namespace: the roots, the walk (split into
// waiting for references and the journal's own work), the listing of the loose files and the sweep's membership
// queries.
Status TimePhases(const references::SyncWorkspace& sync, bool prune) {
  const ObjectStoreWorkspace& gc = sync;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const Context& ctx = Context::Background();

  Result<std::vector<objects::ObjectId>> roots;
  const double rootsSeconds = Timed([&] { roots = localObjectRoots(gc); });
  if (!roots) return Fail(roots.error());
  auto walk = commitgraph::OpenObjectTraversal(ctx, sync, "gc-bench", {});
  if (!walk) return Fail(walk.error());
  QUILLOMAR_TRY(walk->replaceRoots(ctx, [&](const traversal::RootAdder& add) -> Status {
    for (const auto& id : *roots) QUILLOMAR_TRY(add(id));
    return Ok();
  }));

  int64_t walked = 0;
  // As the collection's walk does: readers work ahead while the walking thread commits steps.
  gcWalkTimes times;
  Status st = Ok();
  const double walkSeconds = Timed([&] {
    st = walkForGC(ctx, gc, *walk, [&](const traversal::ObjectTraversalProgress& p) { walked = p.Completed; }, {},
                   &times);
  });
  QUILLOMAR_TRY(st);

  // The counting pass, then the sweep: the listing merged with the walk's processed ids. A cutoff before every file
  // keeps everything.
  ObjectGCResult counts;
  const double countSeconds = Timed([&] { st = countLooseObjects(ctx, gc, nullptr, counts); });
  QUILLOMAR_TRY(st);
  const int64_t counted = counts.ScannedObjects;
  int64_t members = 0;
  std::set<std::string> touched;
  const double sweepSeconds =
      Timed([&] { st = sweepAllObjects(ctx, gc, *walk, FileTime{} + std::chrono::nanoseconds(1), counts, members, touched); });
  QUILLOMAR_TRY(st);

  // The repack step's pruning: once a pack holds every reachable object, the loose copies it holds are removed. The
  // pack is written here (not timed) so that the pruning pass, listing and membership check included, is measured on
  // its own. This leaves the generated Doveza packed, so it runs last.
  const objects::ObjectStore& store = sync.Store();
  const bool packing = objectPacking.exchange(true);
  ObjectRepackResult pruned;
  double pruneSeconds = 0;
  st = [&]() -> Status {
    if (!prune) return Ok();
    const std::string packDir = store.packs->root() + "/pack";
    std::filesystem::create_directories(packDir);
    auto batch = objects::newDurabilityBatch();
    auto written = writeObjectPack(ctx, gc, *walk, {}, true, *batch);
    batch->release();
    if (!written) return Fail(written.error());
    if (*written) store.packs->add(*written);
    pruneSeconds = Timed([&] { st = pruneLooseObjects(ctx, gc, *walk, pruned); });
    return st;
  }();
  objectPacking.store(packing);
  QUILLOMAR_TRY(st);
  QUILLOMAR_TRY(walk->Finish(ctx));

  std::printf("phases: roots %.3f s\n", rootsSeconds);
  std::printf("  walk      %.2f s (%" PRId64 " objects in %" PRId64 " steps, %.0f/s): waiting for references %.2f s, "
              "journal %.2f s\n",
              walkSeconds, walked, times.steps, Rate(walked, walkSeconds), seconds(times.waiting),
              walkSeconds - seconds(times.waiting));
  std::printf("  counting  %.2f s (%" PRId64 " files)\n", countSeconds, counted);
  std::printf("  sweep     %.2f s: listing merged with the processed ids (%" PRId64 " of %" PRId64 " reachable)\n",
              sweepSeconds, members, counted);
  if (prune) {
    std::printf("  pruning   %.2f s: %" PRId64 " loose copies of packed reachable objects removed (%.0f/s)\n",
                pruneSeconds, pruned.PrunedLooseObjects, Rate(pruned.PrunedLooseObjects, pruneSeconds));
  }
  return Ok();
}

// ---- the run ----

int Run(const std::string& dir, int64_t objects, bool generate) {
  const layout::StorageLayout l = BenchLayout(dir);
  const std::string repo = dir + "/git";
  const std::string looseRepo = dir + "/git-loose";
  const bool haveGit = HaveTool("git");

  if (generate) {
    std::filesystem::create_directories(l.ObjectsRoot);
    std::filesystem::create_directories(l.RefsRoot + "/files");
    std::filesystem::create_directories(l.LocalRoot);
    const Shape shape = objects >= 200000 ? Shape{} : Shape{4, 4};
    const std::string streamPath = dir + "/fast-import.stream";
    std::FILE* stream = std::fopen(streamPath.c_str(), "wb");
    if (stream == nullptr) {
      std::perror("fopen");
      return 1;
    }
    std::fprintf(stderr, "generating %" PRId64 " objects in %s ...\n", objects, dir.c_str());
    Generator g(objects, shape, objects::NewFolderObjectStore(l), stream);
    Result<std::string> tip;
    const double genSeconds = Timed([&] { tip = g.Run(); });
    std::fclose(stream);
    if (!tip) {
      std::fprintf(stderr, "generation failed: %s\n", tip.error().Message().c_str());
      return 1;
    }
    if (!WriteText(l.RefsRoot + "/files/HEAD", *tip + "\n") ||
        !WriteText(dir + "/" + kInfoFile, std::to_string(objects) + " " + std::to_string(g.reachable()) + "\n")) {
      std::fprintf(stderr, "cannot write the ref\n");
      return 1;
    }
    std::printf("generated %" PRId64 " objects (%" PRId64 " reachable, %" PRId64 " commits) in %.1f s\n", objects,
                g.reachable(), g.commits(), genSeconds);
    if (haveGit) {
      bool ok = false;
      const double importSeconds = Timed([&] {
        ok = RunQuiet({"git", "init", "-q", "--initial-branch=main", repo}) &&
             RunQuiet({"git", "-C", repo, "fast-import", "--quiet"}, streamPath);
      });
      if (!ok) {
        std::fprintf(stderr, "git fast-import failed\n");
        return 1;
      }
      std::printf("git fast-import: %" PRId64 " objects in %.1f s\n", GitObjectCount(repo), importSeconds);
      // The same objects stored loose, one zlib file per object, for a comparison in which both sides read one file
      // per object.
      const double unpackSeconds = Timed([&] { ok = MakeLooseGitCopy(repo, looseRepo); });
      if (!ok) {
        std::fprintf(stderr, "git unpack-objects failed\n");
        return 1;
      }
      std::printf("git unpack-objects: %" PRId64 " loose objects in %.1f s\n", GitObjectCount(looseRepo),
                  unpackSeconds);
    }
    std::filesystem::remove(streamPath);
  }

  const std::string info = ReadText(dir + "/" + kInfoFile);
  int64_t reachable = 0;
  if (std::sscanf(info.c_str(), "%" SCNd64 " %" SCNd64, &objects, &reachable) != 2) {
    std::fprintf(stderr, "%s holds no generated data\n", dir.c_str());
    return 1;
  }

  // Our collections.
  references::SyncWorkspace sync(l);
  std::vector<double> gcSeconds;
  bool failed = false;
  for (int run = 0; run < kCollections; ++run) {
    const FileTime cutoff =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ObjectGCResult r;
    Status st = Ok();
    const double s = Timed([&] { st = GarbageCollectObjects(Context::Background(), &sync, {}, cutoff, r); });
    if (!st) {
      std::fprintf(stderr, "collection failed: %s\n", st.error().Message().c_str());
      failed = true;
      break;
    }
    gcSeconds.push_back(s);
    std::printf("collection %d: %.2f s; reachable %" PRId64 ", scanned %" PRId64 ", removed %" PRId64
                " (%" PRId64 " bytes); %.0f objects/s walked\n",
                run + 1, s, r.ReachableObjects, r.ScannedObjects, r.RemovedObjects, r.ReclaimedBytes,
                Rate(r.ReachableObjects, s));
    if (r.ReachableObjects != reachable) {
      std::fprintf(stderr, "  the walk reached %" PRId64 " objects, expected %" PRId64 "\n", r.ReachableObjects,
                   reachable);
      failed = true;
    }
  }

  // The phases of a collection on their own.
  if (!failed) {
    // Kept data stays loose for the next run: the pruning phase, which packs it, runs only on data thrown away.
    const char* keep = std::getenv("QUILLOMAR_BENCH_KEEP");
    const bool prune = generate && !(keep && *keep);
    if (auto st = TimePhases(sync, prune); !st) {
      std::fprintf(stderr, "phases: %s\n", st.error().Message().c_str());
      failed = true;
    }
  }

  // git on the same objects, loose and packed.
  const auto fsckTimes = [&](const std::string& at) {
    std::vector<double> times;
    if (!haveGit || !std::filesystem::exists(at)) return times;
    for (int run = 0; run < kGitRuns; ++run) {
      bool ok = false;
      const double s = Timed([&] { ok = RunQuiet({"git", "-C", at, "fsck", "--connectivity-only", "--no-dangling"}); });
      if (!ok) {
        std::fprintf(stderr, "git fsck failed in %s\n", at.c_str());
        break;
      }
      times.push_back(s);
    }
    return times;
  };
  if (!haveGit) std::printf("git not found: no comparison\n");
  const std::vector<double> gitLoose = fsckTimes(looseRepo);
  const std::vector<double> gitPacked = fsckTimes(repo);

  std::printf("\n%" PRId64 " objects (%" PRId64 " reachable)\n", objects, reachable);
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  if (!gcSeconds.empty()) {
    std::printf("  GarbageCollectObjects                   first %.2f s, best %.2f s: %.0f objects/s walked (goal >= "
                "%.0f)\n",
                gcSeconds.front(), best(gcSeconds), Rate(reachable, best(gcSeconds)), kGoalPerSecond);
  }
  const auto peer = [&](const char* what, const std::vector<double>& times) {
    if (times.empty()) return;
    std::printf("  git fsck --connectivity-only, %-9s best %.2f s: %.0f objects/s\n", what, best(times),
                Rate(objects, best(times)));
    if (!gcSeconds.empty()) std::printf("  collection time / git %-9s time     %.2f\n", what, best(gcSeconds) / best(times));
  };
  peer("loose", gitLoose);
  peer("packed", gitPacked);
  return failed ? 1 : 0;
}

// ---- the journal on its own ----

// The id of node k of the synthetic graph: 24 bytes that look random (so that ids land all over the journal's id
// index, as real ids do), then k itself, so that the visitor needs no table to find a node's references.
std::string SyntheticID(int64_t k) {
  std::string id = Sha256Hex(std::to_string(k)).substr(0, 48);
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016" PRIx64, static_cast<uint64_t>(k));
  return id + tail;
}

// Bytes this process has handed to write calls so far (0 where the system does not tell).
int64_t WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// A walk over a synthetic graph with no files behind it, so that only the journal's work is timed: node k names nodes
// 2k+1 and 2k+2 (each node is discovered once, as in the collection's walk about one new id per object) and four
// nodes before it, already known, as unchanged subtrees are named again by every commit.
int RunJournalOnly(int64_t objects) {
  const std::string dir = quillomar::benchutil::MakeBenchDir("quillomar-gc-journal-bench");
  if (dir.empty()) return 1;
  const Context& ctx = Context::Background();
  const std::vector<std::string> roots{SyntheticID(0)};
  int rc = 0;
  {
    auto walk = traversal::openTraversalAt(ctx, dir, gcTraversalNamespace, roots, true);
    if (!walk) {
      std::fprintf(stderr, "open: %s\n", walk.error().Message().c_str());
      return 1;
    }
    const traversal::BatchVisitor visitor = [&](const std::vector<std::string>& ids) -> Result<traversal::ReferenceMap> {
      traversal::ReferenceMap out;
      out.reserve(ids.size());
      for (const std::string& id : ids) {
        const int64_t k = static_cast<int64_t>(std::strtoull(id.c_str() + 48, nullptr, 16));
        std::vector<std::string> refs;
        for (int64_t child : {2 * k + 1, 2 * k + 2}) {
          if (child < objects) refs.push_back(SyntheticID(child));
        }
        for (uint64_t j = 1; j <= 4 && k > 0; ++j) {
          refs.push_back(SyntheticID(static_cast<int64_t>((static_cast<uint64_t>(k) * 2654435761u + j) % k)));
        }
        out.emplace(id, std::move(refs));
      }
      return out;
    };
    int64_t steps = 0, walked = 0;
    Status st = Ok();
    const int64_t writtenBefore = WrittenBytes();
    const double walkSeconds = Timed([&] {
      for (;;) {
        auto p = walk->stepFilledBatch(ctx, gcWalkBatch, visitor);
        if (!p) {
          st = Fail(p.error());
          return;
        }
        ++steps;
        walked = p->Completed;
        if (p->Done) return;
      }
    });
    const int64_t written = WrittenBytes() - writtenBefore;
    uintmax_t journalBytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) journalBytes += e.is_regular_file() ? e.file_size() : 0;
    const double finishSeconds = Timed([&] {
      if (st) st = walk->Finish(ctx);
    });
    if (!st) {
      std::fprintf(stderr, "journal walk: %s\n", st.error().Message().c_str());
      rc = 1;
    } else {
      std::printf("journal only: %" PRId64 " objects in %" PRId64 " steps: walk %.2f s (%.0f/s, %.2f ms a step), "
                  "finish %.3f s; journal files %.1f MB at the end of the walk, %.0f MB written (%.0f KB a step)\n",
                  walked, steps, walkSeconds, Rate(walked, walkSeconds), 1000 * walkSeconds / std::max<int64_t>(steps, 1),
                  finishSeconds, journalBytes / 1e6, written / 1e6, written / 1e3 / std::max<int64_t>(steps, 1));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace objectgc_bench
}  // namespace quillomar::objectgc

int main(int argc, char** argv) {
  using namespace quillomar::objectgc::objectgc_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t objects = kDefaultObjects;
  // "journal [objects]": the journal's work on its own, over a synthetic graph.
  const char* program = argv[0];
  const bool journalOnly = argc > 1 && std::strcmp(argv[1], "journal") == 0;
  if (journalOnly) {
    --argc;
    ++argv;
  }
  const char* fromEnv = std::getenv("QUILLOMAR_GC_BENCH_OBJECTS");
  const char* text = argc > 1 ? argv[1] : (fromEnv && *fromEnv ? fromEnv : nullptr);
  if (text != nullptr) {
    char* end = nullptr;
    objects = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || objects < 10000) {
      std::fprintf(stderr, "usage: %s [journal] [objects, at least 10000]\n", program);
      return 2;
    }
  }

  if (journalOnly) return RunJournalOnly(objects);
  const char* reuse = std::getenv("QUILLOMAR_GC_BENCH_DATA");
  if (reuse && *reuse) return Run(reuse, objects, false);

  const std::string dir = quillomar::benchutil::MakeBenchDir("quillomar-gc-bench");
  if (dir.empty()) return 1;
  int rc = 1;
  if (EnoughDisk(dir, objects)) rc = Run(dir, objects, true);
  const char* keep = std::getenv("QUILLOMAR_BENCH_KEEP");
  if (keep && *keep) {
    std::printf("data kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
