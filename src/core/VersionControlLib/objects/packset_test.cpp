#include "core/VersionControlLib/objects/packset.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/pack_testing.h"

namespace quillomar::objects {
namespace packset_test {

using namespace pack_testing;
namespace fs = std::filesystem;

// Each test gets its own objects root, and its set is released at the end so the process-wide cache stays small.
class PackSet : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : sets_) releaseObjectPacks(s);
  }
  std::string Objects() const { return dir_.Sub("objects"); }
  std::string PackDir() const { return Objects() + "/pack"; }
  std::shared_ptr<objectPackSet> Set(const std::string& root) {
    auto s = objectPacksFor(root);
    sets_.push_back(s);
    return s;
  }
  std::shared_ptr<objectPackSet> Set() { return Set(Objects()); }
  void Put(const BuiltPack& b) { WritePack(Objects(), b); }

  TempDir dir_;
  std::vector<std::shared_ptr<objectPackSet>> sets_;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<objectPack>>& packs) {
  std::vector<std::string> out;
  for (const auto& p : packs) out.push_back(p->name());
  return out;
}

TEST_F(PackSet, MissingPackDirectoryLoadsEmpty) {
  fs::create_directories(Objects());
  auto set = Set();
  EXPECT_FALSE(set->loaded());
  ASSERT_TRUE(set->ensureLoaded());
  EXPECT_TRUE(set->loaded());
  EXPECT_TRUE(set->snapshot().empty());
  EXPECT_FALSE(set->brokenError());
}

TEST_F(PackSet, PackDirectoryMustBeReal) {
  fs::create_directories(dir_.Sub("elsewhere"));
  fs::create_directories(Objects());
  fs::create_directory_symlink(dir_.Sub("elsewhere"), PackDir());
  auto set = Set();
  Status st = set->ensureLoaded();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "storage directory must not be a symbolic link: " + set->root() + "/pack");
  EXPECT_FALSE(set->loaded());
}

TEST_F(PackSet, LoadsValidPacksAndIgnoresOtherNames) {
  const BuiltPack a = BuildPack({ObjectFrame("blob", "one")});
  const BuiltPack b = BuildPack({ObjectFrame("blob", "two"), ObjectFrame("tree", "{}")});
  Put(a);
  Put(b);
  const std::string upper = [&] {
    std::string s = BuildPack({ObjectFrame("blob", "three")}).id;
    for (char& c : s) c = static_cast<char>(::toupper(c));
    return s;
  }();
  WriteFile(PackDir() + "/pack-" + upper + ".idx", a.index);
  WriteFile(PackDir() + "/.tmp-0b5f6a2e-1c4d-4e3f-9a8b-7c6d5e4f3a2b.idx", a.index);
  WriteFile(PackDir() + "/pack-" + std::string(64, '1') + ".pack", "stray");
  WriteFile(PackDir() + "/notes.txt", "stray");

  auto set = Set();
  auto vanished = set->refresh();
  ASSERT_TRUE(vanished) << vanished.error().Message();
  EXPECT_FALSE(*vanished);
  std::vector<std::string> want = {a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(set->snapshot()), want);
  EXPECT_FALSE(set->brokenError());
}

TEST_F(PackSet, PackOneByteTooLongIsRememberedAsBroken) {
  const BuiltPack b = BuildPack({ObjectFrame("blob", "payload")});
  const BuiltPack good = BuildPack({ObjectFrame("blob", "good")});
  Put(b);
  Put(good);
  const std::string packPath = objectPackPaths(Objects(), b.id).first;
  WriteFile(packPath, b.pack + "x");

  auto set = Set();
  // A damaged pack does not fail the scan; it is remembered and reported when an object is found nowhere.
  ASSERT_TRUE(set->ensureLoaded());
  EXPECT_TRUE(set->loaded());
  EXPECT_EQ(Names(set->snapshot()), std::vector<std::string>{good.id});
  auto broken = set->brokenError();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Message(), "object pack is corrupt: pack " + b.id + " is not of its indexed size");
  EXPECT_TRUE(Is(*broken, ErrObjectPackCorrupt()));

  // While its files stay as they were it is skipped: the remembered failure is the same one, not a new attempt's.
  ASSERT_TRUE(set->refresh());
  auto again = set->brokenError();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->SameAs(*broken));

  // Mended in place (same inode): the size and change time show the file changed, so it is tried again.
  ASSERT_EQ(::truncate(packPath.c_str(), static_cast<off_t>(b.pack.size())), 0);
  ASSERT_TRUE(set->refresh());
  EXPECT_FALSE(set->brokenError());
  std::vector<std::string> want = {b.id, good.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(set->snapshot()), want);
  EXPECT_TRUE(set->read(IdOf(b.frames[0].id)).found());

  // A reset forgets broken packs too.
  WriteFile(packPath, b.pack + "y");
  set->reset();
  EXPECT_FALSE(set->loaded());
  EXPECT_TRUE(set->snapshot().empty());
  ASSERT_TRUE(set->ensureLoaded());
  ASSERT_TRUE(set->brokenError());
  set->reset();
  EXPECT_FALSE(set->brokenError());
}

TEST_F(PackSet, BrokenPackRetriedWhenAFileAppearsOrGoes) {
  const BuiltPack b = BuildPack({ObjectFrame("blob", "payload")});
  Put(b);
  const auto [packPath, indexPath] = objectPackPaths(Objects(), b.id);
  fs::remove(packPath);
  fs::create_directory(packPath);  // not a regular file: corrupt
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  ASSERT_TRUE(set->brokenError());
  // The directory goes and the real pack file comes back.
  fs::remove(packPath);
  WriteFile(packPath, b.pack);
  ASSERT_TRUE(set->refresh());
  EXPECT_FALSE(set->brokenError());
  EXPECT_EQ(set->snapshot().size(), 1u);
}

TEST_F(PackSet, IndexWithoutPackFileIsSkippedSilently) {
  const BuiltPack b = BuildPack({ObjectFrame("blob", "payload")});
  Put(b);
  fs::remove(objectPackPaths(Objects(), b.id).first);
  auto set = Set();
  auto vanished = set->refresh();
  ASSERT_TRUE(vanished) << vanished.error().Message();
  EXPECT_FALSE(*vanished);
  EXPECT_TRUE(set->loaded());
  EXPECT_TRUE(set->snapshot().empty());
  EXPECT_FALSE(set->brokenError());
}

TEST_F(PackSet, OtherLoadFailuresFailTheScanAndKeepItUnloaded) {
  const BuiltPack b = BuildPack({ObjectFrame("blob", "payload")});
  Put(b);
  const std::string indexPath = objectPackPaths(Objects(), b.id).second;
  fs::rename(indexPath, indexPath + ".real");
  fs::create_symlink(indexPath + ".real", indexPath);
  auto set = Set();
  Status st = set->ensureLoaded();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file must not be a symbolic link: " + objectPackPaths(set->root(), b.id).second);
  EXPECT_FALSE(set->loaded());
  EXPECT_FALSE(set->brokenError());
  fs::remove(indexPath);
  fs::rename(indexPath + ".real", indexPath);
  ASSERT_TRUE(set->ensureLoaded());
  EXPECT_EQ(set->snapshot().size(), 1u);
}

TEST_F(PackSet, LookupReadAndPackedBlob) {
  const Frame raw = ObjectFrame("blob", "raw blob");
  const Frame compressed = ObjectFrame("blob", std::string(4096, 'z'), /*compressed=*/true);
  const Frame tree = ObjectFrame("tree", R"({"formatVersion":3,"entries":[]})");
  const Frame shared = ObjectFrame("blob", "in both packs");
  const BuiltPack p1 = BuildPack({raw, compressed, shared});
  const BuiltPack p2 = BuildPack({tree, shared});
  Put(p1);
  Put(p2);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  const std::string& first = std::min(p1.id, p2.id);

  // An id held by two packs is served by the pack with the smaller id.
  auto where = set->lookup(IdOf(shared.id));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->pack->name(), first);
  auto got = set->read(IdOf(shared.id));
  ASSERT_TRUE(got.found()) << (got.err ? got.err->Message() : "");
  EXPECT_TRUE(got.attempted);
  EXPECT_EQ(got.pack->name(), first);
  EXPECT_EQ(got.object.payload, "in both packs");
  EXPECT_EQ(got.object.stored, shared.stored);

  where = set->lookup(IdOf(tree.id));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->entry.kind(), "tree");
  EXPECT_EQ(where->entry.length, tree.stored.size());

  const struct {
    std::string name;
    std::string id;
    bool packed, rawBlob;
  } blobs[] = {
      {"raw blob", raw.id, true, true},
      {"compressed blob", compressed.id, true, false},
      {"tree", tree.id, true, false},
      {"absent", ObjectFrame("blob", "absent").id, false, false},
  };
  for (const auto& c : blobs) {
    const objectPackBlob r = set->packedBlob(IdOf(c.id));
    EXPECT_EQ(r.packed, c.packed) << c.name;
    EXPECT_EQ(r.rawBlob, c.rawBlob) << c.name;
  }

  const objectPackRead absent = set->read(IdOf(ObjectFrame("blob", "absent").id));
  EXPECT_FALSE(absent.found());
  EXPECT_FALSE(absent.attempted);
  EXPECT_FALSE(absent.err);
  // Text that is no id is refused where it enters, before any pack is asked.
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(), std::string("nope")}) {
    auto r = ParseObjectIdToRead(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid object hash");
  }
}

TEST_F(PackSet, CorruptObjectIsReportedOnlyWhenNoOtherPackServesIt) {
  const Frame shared = ObjectFrame("blob", "shared");
  const Frame lone = ObjectFrame("blob", "lone");
  BuiltPack p1 = BuildPack({shared, lone});
  BuiltPack p2 = BuildPack({shared, ObjectFrame("blob", "filler")});
  Put(p1);
  Put(p2);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  // Damage every object of the pack that holds `lone`, in place.
  const std::string path = objectPackPaths(Objects(), p1.id).first;
  std::string bytes = ReadFileBytes(path);
  for (const auto& e : p1.parts.entries) bytes[e.offset + 72 + e.length - 1] ^= 1;
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Writing changes the file's change time, which counts as a replacement: rescan to load the damaged file.
  ASSERT_TRUE(set->refresh());
  auto got = set->read(IdOf(shared.id));
  ASSERT_TRUE(got.found()) << (got.err ? got.err->Message() : "");
  EXPECT_EQ(got.pack->name(), p2.id);
  auto bad = set->read(IdOf(lone.id));
  EXPECT_FALSE(bad.found());
  EXPECT_TRUE(bad.attempted);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Message(), "object pack is corrupt: pack " + p1.id + ": object " + lone.id + " fails its checksum");
}

// Deletes both files of a pack from another process.
void DeleteInChild(const std::string& packPath, const std::string& indexPath) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int rc = (::unlink(indexPath.c_str()) == 0 && ::unlink(packPath.c_str()) == 0) ? 0 : 1;
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PackSet, PackDeletedByAnotherProcessIsSkippedAndRescanned) {
  const Frame moved = ObjectFrame("blob", "moves to a new pack");
  const BuiltPack old = BuildPack({moved, ObjectFrame("blob", "dropped")});
  Put(old);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  ASSERT_TRUE(set->read(IdOf(moved.id)).found());
  auto held = set->heldOnDisk(IdOf(moved.id));
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);

  // Another process repacks: the object now lives in a new pack and the old one is gone.
  const BuiltPack replacement = BuildPack({moved, ObjectFrame("blob", "other")});
  Put(replacement);
  const auto [packPath, indexPath] = objectPackPaths(Objects(), old.id);
  DeleteInChild(packPath, indexPath);

  // The retired pack is skipped without a failure; nothing else is loaded yet.
  EXPECT_TRUE(set->lookup(IdOf(moved.id)));
  EXPECT_TRUE(set->heldByRetiredPack(IdOf(moved.id)));
  objectPackRead miss = set->read(IdOf(moved.id));
  EXPECT_FALSE(miss.found());
  EXPECT_FALSE(miss.attempted);
  EXPECT_FALSE(miss.err);

  // A rescan drops it and finds the object where it moved.
  auto vanished = set->refresh();
  ASSERT_TRUE(vanished);
  EXPECT_FALSE(*vanished);
  EXPECT_EQ(Names(set->snapshot()), std::vector<std::string>{replacement.id});
  EXPECT_FALSE(set->heldByRetiredPack(IdOf(moved.id)));
  objectPackRead hit = set->read(IdOf(moved.id));
  ASSERT_TRUE(hit.found());
  EXPECT_EQ(hit.pack->name(), replacement.id);

  // heldOnDisk rescans by itself.
  DeleteInChild(objectPackPaths(Objects(), replacement.id).first, objectPackPaths(Objects(), replacement.id).second);
  held = set->heldOnDisk(IdOf(moved.id));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_TRUE(set->snapshot().empty());
}

TEST_F(PackSet, PackReplacedOnDiskIsReloaded) {
  const Frame f = ObjectFrame("blob", "same content");
  const BuiltPack b = BuildPack({f});
  Put(b);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  auto before = set->snapshot();
  ASSERT_EQ(before.size(), 1u);
  // Rewritten with identical bytes under the same name, as a concurrent writer may do.
  const std::string packPath = objectPackPaths(Objects(), b.id).first;
  WriteFile(packPath + ".new", b.pack);
  fs::rename(packPath + ".new", packPath);
  EXPECT_TRUE(set->heldByRetiredPack(IdOf(f.id)));
  EXPECT_FALSE(set->read(IdOf(f.id)).found());
  ASSERT_TRUE(set->refresh());
  auto after = set->snapshot();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_FALSE(before[0]->isOpen());  // the dropped pack's file is closed
  EXPECT_TRUE(set->read(IdOf(f.id)).found());
}

TEST_F(PackSet, AddReplacesOrInsertsInOrder) {
  const BuiltPack a = BuildPack({ObjectFrame("blob", "a")});
  const BuiltPack b = BuildPack({ObjectFrame("blob", "b")});
  const BuiltPack c = BuildPack({ObjectFrame("blob", "c")});
  Put(a);
  Put(b);
  Put(c);
  auto set = Set();
  auto load = [&](const BuiltPack& p) { return *loadObjectPack(Objects(), p.id); };
  auto first = load(b);
  set->add(first);
  set->add(load(c));
  set->add(load(a));
  std::vector<std::string> want = {a.id, b.id, c.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(set->snapshot()), want);
  auto second = load(b);
  set->add(second);
  EXPECT_EQ(Names(set->snapshot()), want);
  EXPECT_FALSE(first->isOpen());
  EXPECT_TRUE(second->isOpen());
}

TEST_F(PackSet, RetireRemovesTheIndexBeforeThePack) {
  const Frame f = ObjectFrame("blob", "retired");
  const BuiltPack b = BuildPack({f});
  Put(b);
  const auto packPathAndIndexPath = objectPackPaths(Objects(), b.id);
  // Named references, not a structured binding: lambdas below capture them.
  const auto& packPath = std::get<0>(packPathAndIndexPath);
  const auto& indexPath = std::get<1>(packPathAndIndexPath);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  auto pack = set->snapshot().at(0);

  bool indexGone = false, packThere = false;
  Status st = set->retire(b.id, [&]() -> Status {
    indexGone = !fs::exists(indexPath);
    packThere = fs::exists(packPath);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(indexGone);
  EXPECT_TRUE(packThere);
  EXPECT_FALSE(fs::exists(packPath));
  EXPECT_TRUE(set->snapshot().empty());
  EXPECT_FALSE(pack->isOpen());

  // A failing step leaves the pack file; the index is already gone.
  Put(b);
  ASSERT_TRUE(set->refresh());
  st = set->retire(b.id, [] { return Status(Fail(Error("injected"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "injected");
  EXPECT_FALSE(fs::exists(indexPath));
  EXPECT_TRUE(fs::exists(packPath));
  EXPECT_TRUE(set->snapshot().empty());

  // Retiring a pack whose index was already removed still removes the pack file.
  ASSERT_TRUE(set->retire(b.id));
  EXPECT_FALSE(fs::exists(packPath));
  // And nothing at all is fine too.
  ASSERT_TRUE(set->retire(b.id));

  // An index that cannot be removed keeps the pack file.
  Put(b);
  fs::remove(indexPath);
  fs::create_directory(indexPath);
  WriteFile(indexPath + "/keep", "x");
  st = set->retire(b.id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(packPath));
}

TEST_F(PackSet, OneSetPerCanonicalRoot) {
  fs::create_directories(Objects());
  fs::create_directory_symlink(dir_.path(), dir_.Sub("alias"));
  auto set = Set();
  EXPECT_EQ(set->root(), objectPackRoot(Objects()));
  EXPECT_EQ(Set(dir_.Sub("alias") + "/objects"), set);
  EXPECT_EQ(Set(dir_.Sub("alias") + "/./objects/"), set);

  // A root registered before the link on its way existed is found again by identity: its key now leads to the
  // directory that another spelling resolves to.
  const std::string late = dir_.Sub("late") + "/objects";
  auto lateSet = Set(late);
  EXPECT_EQ(lateSet->root(), objectPackRoot(dir_.path()) + "/late/objects");
  fs::create_directories(dir_.Sub("x/objects"));
  fs::create_directory_symlink(dir_.Sub("x"), dir_.Sub("late"));
  EXPECT_EQ(Set(dir_.Sub("x/objects")), lateSet);

  // Released sets are not handed out again.
  releaseObjectPacks(set);
  auto fresh = Set();
  EXPECT_NE(fresh, set);
  // Releasing a set that is no longer the cached one leaves the cache alone.
  releaseObjectPacks(set);
  EXPECT_EQ(Set(), fresh);
}

TEST_F(PackSet, CanonicalRoot) {
  fs::create_directories(dir_.Sub("real/objects"));
  fs::create_directory_symlink(dir_.Sub("real"), dir_.Sub("link"));
  const std::string real = objectPackRoot(dir_.Sub("real"));
  EXPECT_EQ(objectPackRoot(dir_.Sub("link/objects")), real + "/objects");
  // A missing tail is kept as written behind the resolved ancestor.
  EXPECT_EQ(objectPackRoot(dir_.Sub("link/missing/deeper")), real + "/missing/deeper");
  EXPECT_EQ(objectPackRoot(dir_.Sub("link/missing/../objects")), real + "/objects");
  // A relative path is made absolute first.
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir_.path());
  const std::string rel = objectPackRoot("link/objects");
  fs::current_path(cwd);
  EXPECT_EQ(rel, real + "/objects");
}

TEST(PackRoots, RootIsUnder) {
  const struct {
    std::string root, base;
    bool under;
  } cases[] = {
      {"/a/b/objects", "/a/b", true}, {"/a/b", "/a/b", true},       {"/a/bc/objects", "/a/b", false},
      {"/a", "/a/b", false},          {"/x/objects", "/", true},      {"/a/b/../c", "/a/b", false},
      {"/a/b/", "/a/b", true},        {"/a/b/c/../d", "/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objectPackRootIsUnder(c.root, c.base, std::nullopt), c.under) << c.root << " under " << c.base;
  }
}

TEST_F(PackSet, CloseObjectPacksUnderResetsSetsBelowThePath) {
  // Two Dovezas; one has its objects root registered under a spelling that is only later a link to it.
  const std::string shared1 = dir_.Sub("d1/.quillomar");
  const std::string shared2 = dir_.Sub("d2/.quillomar");
  const BuiltPack b = BuildPack({ObjectFrame("blob", "x")});
  WritePack(shared1 + "/objects", b);
  WritePack(shared2 + "/objects", b);
  auto set1 = Set(shared1 + "/objects");
  auto set2 = Set(shared2 + "/objects");
  auto viaLink = Set(dir_.Sub("later") + "/objects");  // registered while the path does not exist
  fs::create_directory_symlink(shared1, dir_.Sub("later"));
  ASSERT_NE(viaLink, set1);
  for (auto& s : {set1, set2, viaLink}) ASSERT_TRUE(s->ensureLoaded());
  auto pack1 = set1->snapshot().at(0);
  ASSERT_EQ(viaLink->snapshot().size(), 1u);

  static std::vector<std::string> clearedBases;
  static bool registered = false;
  if (!registered) {
    registered = true;
    RegisterCachedPathClearer([](std::string_view base, const std::optional<platform::FileIdentity>& id) {
      clearedBases.push_back(std::string(base) + (id ? "" : " (absent)"));
    });
  }
  clearedBases.clear();

  CloseObjectPacksUnder(dir_.Sub("d1/./.quillomar"));
  EXPECT_FALSE(set1->loaded());
  EXPECT_TRUE(set1->snapshot().empty());
  EXPECT_FALSE(pack1->isOpen());
  EXPECT_FALSE(viaLink->loaded()) << "found through the identity of the base";
  EXPECT_TRUE(set2->loaded());
  EXPECT_EQ(set2->snapshot().size(), 1u);
  EXPECT_EQ(clearedBases, std::vector<std::string>{objectPackRoot(shared1)});

  // The reset set stays cached and loads again on its next use.
  EXPECT_EQ(Set(shared1 + "/objects"), set1);
  ASSERT_TRUE(set1->ensureLoaded());
  EXPECT_EQ(set1->snapshot().size(), 1u);

  // A base that does not exist matches lexically only.
  clearedBases.clear();
  CloseObjectPacksUnder(dir_.Sub("d3"));
  EXPECT_TRUE(set1->loaded());
  EXPECT_EQ(clearedBases, std::vector<std::string>{objectPackRoot(dir_.Sub("d3")) + " (absent)"});
}

TEST_F(PackSet, ReadersRunAlongsideRescansAndReplacements) {
  std::vector<Frame> frames;
  for (int i = 0; i < 20; ++i) frames.push_back(ObjectFrame("blob", "object " + std::to_string(i)));
  const BuiltPack b = BuildPack(frames);
  Put(b);
  auto set = Set();
  ASSERT_TRUE(set->ensureLoaded());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        for (const Frame& f : frames) {
          const objectPackRead r = set->read(IdOf(f.id));
          // A read may miss while the pack is being replaced, but never returns wrong data or a corrupt error.
          if (r.found() && r.object.stored != f.stored) ++failures;
          if (r.err && Is(*r.err, ErrObjectPackCorrupt())) ++failures;
        }
      }
    });
  }
  const std::string packPath = objectPackPaths(Objects(), b.id).first;
  for (int i = 0; i < 20; ++i) {
    WriteFile(packPath + ".new", b.pack);
    fs::rename(packPath + ".new", packPath);
    EXPECT_TRUE(set->refresh());
    if (i % 5 == 0) set->reset();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace packset_test
}  // namespace quillomar::objects
