#include "core/VersionControlLib/objectgc/repack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objectgc/objectgc_testing.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/json/json.h"
#include "testing/tempdir.h"

namespace quillomar::objectgc {

namespace repack_test_detail {

using namespace std::chrono_literals;
namespace pt = objects::pack_testing;
namespace fs = std::filesystem;

using gc_testing::LinesWorkspace;

// Turns packing on (or off) for the life of the value.
class PackingSwitch {
 public:
  explicit PackingSwitch(bool on) : was_(objectPacking.exchange(on)) {}
  ~PackingSwitch() { objectPacking.store(was_); }
  PackingSwitch(const PackingSwitch&) = delete;
  PackingSwitch& operator=(const PackingSwitch&) = delete;

 private:
  bool was_;
};

const auto SetTime = gc_testing::SetModTime;

FileTime TimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// `n` bytes of content told apart by `tag`; incompressible unless asked otherwise.
std::string Payload(std::string_view tag, size_t n = 40, bool compressible = false) {
  std::string out(tag);
  uint64_t x = std::hash<std::string_view>{}(tag) | 1;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(compressible ? static_cast<char>('a' + (x % 3)) : static_cast<char>(x >> 24));
  }
  out.resize(std::max(n, tag.size()));
  return out;
}

// A temporary Doveza with its collection workspace.
class Env {
 public:
  Env() {
    ws_ = std::make_unique<LinesWorkspace>(layout::TestStorageLayout(dir_));
    now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    old = now - 2h;
    cutoff = now - 1h;
  }
  ~Env() { objects::releaseObjectPacks(ws_->Store().packs); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  LinesWorkspace& gc() { return *ws_; }
  const objects::ObjectStore& store() const { return ws_->Store(); }
  const std::string& root() const { return ws_->Layout().ObjectsRoot; }
  std::string packDir() const { return root() + "/pack"; }
  const testing::TempDir& dir() const { return dir_; }

  // Writes a loose object file as the store would, with the given modification time.
  std::string Loose(std::string_view type, std::string_view payload, FileTime time) {
    auto enc = objects::EncodeObjectEnvelopeWithCompression(type, payload, objects::CompressionNone);
    EXPECT_TRUE(enc);
    const std::string id = enc->ID();
    pt::WriteFile(store().path(objects::IdOf(id)), enc->Bytes());
    SetTime(store().path(objects::IdOf(id)), time);
    return id;
  }
  // Writes both files of a pack made of the frames.
  pt::BuiltPack Pack(std::vector<pt::Frame> frames) {
    pt::BuiltPack b = pt::BuildPack(std::move(frames));
    pt::WritePack(root(), b);
    return b;
  }
  Status Collect(std::span<const std::string> roots, ObjectGCResult& r) {
    return GarbageCollectObjects(Context::Background(), ws_.get(), roots, cutoff, r);
  }

  bool LooseExists(const std::string& id) const { return fs::exists(store().path(objects::IdOf(id))); }
  // The names in the pack directory, sorted.
  std::vector<std::string> PackDirNames() const {
    std::vector<std::string> out;
    if (!fs::exists(packDir())) return out;
    for (const auto& e : fs::directory_iterator(packDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The loose files and ".tmp-" files under the fan-out directories.
  std::vector<std::string> LooseNames() const {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator(root())) {
      if (d.path().filename() == "pack") continue;
      for (const auto& e : fs::directory_iterator(d.path())) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every id reads back through a store of this process.
  ::testing::AssertionResult AllReadable(const std::vector<std::string>& ids) const {
    const objects::ObjectStore s = objects::NewFolderObjectStore(ws_->Layout());
    for (const auto& id : ids) {
      auto obj = s.Get(Context::Background(), objects::IdOf(id));
      if (!obj) return ::testing::AssertionFailure() << id << ": " << obj.error().Message();
    }
    return ::testing::AssertionSuccess();
  }

  FileTime now, old, cutoff;

 private:
  testing::TempDir dir_{"repack"};
  std::unique_ptr<LinesWorkspace> ws_;
};

bool HasPrefix(const std::vector<std::string>& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

// Blob frames of equal size.
std::vector<pt::Frame> Blobs(std::string_view tag, int n, size_t size = 40) {
  std::vector<pt::Frame> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(pt::ObjectFrame("blob", Payload(std::string(tag) + std::to_string(i), size)));
  }
  return out;
}

std::vector<std::string> IdsOf(const std::vector<pt::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

// A Doveza in need of a full repack, with something at every step: two old packs whose unreachable objects outweigh
// the rest (so that any part-way state still calls for a full run), reachable objects packed, loose and both, an old
// unreachable loose object, and a leftover temporary file.
struct FullScenario {
  std::vector<std::string> roots;      // the walk's roots
  std::vector<std::string> reachable;  // every reachable object
  std::vector<std::string> garbage;    // unreachable objects of the old packs: written back, never lost
  std::vector<std::string> looseReachable;
  std::string sweptLoose;

  explicit FullScenario(Env& env) {
    const auto r = Blobs("reach", 3);
    const pt::Frame big1 = pt::ObjectFrame("blob", Payload("garbage-big-1", 65536));
    const pt::Frame big2 = pt::ObjectFrame("blob", Payload("garbage-big-2", 65536));
    const pt::Frame small = pt::ObjectFrame("blob", Payload("garbage-small", 4000, true), true);
    env.Pack({r[0], r[1], big1});
    env.Pack({r[2], big2, small});
    garbage = {big1.id, big2.id, small.id};

    std::vector<std::string> leaves = IdsOf(r);
    for (int i = 0; i < 3; ++i) {
      looseReachable.push_back(env.Loose("blob", Payload("loose" + std::to_string(i)), env.now));
      leaves.push_back(looseReachable.back());
    }
    looseReachable.push_back(env.Loose("blob", Payload("reach0", 40), env.old));  // also packed
    std::string lines;
    for (const auto& id : leaves) lines += (lines.empty() ? "" : "\n") + id;
    const std::string tree = env.Loose("tree", lines, env.now);
    looseReachable.push_back(tree);
    roots = {tree};
    reachable = leaves;
    reachable.push_back(tree);
    sweptLoose = env.Loose("blob", Payload("old garbage"), env.old);
    pt::WriteFile(env.packDir() + "/.tmp-stale.pack", "half a pack");
  }
};

}  // namespace repack_test_detail

using namespace repack_test_detail;

class RepackTest : public ::testing::Test {
 protected:
  PackingSwitch packing{true};
};

TEST_F(RepackTest, SwitchAndLooseThreshold) {
  Env env;
  std::vector<std::string> ids;
  for (int i = 0; i < 1024; ++i) ids.push_back(env.Loose("blob", Payload("t" + std::to_string(i)), env.now));
  ObjectGCResult r;
  {
    PackingSwitch off(false);
    ASSERT_TRUE(env.Collect(ids, r));
    EXPECT_EQ(r.ReachableObjects, 1024);
    EXPECT_EQ(r.Repack, ObjectRepackResult{});
    EXPECT_FALSE(fs::exists(env.packDir()));
  }
  // One reachable loose object short of the threshold: nothing, and no pack directory either.
  ASSERT_TRUE(env.Collect(std::span(ids).first(1023), r));
  EXPECT_EQ(r.Repack, ObjectRepackResult{});
  EXPECT_FALSE(fs::exists(env.packDir()));

  ASSERT_TRUE(env.Collect(ids, r));
  EXPECT_EQ(r.Repack, (ObjectRepackResult{1024, 1024, 0, 0, 0}));
  const auto names = env.PackDirNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("pack-") && names[0].ends_with(".idx"));
  EXPECT_TRUE(names[1].starts_with("pack-") && names[1].ends_with(".pack"));
  EXPECT_TRUE(env.LooseNames().empty());
  EXPECT_TRUE(env.AllReadable(ids));
  auto pack = objects::loadObjectPack(env.root(), names[0].substr(5, 64));
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_EQ((*pack)->count(), 1024u);
  EXPECT_TRUE(verifyObjectPack(Context::Background(), **pack));
  (*pack)->close();
}

TEST_F(RepackTest, IncrementalRunWithEverythingPackedStillPrunes) {
  Env env;
  const std::vector<pt::Frame> frames = Blobs("p", 1024);
  for (int i = 0; i < 1024; ++i) env.Loose("blob", Payload("p" + std::to_string(i)), env.now);
  const pt::BuiltPack pack = env.Pack(frames);
  const auto ids = IdsOf(frames);
  ObjectGCResult r;
  ASSERT_TRUE(env.Collect(ids, r));
  EXPECT_EQ(r.Repack, (ObjectRepackResult{0, 1024, 0, 0, 0}));
  EXPECT_EQ(env.PackDirNames(), (std::vector<std::string>{"pack-" + pack.id + ".idx", "pack-" + pack.id + ".pack"}));
  EXPECT_TRUE(env.LooseNames().empty());
  EXPECT_TRUE(env.AllReadable(ids));
}

TEST_F(RepackTest, WhatForcesAFullRepack) {
  struct Case {
    std::string name;
    int packs;           // packs of one reachable blob each
    int quarterPack;     // plus one pack of this many equal blobs, of which one is unreachable (0: none)
    ObjectRepackResult expected;
  };
  const std::vector<Case> cases = {
      {"15 packs", 15, 0, {}},
      {"16 packs", 16, 0, {16, 0, 16, 0, 0}},
      {"garbage of exactly a quarter", 0, 4, {3, 0, 1, 1, 0}},
      {"garbage below a quarter", 0, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    std::vector<std::string> roots;
    std::set<std::string> before;
    for (int i = 0; i < c.packs; ++i) {
      auto b = env.Pack(Blobs("pk" + std::to_string(i) + "-", 1));
      roots.push_back(b.frames[0].id);
      before.insert("pack-" + b.id + ".pack");
    }
    std::string unreachable;
    if (c.quarterPack > 0) {
      auto frames = Blobs("q", c.quarterPack);
      auto b = env.Pack(frames);
      before.insert("pack-" + b.id + ".pack");
      unreachable = frames[0].id;
      for (size_t i = 1; i < frames.size(); ++i) roots.push_back(frames[i].id);
    }
    ObjectGCResult r;
    ASSERT_TRUE(env.Collect(roots, r));
    EXPECT_EQ(r.Repack, c.expected);
    const auto names = env.PackDirNames();
    if (c.expected == ObjectRepackResult{}) {
      EXPECT_EQ(names.size(), 2 * before.size());
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_FALSE(before.contains(names[1]));
    EXPECT_TRUE(env.AllReadable(roots));
    if (!unreachable.empty()) {
      EXPECT_TRUE(env.LooseExists(unreachable));
      EXPECT_TRUE(env.AllReadable({unreachable}));
    }
  }
}

TEST_F(RepackTest, FullRepackWithNothingReachableLoosensEverythingWithFreshTimes) {
  Env env;
  const auto first = Blobs("a", 3);
  const auto second = std::vector<pt::Frame>{pt::ObjectFrame("tree", Payload("t", 3000, true), true),
                                             pt::ObjectFrame("blob", Payload("b"))};
  env.Pack(first);
  env.Pack(second);
  // A loose copy that the sweep keeps (younger than the cutoff) is reused and gets a new time.
  const std::string existing = env.Loose("blob", Payload("a0"), env.now - 30min);
  const FileTime existingBefore = TimeOf(env.store().path(objects::IdOf(existing)));

  ObjectGCResult r;
  ASSERT_TRUE(env.Collect({}, r));
  EXPECT_EQ(r.Repack, (ObjectRepackResult{0, 0, 2, 5, 0}));
  EXPECT_TRUE(env.PackDirNames().empty());
  std::vector<std::string> all = IdsOf(first);
  for (const auto& f : second) all.push_back(f.id);
  EXPECT_TRUE(env.AllReadable(all));
  for (const auto& id : all) {
    EXPECT_TRUE(env.LooseExists(id)) << id;
    EXPECT_GT(TimeOf(env.store().path(objects::IdOf(id))), env.cutoff) << id;
  }
  EXPECT_GT(TimeOf(env.store().path(objects::IdOf(existing))), existingBefore);
  // The compressed frame comes back compressed.
  const std::string stored = pt::ReadFileBytes(env.store().path(objects::IdOf(second[0].id)));
  EXPECT_TRUE(objects::IsCompressedEnvelope(stored));
  EXPECT_EQ(stored, second[0].stored);
}

TEST_F(RepackTest, CorruptEntryOfAnOldPackIsSkippedOnlyWhenUnreachable) {
  // An old pack holds two reachable blobs and a large entry whose stored bytes are another object's (its frame and
  // checksum are sound, so only reading it finds the damage); its size calls for a full repack.
  const auto reach = Blobs("reach", 2);
  pt::Frame damaged = pt::ObjectFrame("blob", Payload("damaged", 65536));
  damaged.stored = pt::ObjectFrame("blob", Payload("swapped", 65536)).stored;
  struct Case {
    std::string name;
    bool damagedReachable;
    std::string wantPrefix;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"unreachable: skipped and counted", false, ""},
      {"reachable: the run stops", true, "repack objects: pack object " + damaged.id + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const pt::BuiltPack old = env.Pack({reach[0], reach[1], damaged});
    std::vector<std::string> roots = IdsOf(reach);
    if (c.damagedReachable) {
      // Sound unreachable bytes elsewhere call for the full repack, which must read the damaged entry to pack it.
      roots.push_back(damaged.id);
      env.Pack({pt::ObjectFrame("blob", Payload("waste", 4 * 65536))});
    }
    for (int run = 0; run < 2; ++run) {
      ObjectGCResult r;
      auto st = env.Collect(roots, r);
      if (!c.wantPrefix.empty()) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
        EXPECT_TRUE(fs::exists(env.packDir() + "/pack-" + old.id + ".pack"));
        continue;
      }
      ASSERT_TRUE(st) << st.error().Message();
      ObjectRepackResult want{2, 0, 1, 0, 0};
      want.SkippedCorruptObjects = 1;
      // The second run finds one sound pack of the reachable objects and nothing to do.
      EXPECT_EQ(r.Repack, run == 0 ? want : ObjectRepackResult{}) << run;
      EXPECT_TRUE(env.AllReadable(IdsOf(reach)));
      EXPECT_FALSE(env.LooseExists(damaged.id));
      EXPECT_FALSE(fs::exists(env.packDir() + "/pack-" + old.id + ".pack"));
    }
  }
}

TEST_F(RepackTest, NewPackEqualToALoadedPackKeepsItsFiles) {
  Env env;
  const auto kept = Blobs("k", 3);
  const pt::BuiltPack same = env.Pack(kept);
  env.Pack({pt::ObjectFrame("blob", Payload("waste", 10000))});
  const std::string packPath = env.packDir() + "/pack-" + same.id + ".pack";
  const uint64_t inode = InodeOf(packPath);

  ObjectGCResult r;
  ASSERT_TRUE(env.Collect(IdsOf(kept), r));
  EXPECT_EQ(r.Repack, (ObjectRepackResult{3, 0, 1, 1, 0}));
  EXPECT_EQ(env.PackDirNames(), (std::vector<std::string>{"pack-" + same.id + ".idx", "pack-" + same.id + ".pack"}));
  EXPECT_EQ(InodeOf(packPath), inode);
  EXPECT_TRUE(env.AllReadable(IdsOf(kept)));
}

TEST_F(RepackTest, Leftovers) {
  struct Case {
    std::string name;
    std::function<void(Env&)> setup;
    std::vector<std::string> remaining;
    int64_t kept = 0;
    std::string error;
  };
  const pt::Frame a = pt::ObjectFrame("blob", Payload("left-a"));
  const pt::Frame b = pt::ObjectFrame("blob", Payload("left-b"));
  const pt::BuiltPack ab = pt::BuildPack({a, b});
  const std::string abPack = "pack-" + ab.id + ".pack";
  const std::string abIndex = "pack-" + ab.id + ".idx";
  const auto orphan = [&](Env& env) { pt::WriteFile(env.packDir() + "/" + abPack, ab.pack); };
  // The longest name a directory takes: its ".pack" sibling's name is one byte too long to examine.
  const std::string longIndex = "pack-" + std::string(246, 'a') + ".idx";
  const std::vector<Case> cases = {
      {"an index whose pack cannot be examined", [&](Env& env) { pt::WriteFile(env.packDir() + "/" + longIndex, "x"); },
       {longIndex}, 1, ""},
      {"temporary files", [](Env& env) { pt::WriteFile(env.packDir() + "/.tmp-1.pack", "x"); }, {}, 0, ""},
      {"an index without its pack", [&](Env& env) { pt::WriteFile(env.packDir() + "/" + abIndex, ab.index); }, {}, 0,
       ""},
      {"a complete pack and other names",
       [&](Env& env) {
         pt::WritePack(env.root(), ab);
         pt::WriteFile(env.packDir() + "/notes.txt", "x");
       },
       {"notes.txt", abIndex, abPack},
       0,
       ""},
      {"an orphan pack held loose elsewhere",
       [&](Env& env) {
         orphan(env);
         env.Loose("blob", Payload("left-a"), env.now);
         env.Loose("blob", Payload("left-b"), env.now);
       },
       {},
       0,
       ""},
      {"an orphan pack held by a loaded pack",
       [&](Env& env) {
         orphan(env);
         env.Pack({a});
         env.Pack({b});
       },
       {"pack-" + pt::BuildPack({a}).id + ".idx", "pack-" + pt::BuildPack({a}).id + ".pack",
        "pack-" + pt::BuildPack({b}).id + ".idx", "pack-" + pt::BuildPack({b}).id + ".pack"},
       0,
       ""},
      {"an orphan pack holding an object found nowhere else",
       [&](Env& env) {
         orphan(env);
         env.Loose("blob", Payload("left-a"), env.now);
       },
       {abPack},
       0,
       ""},
      {"a malformed orphan pack", [&](Env& env) { pt::WriteFile(env.packDir() + "/" + abPack, ab.pack.substr(0, 70)); },
       {abPack},
       0,
       ""},
      {"a temporary directory",
       [](Env& env) { fs::create_directories(env.packDir() + "/.tmp-dir"); },
       {".tmp-dir"},
       0,
       "invalid object pack entry \".tmp-dir\""},
      {"a link named like an orphan pack",
       [&](Env& env) {
         pt::WriteFile(env.dir().Path("elsewhere"), ab.pack);
         fs::create_directories(env.packDir());
         fs::create_symlink(env.dir().Path("elsewhere"), env.packDir() + "/" + abPack);
       },
       {abPack},
       0,
       "invalid object pack entry \"" + abPack + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    fs::create_directories(env.packDir());
    c.setup(env);
    int64_t kept = 0;
    Status st = removeRepackLeftovers(Context::Background(), env.gc(), env.packDir(), kept);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(kept, c.kept);
    std::vector<std::string> remaining = c.remaining;
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(env.PackDirNames(), remaining);
  }
}

TEST_F(RepackTest, TemporaryDirectoryStopsTheRunBeforeWriting) {
  Env env;
  const auto frames = Blobs("d", 16);
  for (const auto& f : frames) env.Pack({f});
  fs::create_directories(env.packDir() + "/.tmp-3f2d1c4b");
  ObjectGCResult r;
  Status st = env.Collect(IdsOf(frames), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "repack objects: invalid object pack entry \".tmp-3f2d1c4b\"");
  EXPECT_EQ(r.ReachableObjects, 16);
  EXPECT_EQ(r.Repack, ObjectRepackResult{});
  EXPECT_EQ(env.PackDirNames().size(), 33u);  // the 16 packs and the directory
  EXPECT_TRUE(env.AllReadable(IdsOf(frames)));
}

TEST_F(RepackTest, WriterProducesTheReferenceBytes) {
  Env env;
  fs::create_directories(env.packDir());
  // Enough entries to pass the index buffer, and one frame larger than the pack buffer.
  std::vector<pt::Frame> frames = Blobs("w", 1400, 20);
  frames.push_back(pt::ObjectFrame("blob", Payload("large", 1536 * 1024)));
  frames.push_back(pt::ObjectFrame("tree", Payload("tree", 5000, true), true));
  const pt::BuiltPack reference = pt::BuildPack(frames);

  auto writer = newObjectPackWriter(env.packDir());
  ASSERT_TRUE(writer) << writer.error().Message();
  for (const auto& f : reference.frames) {
    ASSERT_TRUE((*writer)->add(f.id, objects::objectPackKindWord(f.kind), f.stored));
  }
  auto name = (*writer)->finish();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, reference.id);
  auto batch = objects::newDurabilityBatch();
  ASSERT_TRUE((*writer)->sync(*batch));
  EXPECT_TRUE(pt::ReadFileBytes((*writer)->packPath()) == reference.pack);
  EXPECT_TRUE(pt::ReadFileBytes((*writer)->indexPath()) == reference.index);
  const std::string packPath = (*writer)->packPath();
  writer->reset();
  EXPECT_FALSE(fs::exists(packPath));
  EXPECT_TRUE(env.PackDirNames().empty());
}

TEST_F(RepackTest, WriterRefusesBadObjects) {
  Env env;
  fs::create_directories(env.packDir());
  auto frames = Blobs("o", 2);
  std::sort(frames.begin(), frames.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  auto writer = newObjectPackWriter(env.packDir());
  ASSERT_TRUE(writer);
  struct Case {
    std::string id, type, message;
  };
  const std::vector<Case> cases = {
      {"abc", "blob", "invalid object hash"},
      {std::string(63, 'a') + "g", "blob", "invalid object hash"},
      {frames[1].id, "bogus", "unsupported object type \"bogus\""},
      {frames[0].id, "blob", "pack objects must be added in ascending id order"},  // after frames[1] below
      {frames[1].id, "blob", "pack objects must be added in ascending id order"},  // the same id again
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i == 3) {
      ASSERT_TRUE((*writer)->add(frames[1].id, "blob", frames[1].stored));
    }
    Status st = (*writer)->add(cases[i].id, cases[i].type, frames[1].stored);
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().Message(), cases[i].message) << i;
  }
  EXPECT_EQ((*writer)->count(), 1);
  (*writer)->discard();
  EXPECT_TRUE(env.PackDirNames().empty());
}

TEST_F(RepackTest, PublicationSettlesATakenName) {
  const auto frames = Blobs("pub", 3);
  const pt::BuiltPack good = pt::BuildPack(frames);
  std::string damagedPack = good.pack;
  damagedPack[100] ^= 1;
  std::string damagedIndex = good.index;
  damagedIndex[20] ^= 1;
  struct Case {
    std::string name;
    bool index;               // publish the index file (the pack file is in place)
    std::optional<std::string> existing;
    std::string fresh;
    std::string expected;     // at the final name afterwards
    std::string error;
  };
  const std::vector<Case> cases = {
      {"free name", false, std::nullopt, good.pack, good.pack, ""},
      {"same content", false, good.pack, good.pack, good.pack, ""},
      {"damaged existing pack", false, damagedPack, good.pack, good.pack, ""},
      {"sound existing pack, damaged new one", false, good.pack, damagedPack, good.pack, ""},
      {"both damaged", false, damagedPack, damagedPack + "x", damagedPack,
       "object pack is corrupt: both the existing and the new pack-" + good.id + ".pack are damaged"},
      {"damaged existing index", true, damagedIndex, good.index, good.index, ""},
      {"both indexes damaged", true, damagedIndex, damagedIndex + "y", damagedIndex,
       "object pack is corrupt: both the existing and the new pack-" + good.id + ".idx are damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("repack-publish");
    const auto [packPath, indexPath] = objects::objectPackPaths(dir.path(), good.id);
    const std::string finalPath = c.index ? indexPath : packPath;
    if (c.index) pt::WriteFile(packPath, good.pack);
    if (c.existing) pt::WriteFile(finalPath, *c.existing);
    const std::string tmp = dir.Path("pack/.tmp-x");
    pt::WriteFile(tmp, c.fresh);
    Status st = publishPackFile(Context::Background(), tmp, finalPath);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(Is(st.error(), objects::ErrObjectPackCorrupt()));
    }
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(pt::ReadFileBytes(finalPath) == c.expected);
  }
}

TEST_F(RepackTest, IndexVerificationChecksThePackBesideIt) {
  testing::TempDir dir("repack-verify");
  const pt::BuiltPack b = pt::BuildPack(Blobs("v", 4));
  const auto [packPath, indexPath] = objects::objectPackPaths(dir.path(), b.id);
  const std::string packDir = dir.path() + "/pack";
  pt::WritePack(dir.path(), b);
  EXPECT_TRUE(verifyObjectPackIndex(Context::Background(), packDir, b.id, b.index));

  pt::WriteFile(packPath, b.pack + "x");
  Status st = verifyObjectPackIndex(Context::Background(), packDir, b.id, b.index);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object pack is corrupt: pack " + b.id + " is not of its indexed size");

  std::string flipped = b.pack;
  flipped[b.pack.size() - 1] ^= 1;  // inside the last envelope
  pt::WriteFile(packPath, flipped);
  st = verifyObjectPackIndex(Context::Background(), packDir, b.id, b.index);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), objects::ErrObjectPackCorrupt())) << st.error().Message();
  EXPECT_NE(st.error().Message().find("fails its checksum"), std::string::npos) << st.error().Message();
}

TEST_F(RepackTest, GarbageIsWhatTheWalkDidNotReach) {
  Env env;
  const pt::BuiltPack a = env.Pack(Blobs("ga", 5, 30));
  const pt::BuiltPack b = env.Pack(Blobs("gb", 3, 50));
  const std::vector<std::string> reached = {a.frames[1].id, a.frames[4].id, b.frames[0].id, std::string(64, 'f')};
  auto walk = traversal::OpenObjectTraversal(Context::Background(), env.gc().Layout(), "repack-test", reached);
  ASSERT_TRUE(walk) << walk.error().Message();
  for (;;) {
    auto step = walk->Step(Context::Background(), 1024, [](const objects::ObjectId&) {
      return Result<std::vector<objects::ObjectId>>(std::vector<objects::ObjectId>{});
    });
    ASSERT_TRUE(step);
    if (step->Done) break;
  }
  ASSERT_TRUE(env.store().packs->refresh());
  const auto packs = env.store().packs->snapshot();
  auto garbage = findPackGarbage(Context::Background(), *walk, packs);
  ASSERT_TRUE(garbage) << garbage.error().Message();
  ASSERT_EQ(garbage->size(), 2u);
  for (const auto& g : *garbage) {
    const pt::BuiltPack& built = g.pack->name() == a.id ? a : b;
    std::vector<uint32_t> indexes;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < built.frames.size(); ++i) {
      if (std::find(reached.begin(), reached.end(), built.frames[i].id) != reached.end()) continue;
      indexes.push_back(i);
      bytes += built.frames[i].stored.size() + 72;
    }
    EXPECT_EQ(g.indexes, indexes) << g.pack->name();
    EXPECT_EQ(g.bytes, bytes) << g.pack->name();
  }
  ASSERT_TRUE(walk->Finish(Context::Background()));
}

TEST_F(RepackTest, PruningRemovesOnlyLooseCopiesOfReachedPackedObjects) {
  // Twelve packed blobs with loose copies spread over many fan-out directories, every other one reached, and a
  // reached loose object no pack holds: the listing merged with the processed ids finds exactly the reached copies
  // that the pack holds, whatever directory they sit in.
  Env env;
  const std::vector<pt::Frame> frames = Blobs("prune", 12);
  std::vector<std::string> reached, kept;
  for (int i = 0; i < 12; ++i) {
    const std::string id = env.Loose("blob", Payload("prune" + std::to_string(i)), env.now);
    ASSERT_EQ(id, frames[i].id);
    (i % 2 == 0 ? reached : kept).push_back(id);
  }
  env.Pack(frames);
  const std::string unpacked = env.Loose("blob", Payload("loose only"), env.now);
  kept.push_back(unpacked);
  std::vector<std::string> roots = reached;
  roots.push_back(unpacked);
  roots.push_back(std::string(64, 'f'));  // processed, with no loose file
  auto walk = traversal::OpenObjectTraversal(Context::Background(), env.gc().Layout(), "prune-test", roots);
  ASSERT_TRUE(walk) << walk.error().Message();
  auto step = walk->Step(Context::Background(), 1024, [](const objects::ObjectId&) {
    return Result<std::vector<objects::ObjectId>>(std::vector<objects::ObjectId>{});
  });
  ASSERT_TRUE(step && step->Done);
  ASSERT_TRUE(env.store().packs->refresh());

  ObjectRepackResult r;
  ASSERT_TRUE(pruneLooseObjects(Context::Background(), env.gc(), *walk, r));
  EXPECT_EQ(r.PrunedLooseObjects, static_cast<int64_t>(reached.size()));
  for (const auto& id : reached) EXPECT_FALSE(env.LooseExists(id)) << id;
  for (const auto& id : kept) EXPECT_TRUE(env.LooseExists(id)) << id;
  EXPECT_TRUE(env.AllReadable(reached));
  EXPECT_TRUE(env.AllReadable(kept));
  ASSERT_TRUE(walk->Finish(Context::Background()));
}

// A run stopped at any point, and then a run without a stop, keep every reachable object readable and write every
// unreachable object of a retired pack back.
TEST_F(RepackTest, StoppingAtEachFaultPointLosesNothing) {
  struct Case {
    std::string point;
    bool cleanRunPrunes;  // the clean run still has old packs to replace, and prunes after that
  };
  const std::vector<Case> cases = {
      {"pack-write", true},     {"pack-written", true},  {"pack-synced", true},   {"pack-published", true},
      {"index-published", true}, {"flushed", true},      {"loose-write", true},   {"exploded", true},
      {"index-retired", true},  {"pack-retired", true},  {"pack-durable", false}, {"loose-pruned", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    Env env;
    FullScenario s(env);
    std::vector<std::string> seen;
    env.gc().repackFault = [&](std::string_view point) -> Status {
      seen.emplace_back(point);
      if (point == c.point) return Fail(Errorf("injected at %s", point));
      return Ok();
    };
    ObjectGCResult r;
    Status st = env.Collect(s.roots, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "repack objects: injected at " + c.point);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), c.point), 1);
    EXPECT_TRUE(env.AllReadable(s.reachable));
    EXPECT_TRUE(env.AllReadable(s.garbage));
    EXPECT_FALSE(env.LooseExists(s.sweptLoose));
    // A half-written file is removed on the way out.
    EXPECT_FALSE(HasPrefix(env.LooseNames(), ".tmp-"));
    if (c.point == "pack-write") {
      EXPECT_FALSE(HasPrefix(env.PackDirNames(), ".tmp-"));
    }

    env.gc().repackFault = nullptr;
    ASSERT_TRUE(env.Collect(s.roots, r)) << "clean run";
    EXPECT_TRUE(env.AllReadable(s.reachable));
    EXPECT_TRUE(env.AllReadable(s.garbage));
    const auto names = env.PackDirNames();
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    auto pack = objects::loadObjectPack(env.root(), names[0].substr(5, 64));
    ASSERT_TRUE(pack) << pack.error().Message();
    EXPECT_EQ((*pack)->count(), s.reachable.size());
    (*pack)->close();
    for (const auto& id : s.garbage) EXPECT_TRUE(env.LooseExists(id)) << id;
    if (c.cleanRunPrunes) {
      for (const auto& id : s.looseReachable) EXPECT_FALSE(env.LooseExists(id)) << id;
    }
  }
}

TEST_F(RepackTest, FaultPointsComeInOrder) {
  Env env;
  FullScenario s(env);
  std::vector<std::string> seen;
  env.gc().repackFault = [&](std::string_view point) -> Status {
    if (seen.empty() || seen.back() != point) seen.emplace_back(point);
    return Ok();
  };
  ObjectGCResult r;
  ASSERT_TRUE(env.Collect(s.roots, r));
  // Two old packs retired, then one pack made durable and five loose copies pruned.
  const std::vector<std::string> expected = {
      "pack-write",    "pack-written", "pack-synced",   "pack-published", "index-published", "flushed",
      "loose-write",   "exploded",     "index-retired", "pack-retired",   "index-retired",   "pack-retired",
      "pack-durable",  "loose-pruned"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(r.Repack, (ObjectRepackResult{7, 5, 2, 3, 0}));
  EXPECT_EQ(r.RemovedObjects, 1);
}

// What a crash of the process cannot show: directories are flushed before anything relies on their entries.
TEST_F(RepackTest, DirectoriesAreFlushedBeforeWhatReliesOnThem) {
  Env env;
  FullScenario s(env);
  std::mutex mu;
  std::vector<std::string> events;
  env.gc().repackFault = [&](std::string_view point) -> Status {
    std::lock_guard lock(mu);
    if (events.empty() || events.back() != point) events.emplace_back(point);
    return Ok();
  };
  env.gc().durabilityBarrier = [&](std::string_view dir) -> Status {
    {
      std::lock_guard lock(mu);
      events.push_back("flush " + fs::path(dir).filename().string());
    }
    return storagefile::syncDirectory(dir);
  };
  ObjectGCResult r;
  ASSERT_TRUE(env.Collect(s.roots, r));
  const auto first = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  const auto last = [&](const std::string& e, const std::string& before) {
    const auto end = events.begin() + first(before);
    const auto it = std::find(std::make_reverse_iterator(end), events.rend(), e);
    return it == events.rend() ? -1 : static_cast<long>(events.rend() - it - 1);
  };
  const auto n = static_cast<long>(events.size());
  ASSERT_LT(first("flushed"), n);
  // The new pack's directory before the pack is trusted.
  EXPECT_GT(last("flush pack", "flushed"), first("index-published"));
  // The fan-out directories of the loosened objects before any old pack goes.
  for (const auto& id : s.garbage) {
    EXPECT_GE(last("flush " + id.substr(0, 2), "exploded"), 0) << id;
  }
  // The pack again, after the old packs went and before any loose copy does.
  EXPECT_GT(last("flush pack", "pack-durable"), first("pack-retired"));
  EXPECT_LT(first("pack-durable"), first("loose-pruned"));
}

TEST_F(RepackTest, SigkillDuringACollectionLosesNoReachableObject) {
  // Sixteen packs with unreachable entries, reachable objects loose, packed and both, old unreachable loose objects.
  struct Scenario {
    std::vector<std::string> roots, kept;
    explicit Scenario(Env& env) {
      for (int p = 0; p < 16; ++p) {
        auto frames = Blobs("s" + std::to_string(p) + "-", 6, 200);
        env.Pack(frames);
        for (size_t i = 0; i < frames.size(); ++i) {
          kept.push_back(frames[i].id);
          if (i % 3 == 0) roots.push_back(frames[i].id);
          if (i % 6 == 0) env.Loose("blob", Payload("s" + std::to_string(p) + "-" + std::to_string(i), 200), env.old);
        }
      }
      for (int i = 0; i < 120; ++i) {
        roots.push_back(env.Loose("blob", Payload("sl" + std::to_string(i), 300), env.now));
        kept.push_back(roots.back());
      }
      for (int i = 0; i < 30; ++i) env.Loose("blob", Payload("sg" + std::to_string(i)), env.old);
    }
  };
  std::chrono::nanoseconds span{};
  {
    Env env;
    Scenario s(env);
    ObjectGCResult r;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.Collect(s.roots, r));
    span = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.Repack.RetiredPacks, 16);
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> delay(0, span.count() * 5 / 4);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Env env;
    Scenario s(env);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ObjectGCResult r;
      ::_exit(env.Collect(s.roots, r) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(env.AllReadable(s.kept));
    ObjectGCResult r;
    Status st = env.Collect(s.roots, r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(env.AllReadable(s.kept));
  }
}

TEST(RepackJSONTest, ResultsKeepTheirKeysInOrder) {
  ObjectGCResult r{1, 2, 3, -4, ObjectRepackResult{5, 6, 7, 8, 9}};
  auto text = json::Marshal(r);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"reachableObjects":1,"scannedObjects":2,"removedObjects":3,"reclaimedBytes":-4,)"
            R"("repack":{"packedObjects":5,"prunedLooseObjects":6,"retiredPacks":7,"loosenedObjects":8,)"
            R"("leftoversKept":9}})");
}

}  // namespace quillomar::objectgc
