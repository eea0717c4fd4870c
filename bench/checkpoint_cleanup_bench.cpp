// The clean-up of a failed Save over a Doveza of 50,000 files with a history of 100 commits (goal: at most 3 seconds
// per clean-up).
//
// The tree is 25 directories of 25 subdirectories of 80 files; each file is a one-chunk manifest over its content
// blob. The first commit holds every file; each later commit changes 10 files of one subdirectory, so it adds their
// blobs and manifests, the 3 trees on the way to the root and the commit. "files/HEAD" names the last commit.
//
// Each timed run first writes the objects of a Save that then fails (10 changed files of one subdirectory: blobs,
// manifests, the 3 trees and the commit, all recorded as created), then times one whole
// cleanupFailedControlledCommitObjectsExcept call: the retention lock, the journaled live walk from HEAD over the
// whole history, the reachability and reuse checks, the index transaction and the typed removals. The figure checks
// that exactly the failed Save's objects are gone, and prints the CPU time of the run (all threads) and the load
// average at its start beside the wall time; the last line gives the best and the median of the runs.
//
// The history is written through the store's own put with the flushes left out (scratch data; a flush per object
// would cost 100,000 device round trips before anything is measured). The data lands in $QUILLOMAR_BENCH_DIR (default:
// the system temporary directory) and is removed at the end.
//
// Run with
//   build/bench/checkpoint_cleanup_bench [commits]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "bench/unflushedio.h"
#include "core/VersionControlLib/checkpoint/cleanup.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace checkpoint_cleanup_bench {

constexpr int kTop = 25, kSub = 25, kFilesPerLeaf = 80;  // 50,000 files
constexpr int kChangedFiles = 10;
constexpr int kDefaultCommits = 100;
constexpr int kRuns = 5;
constexpr double kGoalSeconds = 3.0;

using benchutil::UnflushedIO;

// User and system time of the whole process (the walk's reading threads included): unlike the wall time, it barely
// moves with the load of the machine, so it shows what a change saved.
double ProcessCPUSeconds() {
  struct rusage u {};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The one-minute load average at the start of a run (the wall time of a run depends on it).
double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

class History {
 public:
  explicit History(objects::ObjectStore store) : store_(std::move(store)), io_(UnflushedIO()) {
    leaves_.resize(kTop * kSub);
    mids_.assign(kTop, std::vector<filetree::directoryTreeEntry>(kSub));
    root_.resize(kTop);
  }

  // The first commit and `commits - 1` later ones; the tip.
  Result<std::string> Write(int commits) {
    for (int leaf = 0; leaf < kTop * kSub; ++leaf) {
      for (int f = 0; f < kFilesPerLeaf; ++f) {
        auto e = NewFile(leaf, f, nullptr);
        if (!e) return Fail(e.error());
        leaves_[leaf].push_back(std::move(*e));
      }
      QUILLOMAR_TRY(WriteLeaf(leaf, nullptr));
    }
    for (int top = 0; top < kTop; ++top) QUILLOMAR_TRY(WriteMid(top, nullptr));
    QUILLOMAR_TRY(Commit(nullptr));
    for (int c = 1; c < commits; ++c) QUILLOMAR_TRY(Change(c * 7919 % (kTop * kSub), nullptr));
    return tip_;
  }

  // One more commit changing files of `leaf`, every new object entered in `created`.
  Status Change(int leaf, createdObjects* created) {
    for (int k = 0; k < kChangedFiles; ++k) {
      const int f = (static_cast<int>(versions_) + k) % kFilesPerLeaf;
      auto e = NewFile(leaf, f, created);
      if (!e) return Fail(e.error());
      leaves_[leaf][f] = std::move(*e);
    }
    QUILLOMAR_TRY(WriteLeaf(leaf, created));
    QUILLOMAR_TRY(WriteMid(leaf / kSub, created));
    return Commit(created);
  }

  int64_t written() const { return written_; }
  const std::string& tip() const { return tip_; }

 private:
  Result<std::string> Put(std::string_view type, std::string_view payload, createdObjects* created) {
    auto r = store_.putObject(Context::Background(), type, payload, objects::CompressionNone, io_);
    if (!r) return Fail(r.error());
    if (created != nullptr && r->Created) (*created)[r->Hash] = createdObject{std::string(type), r->ModTime};
    ++written_;
    return r->Hash.Hex();
  }

  Result<filetree::directoryTreeEntry> NewFile(int leaf, int file, createdObjects* created) {
    const int64_t version = ++versions_;
    const std::string content = "leaf " + std::to_string(leaf) + " file " + std::to_string(file) + " version " +
                                std::to_string(version) + "\n" + std::string(200 + (version % 800), 'x');
    auto blob = Put("blob", content, created);
    if (!blob) return Fail(blob.error());
    const int64_t size = static_cast<int64_t>(content.size());
    const chunking::manifestChunk chunk{*blob, size, 0, size};
    auto manifest = chunking::encodeManifestPayload(size, std::span(&chunk, 1));
    if (!manifest) return Fail(manifest.error());
    auto manifestID = Put("manifest", *manifest, created);
    if (!manifestID) return Fail(manifestID.error());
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

  Status WriteLeaf(int leaf, createdObjects* created) {
    auto payload = filetree::encodeDirectoryTree(leaves_[leaf], false);
    if (!payload) return Fail(payload.error());
    auto id = Put("tree", *payload, created);
    if (!id) return Fail(id.error());
    char name[16];
    std::snprintf(name, sizeof name, "s%02d", leaf % kSub);
    auto& e = mids_[leaf / kSub][leaf % kSub];
    e.Name = name;
    e.Type = std::string(filetree::directoryTreeEntryTypeDir);
    e.Tree = std::move(*id);
    return Ok();
  }

  Status WriteMid(int top, createdObjects* created) {
    auto payload = filetree::encodeDirectoryTree(mids_[top], false);
    if (!payload) return Fail(payload.error());
    auto id = Put("tree", *payload, created);
    if (!id) return Fail(id.error());
    char name[16];
    std::snprintf(name, sizeof name, "d%02d", top);
    auto& e = root_[top];
    e.Name = name;
    e.Type = std::string(filetree::directoryTreeEntryTypeDir);
    e.Tree = std::move(*id);
    return Ok();
  }

  Status Commit(createdObjects* created) {
    auto rootPayload = filetree::encodeDirectoryTree(root_, true);
    if (!rootPayload) return Fail(rootPayload.error());
    auto rootID = Put("tree", *rootPayload, created);
    if (!rootID) return Fail(rootID.error());
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "user_commit";
    c.Kind = "user_commit";
    c.TargetHash = std::move(*rootID);
    c.CreatedAt = "2026-01-01T00:00:00Z";
    c.Message = "change " + std::to_string(commits_++);
    c.FileCount = kTop * kSub * kFilesPerLeaf;
    if (!tip_.empty()) c.Parents.push_back(tip_);
    auto payload = objects::canonicalJSON(c);
    if (!payload) return Fail(payload.error());
    auto id = Put("commit", *payload, created);
    if (!id) return Fail(id.error());
    tip_ = std::move(*id);
    return Ok();
  }

  objects::ObjectStore store_;
  objects::objectWriteIO io_;
  std::vector<std::vector<filetree::directoryTreeEntry>> leaves_;
  std::vector<std::vector<filetree::directoryTreeEntry>> mids_;
  std::vector<filetree::directoryTreeEntry> root_;
  std::string tip_;
  int64_t written_ = 0, commits_ = 0, versions_ = 0;
};

int Run(const std::string& dir, int commits) {
  std::filesystem::create_directories(dir + "/doc");
  auto opened = repository::OpenRepositoryWithMode(Context::Background(), dir + "/doc", dir + "/home", "controlled");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repository::Repository repo = std::move(*opened);
  History history(repo.objects);
  Result<std::string> tip;
  const double genSeconds = benchutil::Timed([&] { tip = history.Write(commits); });
  if (!tip) {
    std::fprintf(stderr, "generation failed: %s\n", tip.error().Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(repo.layout.RefsRoot + "/files");
  std::ofstream(repo.layout.RefsRoot + "/files/HEAD", std::ios::binary) << *tip << "\n";
  const int64_t live = history.written();
  std::printf("history: %d files, %d commits, %" PRId64 " objects (written in %.1f s)\n", kTop * kSub * kFilesPerLeaf,
              commits, live, genSeconds);

  int failures = 0;
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    createdObjects created;
    if (Status st = history.Change((run * 131 + 17) % (kTop * kSub), &created); !st) {
      std::fprintf(stderr, "failed save: %s\n", st.error().Message().c_str());
      return 1;
    }
    Status cleaned;
    const double load = LoadAverage();
    const double cpuBefore = ProcessCPUSeconds();
    const double seconds = benchutil::Timed(
        [&] { cleaned = cleanupFailedControlledCommitObjectsExcept(Context::Background(), repo, created, {}); });
    const double cpu = ProcessCPUSeconds() - cpuBefore;
    times.push_back(seconds);
    size_t left = 0;
    for (const auto& entry : created) left += std::filesystem::exists(repo.objects.path(entry.first)) ? 1 : 0;
    const bool ok = cleaned && left == 0;
    failures += ok ? 0 : 1;
    std::printf("clean-up %d: %zu created objects, walk over %" PRId64
                " live objects: %.3f s (goal <= %.1f s), %.2f s CPU on all threads, load %.1f%s\n",
                run + 1, created.size(), live, seconds, kGoalSeconds, cpu, load,
                ok ? "" : (cleaned ? "  LEFT OBJECTS BEHIND" : ("  FAILED: " + cleaned.error().Message()).c_str()));
  }
  std::sort(times.begin(), times.end());
  std::printf("clean-up: best %.3f s, median %.3f s over %d runs (goal <= %.1f s)\n", times.front(),
              times[times.size() / 2], kRuns, kGoalSeconds);
  (void)repo.Close();
  return failures == 0 ? 0 : 1;
}

}  // namespace checkpoint_cleanup_bench
}  // namespace quillomar::checkpoint

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : quillomar::checkpoint::checkpoint_cleanup_bench::kDefaultCommits;
  const std::string dir = quillomar::benchutil::MakeBenchDir("checkpoint-cleanup");
  if (dir.empty()) return 1;
  const int rc = quillomar::checkpoint::checkpoint_cleanup_bench::Run(dir, commits < 1 ? 1 : commits);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
