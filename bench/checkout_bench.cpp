// Checkout of a published Files commit of 10,000 files into an empty working folder, against `git checkout` of the
// same tree.
//
// The tree: 10,000 files of 1 KiB pseudo-random content in 100 directories, saved in a Doveza's object store and
// committed; the Files HEAD names the commit. Each iteration empties the working folder (the shared directory
// stays) and times CheckoutPublishedFiles, which then restores every missing file: the guard, 10,000 files streamed
// from the store, written through temporary siblings, flushed in groups by the durability batch's workers, renamed
// into place once their group is durable, and each directory flushed once at the batch's commit point. The first checkout, from the journal a Save writes, is timed once on its own.
// The peer: `git checkout -f HEAD` in a clone made with --no-checkout, emptied the same way; git flushes no working
// files, so the figures differ in durability as well as in work.
//
//   checkout_bench [--benchmark_filter=...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/benchutil.h"
#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"

namespace {

using namespace quillomar;
using benchutil::BestTimes;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr size_t kFileBytes = 1024;

struct Fixture {
  std::string base, folder, home, git;
  std::string commitID;
  std::optional<repository::Repository> repo;
  bool ok = false;
};

BestTimes& Best() {
  static BestTimes best;
  return best;
}

void EmptyFolder(const std::string& folder, const std::string& keep) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename() != keep) std::filesystem::remove_all(e.path());
  }
}

Fixture& Shared() {
  static Fixture f = [] {
    Fixture f;
    f.base = benchutil::MakeBenchDir("checkout-bench");
    if (f.base.empty()) return f;
    f.folder = f.base + "/doc";
    f.home = f.base + "/home";
    f.git = f.base + "/git-src";
    std::filesystem::create_directories(f.folder);
    std::filesystem::create_directories(f.git);
    const Context ctx = Context::Background();
    auto opened = repository::OpenRepositoryWithMode(ctx, f.folder, f.home, "controlled");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return f;
    }
    f.repo = std::move(*opened);
    std::mt19937_64 rng(7);
    std::vector<filetree::directoryTreeItem> items;
    filetree::FileMap now;
    auto add = [&](const filetree::sharedFileVersion& s) {
      auto entry = filetree::directoryTreeEntryFor(s);
      if (!entry) std::abort();
      items.push_back({s.Path, *entry});
      filetree::File file;
      file.Path = s.Path;
      file.NormalizedPath = s.NormalizedPath;
      file.ContentHash = s.ContentHash;
      file.SizeBytes = s.SizeBytes;
      file.IsDirectory = s.isDirectory();
      now[s.NormalizedPath] = file;
    };
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = "dir" + std::to_string(d);
      filetree::sharedFileVersion dv;
      dv.Path = dir;
      dv.NormalizedPath = pathrules::NormalizeRelativePath(dir);
      dv.FileType = "Doveza";
      dv.EntryType = "directory";
      add(dv);
      std::filesystem::create_directories(f.git + "/" + dir);
      for (int i = 0; i < kFilesPerDir; ++i) {
        std::string content(kFileBytes, '\0');
        for (auto& c : content) c = static_cast<char>('a' + rng() % 26);
        const std::string path = dir + "/file" + std::to_string(i) + ".txt";
        std::ofstream(f.git + "/" + path, std::ios::binary) << content;
        filetree::sharedFileVersion v;
        v.Path = path;
        v.NormalizedPath = pathrules::NormalizeRelativePath(path);
        v.FileType = "text";
        v.SizeBytes = static_cast<int64_t>(content.size());
        v.ContentHash = Sha256Hex(content);
        v.EntryType = "file";
        objects::MemoryReader reader(content);
        auto manifest = f.repo->StoreFileObject(ctx, &reader, v.SizeBytes, v.ContentHash);
        if (!manifest) std::abort();
        v.ManifestHash = *manifest;
        add(v);
      }
    }
    auto changes = filetree::putFileChangesTracked<std::map<std::string, chunking::createdObject>>(
        ctx, f.repo->objects, filetree::buildChangeEvents({}, now), nullptr);
    auto tree = filetree::buildDirectoryTrees(
        items, [&](std::string_view payload) { return f.repo->objects.Put(ctx, objects::ObjectTypeTree, payload); });
    if (!changes || !tree) std::abort();
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Operation = "user_commit";
    c.CreatedAt = "2026-02-01T08:00:00.000000000Z";
    c.Mode = "controlled";
    c.Kind = "user_commit";
    c.EventType = "saved_version";
    c.Restorable = true;
    c.TargetHash = tree->Hex();
    c.Changes = *changes ? (*changes)->Hex() : "";
    c.FileCount = kDirs * (kFilesPerDir + 1);
    auto id = f.repo->objects.PutJSON(ctx, objects::ObjectTypeCommit, c);
    if (!id) std::abort();
    f.commitID = id->Hex();

    // The Save's side: the journal, then the HEAD; the first checkout works from the journal.
    auto ws = references::MutationWorkspace(*f.repo);
    ws.LendRepository(*f.repo);
    if (auto st = checkout::prepareCheckoutJournal(ctx, ws, "", f.commitID, {}); !st) std::abort();
    if (!storagefile::writeAtomic(f.repo->layout.RefsRoot + "/files/HEAD", f.commitID + "\n", 0644)) std::abort();
    const double first = benchutil::Timed([&] {
      if (auto st = checkout::CheckoutPublishedFiles(ctx, ws, f.commitID); !st) {
        std::fprintf(stderr, "checkout: %s\n", st.error().Message().c_str());
        std::abort();
      }
    });
    std::printf("first checkout from the journal (10,000 files): %.3f s\n", first);

    const bool gitOk = benchutil::RunQuiet({"git", "-C", f.git, "init", "-q"}) &&
                       benchutil::RunQuiet({"git", "-C", f.git, "add", "-A"}) &&
                       benchutil::RunQuiet({"git", "-C", f.git, "-c", "user.name=b", "-c", "user.email=b@b", "commit",
                                            "-q", "-m", "tree"}) &&
                       benchutil::RunQuiet({"git", "clone", "-q", "--no-checkout", f.git, f.base + "/git-dst"});
    if (!gitOk) std::fprintf(stderr, "git peer unavailable\n");
    f.ok = true;
    return f;
  }();
  return f;
}

void BM_CheckoutIntoEmptyFolder(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const Context ctx = Context::Background();
  auto ws = references::MutationWorkspace(*f.repo);
  ws.LendRepository(*f.repo);
  for (auto _ : state) {
    EmptyFolder(f.folder, ".quillomar");
    const double s = benchutil::Timed([&] {
      if (auto st = checkout::CheckoutPublishedFiles(ctx, ws, f.commitID); !st) std::abort();
    });
    Best().Record(state, "quillomar", s);
  }
}
BENCHMARK(BM_CheckoutIntoEmptyFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GitCheckoutIntoEmptyFolder(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string dst = f.base + "/git-dst";
  if (!f.ok || !std::filesystem::exists(dst + "/.git")) {
    state.SkipWithError("git peer unavailable");
    return;
  }
  for (auto _ : state) {
    EmptyFolder(dst, ".git");
    std::filesystem::remove(dst + "/.git/index");
    const double s = benchutil::Timed([&] {
      if (!benchutil::RunQuiet({"git", "-C", dst, "checkout", "-q", "-f", "HEAD", "--", "."})) std::abort();
    });
    Best().Record(state, "git", s);
  }
}
BENCHMARK(BM_GitCheckoutIntoEmptyFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Best().Ratio("checkout of 10,000 files, time against git", "quillomar", "git", false);
  if (!Shared().base.empty()) std::filesystem::remove_all(Shared().base);
  benchmark::Shutdown();
  return 0;
}
