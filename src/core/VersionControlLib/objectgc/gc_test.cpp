#include "core/VersionControlLib/objectgc/gc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objectgc/objectgc_testing.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "testing/tempdir.h"

namespace quillomar::objectgc {
namespace {

using namespace std::chrono_literals;

// The lines workspace, counting reference reads and cancelling after a number of them when asked.
class FakeWorkspace final : public gc_testing::LinesWorkspace {
 public:
  using LinesWorkspace::LinesWorkspace;
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override {
    ++calls[id.Hex()];
    if (cancelAfter > 0 && ++total >= cancelAfter) {
      cancel();
      return Fail(ErrCancelled());
    }
    return LinesWorkspace::ObjectReferences(ctx, id);
  }
  ContentReferenceLister ContentReferences() const override { return contentReferences; }

  mutable std::map<std::string, int> calls;
  mutable int total = 0;
  int cancelAfter = 0;
  CancelFunc cancel;
  // Absent unless a test sets it: then the walk lists the references of the content it read itself.
  ContentReferenceLister contentReferences;
};

using gc_testing::SetModTime;

class ObjectGCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeWorkspace>(layout::TestStorageLayout(dir));
    now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    old = now - 2h;
    cutoff = now - 1h;
  }
  void TearDown() override { refs::SetWorkspaceMutationLockWaitForTesting(0ms); }

  // Stores an object and makes it old.
  std::string Put(std::string_view type, std::string_view payload) {
    auto id = fake->Store().Put(Context::Background(), type, payload);
    EXPECT_TRUE(id) << id.error().Message();
    SetModTime(fake->Store().path(objects::IdOf(*id)), old);
    return id->Hex();
  }
  void Ref(std::string_view domain, std::string_view name, std::string_view value) {
    dir.WriteText("folder/.quillomar/refs/" + std::string(domain) + "/" + std::string(name), value);
  }
  bool Exists(const std::string& id) { return std::filesystem::exists(fake->Store().path(objects::IdOf(id))); }
  Status Collect(ObjectGCResult& r, std::span<const std::string> extra = {}) {
    return GarbageCollectObjects(Context::Background(), fake.get(), extra, cutoff, r);
  }

  testing::TempDir dir{"objectgc"};
  std::unique_ptr<FakeWorkspace> fake;
  FileTime now, old, cutoff;
};

TEST_F(ObjectGCTest, FullCollectionRemovesOnlyOldUnreachableObjectsAndTemporaries) {
  const std::string blob = Put("blob", "kept content");
  const std::string tree = Put("tree", blob);
  const std::string garbage = Put("blob", "garbage");
  const std::string young = Put("blob", "young garbage");
  SetModTime(fake->Store().path(objects::IdOf(young)), now);
  const std::string fanout = fake->Store().fanoutDir(objects::IdOf(garbage));
  dir.WriteText(fanout.substr(dir.path().size() + 1) + "/.tmp-old", "x");
  dir.WriteText(fanout.substr(dir.path().size() + 1) + "/.tmp-new", "x");
  SetModTime(fanout + "/.tmp-old", old);
  Ref("files", "HEAD", tree + "\n");

  ObjectGCResult r;
  ASSERT_TRUE(Collect(r));
  EXPECT_EQ(r.ReachableObjects, 2);
  EXPECT_EQ(r.ScannedObjects, 4);
  EXPECT_EQ(r.RemovedObjects, 1);
  EXPECT_EQ(r.ReclaimedBytes, static_cast<int64_t>(objects::ObjectHeader("blob", 7).size() + 7));
  EXPECT_EQ(r.Repack, ObjectRepackResult{});
  EXPECT_TRUE(Exists(blob) && Exists(tree) && Exists(young));
  EXPECT_FALSE(Exists(garbage));
  EXPECT_FALSE(std::filesystem::exists(fanout + "/.tmp-old"));
  EXPECT_TRUE(std::filesystem::exists(fanout + "/.tmp-new"));
  EXPECT_FALSE(std::filesystem::exists(fake->Layout().ObjectsRoot + "/pack"));
  // The walk's journal is gone after a successful run.
  for (const auto& e : std::filesystem::directory_iterator(fake->Layout().LocalRoot + "/object-traversals")) {
    EXPECT_FALSE(e.path().string().ends_with(".sqlite")) << e.path();
  }
}

TEST_F(ObjectGCTest, ZeroCutoffFailsBeforeAnyLock) {
  ObjectGCResult r;
  auto st = GarbageCollectObjects(Context::Background(), fake.get(), {}, FileTime{}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object GC cutoff is required");
  st = GarbageCollectObjects(Context::Background(), nullptr, {}, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object GC cutoff is required");
  EXPECT_FALSE(std::filesystem::exists(fake->Layout().LocalRoot));
}

TEST_F(ObjectGCTest, LeaseOrRunningCollectionExcludesCollection) {
  ObjectGCResult r;
  {
    auto lease = AcquireObjectRetentionLease(Context::Background(), *fake);
    ASSERT_TRUE(lease);
    auto second = AcquireObjectRetentionLease(Context::Background(), *fake);  // leases share
    ASSERT_TRUE(second);
    auto st = Collect(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "object transfer or collection is in progress");
    ASSERT_TRUE((*lease)());
    ASSERT_TRUE((*second)());
  }
  auto running = tryObjectRetentionLease(*fake);  // what a running collection holds
  ASSERT_TRUE(running);
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object transfer or collection is in progress");
  ASSERT_TRUE((*running)());
  EXPECT_TRUE(Collect(r));
}

TEST_F(ObjectGCTest, CutoffEqualTimeIsKeptByCollectionButRemovedByRemoveObjectOfType) {
  const std::string blob = Put("blob", "edge");
  SetModTime(fake->Store().path(objects::IdOf(blob)), cutoff);
  ObjectGCResult r;
  ASSERT_TRUE(Collect(r));
  EXPECT_EQ(r.RemovedObjects, 0);
  ASSERT_TRUE(Exists(blob));

  auto wrongType = RemoveObjectOfType(Context::Background(), &fake->Store(), blob, "tree", cutoff);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().Message(), "object " + blob + " has type blob, expected tree");
  auto later = RemoveObjectOfType(Context::Background(), &fake->Store(), blob, "blob", cutoff - 1ns);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 0);
  std::vector<std::string> hooked;
  objects::ObjectStore hookedStore = fake->Store();
  hookedStore.hooks.beforeRemove = [&](const objects::ObjectId& id) { hooked.push_back(id.Hex()); };
  auto removed = RemoveObjectOfType(Context::Background(), &hookedStore, blob, "blob", cutoff);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, static_cast<int64_t>(objects::ObjectHeader("blob", 4).size() + 4));
  EXPECT_EQ(hooked, std::vector<std::string>{blob});
  EXPECT_FALSE(Exists(blob));
  auto again = RemoveObjectOfType(Context::Background(), &fake->Store(), blob, "blob", cutoff);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  auto time = ObjectModTime(&fake->Store(), blob);
  ASSERT_TRUE(time);
  EXPECT_FALSE(time->found);

  for (auto [id, type] : {std::pair<std::string, std::string>{"zz", "blob"}, {blob, "bogus"}}) {
    auto bad = RemoveObjectOfType(Context::Background(), &fake->Store(), id, type, cutoff);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid object removal request");
  }
  auto zero = RemoveObjectOfType(Context::Background(), &fake->Store(), blob, "blob", FileTime{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "invalid object removal request");
}

TEST_F(ObjectGCTest, ReusedObjectIsKept) {
  // A put that reuses an old copy refreshes it, so the sweep keeps it.
  const std::string reused = Put("blob", "reused");
  ASSERT_TRUE(fake->Store().Put(Context::Background(), "blob", "reused"));
  // A put that reuses a copy while the sweep is removing it waits for the sweep lock and writes the object again.
  const std::string raced = Put("blob", "raced");
  std::thread writer;
  std::atomic<bool> started{false};
  fake->beforeObjectRemove = [&](const objects::ObjectId& id) {
    if (id.Hex() != raced || started.exchange(true)) return;
    writer = std::thread([this] { EXPECT_TRUE(fake->Store().Put(Context::Background(), "blob", "raced")); });
  };
  ObjectGCResult r;
  ASSERT_TRUE(Collect(r));
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(started.load());
  EXPECT_EQ(r.RemovedObjects, 1);
  EXPECT_TRUE(Exists(reused));
  EXPECT_TRUE(Exists(raced));
}

TEST_F(ObjectGCTest, RefLimitCountsDistinctRefValuesOnly) {
  auto id = [](int n) {
    std::string s = std::to_string(n);
    return std::string(64 - s.size(), 'a') + s;
  };
  for (int i = 0; i < 2500; ++i) Ref("defs1", "e" + std::to_string(i), id(i));
  for (int i = 2500; i < 5000; ++i) Ref("defs2", "e" + std::to_string(i), id(i));
  Ref("defs2", "dup", id(7));  // a repeated value counts once
  dir.WriteText("folder/.quillomar/ref-transactions/3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e.json",
                R"({"formatVersion":1,"id":"3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e","mutations":[)"
                R"({"domain":"files","name":"HEAD","expectedHash":"","newHash":")" +
                    std::string(64, 'b') + R"("}]})");
  auto roots = localObjectRoots(*fake);
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_EQ(roots->size(), 5001u);  // the transaction's id does not count against the limit
  EXPECT_TRUE(std::is_sorted(roots->begin(), roots->end()));

  Ref("defs1", "one-more", id(5000));
  auto over = localObjectRoots(*fake);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "local Doveza exceeds 5000 object refs");
  ObjectGCResult r;
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "local Doveza exceeds 5000 object refs");
}

TEST_F(ObjectGCTest, RefLayoutIsChecked) {
  struct Case {
    std::string file, content, message;
  };
  const std::vector<Case> cases = {
      {"files/OTHER", std::string(64, 'a'), "invalid local ref entry files/OTHER"},
      {"stray", "", "invalid local ref domain \"stray\""},
      {"files/HEAD", "short", "Doveza history unreadable: ref files/HEAD is empty or invalid"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(fake->Layout().RefsRoot);
    std::filesystem::create_directories(fake->Layout().RefsRoot);
    dir.WriteText("folder/.quillomar/refs/" + c.file, c.content);
    auto roots = localObjectRoots(*fake);
    ASSERT_FALSE(roots) << c.file;
    EXPECT_EQ(roots.error().Message(), c.message);
  }
}

TEST_F(ObjectGCTest, LooseBlobIsWalkedFromItsHeaderOnly) {
  const std::string big(static_cast<size_t>(objects::MaximumPortableObjectBytes), 'x');
  const std::string blob = Put("blob", big);
  objects::SetObjectStoreCounting(true);
  const auto before = objects::ObjectStoreCountsFor(fake->Store().root).reads;
  auto refs = referencesForGC(Context::Background(), *fake, blob);
  const auto after = objects::ObjectStoreCountsFor(fake->Store().root).reads;
  objects::SetObjectStoreCounting(false);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_TRUE(refs->empty());
  EXPECT_EQ(after, before);
  EXPECT_EQ(fake->calls.count(blob), 0u);

  // A header field past 127 bytes.
  const std::string fake128 = std::string(64, 'c');
  dir.WriteText(fake->Store().path(objects::IdOf(fake128)).substr(dir.path().size() + 1),
                std::string(128, 'b') + '\0' + "1\0x");
  auto tooLong = referencesForGC(Context::Background(), *fake, fake128);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "object header exceeds limits");
  const std::string badSize = std::string(64, 'd');
  dir.WriteText(fake->Store().path(objects::IdOf(badSize)).substr(dir.path().size() + 1), std::string("blob\0"
                                                                                                      "9\0"
                                                                                                      "x",
                                                                                                      8));
  auto mismatch = referencesForGC(Context::Background(), *fake, badSize);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "invalid object envelope");
}

// Test content whose references are one id per line (none for a blob).
Result<std::vector<objects::ObjectId>> idPerLine(std::string_view type, std::string_view payload) {
  std::vector<objects::ObjectId> refs;
  if (type == objects::ObjectTypeBlob) return refs;
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    auto id = objects::ParseObjectId(payload.substr(0, nl));
    if (!id) return Fail(Error("test tree line is not an id"));
    refs.push_back(*id);
    payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
  }
  return refs;
}

TEST_F(ObjectGCTest, WalkReadsEachLooseObjectOnceAndVerifiesIt) {
  // With the references of verified content at hand, the walk asks the workspace for nothing: each loose object is
  // opened once, and the store's decoding (either stored form) and identity check decide what it holds.
  fake->contentReferences = idPerLine;
  const std::string kept = Put("blob", "kept");
  const std::string gone = Put("blob", "gone");
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += kept + "\n";  // compresses well
  auto tree = fake->Store().PutWithCompression(Context::Background(), "tree", lines + kept, objects::CompressionAuto);
  ASSERT_TRUE(tree) << tree.error().Message();
  SetModTime(fake->Store().path(*tree), old);
  const std::string top = Put("commit", tree->Hex());
  Ref("files", "HEAD", top);
  ObjectGCResult r;
  ASSERT_TRUE(Collect(r));
  EXPECT_EQ(r.ReachableObjects, 3);
  EXPECT_EQ(r.RemovedObjects, 1);
  EXPECT_FALSE(Exists(gone));
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(fake->calls.empty());

  // A file whose content is another object's fails the walk; nothing is removed.
  const std::string orphan = Put("blob", "orphan");
  const std::string otherPayload = tree->Hex() + "\n" + kept;
  auto other = objects::EncodeObjectEnvelopeWithCompression("commit", otherPayload, objects::CompressionNone);
  ASSERT_TRUE(other);
  dir.WriteText(fake->Store().path(objects::ObjectIdOfCheckedText(top)).substr(dir.path().size() + 1), other->Bytes());
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object hash mismatch: " + top);
  EXPECT_TRUE(Exists(orphan));
}

TEST_F(ObjectGCTest, RoundReadSideBySideFailsAsOneAtATime) {
  // A tree names 20 trees, read side by side in one round. The round fails with the failure of its first failing
  // id in round order, whatever the threads met first, and the workspace is asked (from the walking thread) only for
  // ids before that failure: the missing object after the damaged one is never looked up.
  fake->contentReferences = idPerLine;
  std::vector<std::string> children;
  // Trees, which the walk reads whole and verifies (it reads only the header of a blob).
  for (int i = 0; i < 20; ++i) children.push_back(Put("tree", Put("blob", "leaf " + std::to_string(i))));
  const std::string damaged = children[6];
  const std::string missing = children[12];
  std::string lines;
  for (const std::string& c : children) lines += c + "\n";
  lines.pop_back();
  const std::string tree = Put("tree", lines);
  Ref("files", "HEAD", tree);
  const std::string missingPath = fake->Store().path(objects::IdOf(missing));
  const std::string missingBytes = dir.ReadText(missingPath.substr(dir.path().size() + 1));
  ASSERT_TRUE(platform::Remove(missingPath));
  const std::string damagedPath = fake->Store().path(objects::IdOf(damaged));
  const std::string damagedBytes = dir.ReadText(damagedPath.substr(dir.path().size() + 1));
  dir.WriteText(damagedPath.substr(dir.path().size() + 1), dir.ReadText(fake->Store().path(objects::IdOf(children[7])).substr(dir.path().size() + 1)));

  ObjectGCResult r;
  for (int run = 0; run < 3; ++run) {
    auto st = Collect(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "object hash mismatch: " + damaged);
    EXPECT_TRUE(fake->calls.empty());
  }
  // With the damage mended the missing object is the first failure, found through the workspace once per attempt.
  dir.WriteText(damagedPath.substr(dir.path().size() + 1), damagedBytes);
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotFound(st.error())) << st.error().Message();
  EXPECT_EQ(fake->calls, (std::map<std::string, int>{{missing, 1}}));
  dir.WriteText(missingPath.substr(dir.path().size() + 1), missingBytes);
  ASSERT_TRUE(Collect(r));
  EXPECT_EQ(r.ReachableObjects, 41);
  EXPECT_EQ(fake->calls, (std::map<std::string, int>{{missing, 1}}));
}

TEST_F(ObjectGCTest, StrayEntriesOfTheObjectStoreFail) {
  dir.WriteText("folder/.quillomar/objects/x", "stray");
  ObjectGCResult r;
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid object-store entry \"x\"");
  std::filesystem::remove(fake->Layout().ObjectsRoot + "/x");
  dir.WriteText("folder/.quillomar/objects/ab/not-an-id", "stray");
  st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid object entry \"not-an-id\"");
}

TEST_F(ObjectGCTest, CancelledWalkResumesWithoutWalkingCompletedObjectsAgain) {
  // A chain of 600 trees, cancelled at the 300th read: a step goes on down the chain until it has completed a whole
  // batch, so the first step's 256 objects are kept and the second step is rolled back.
  std::string below;
  std::vector<std::string> chain;
  for (int i = 0; i < 600; ++i) {
    below = Put("tree", below.empty() ? std::string() : below);
    chain.push_back(below);
  }
  // An empty payload has no reference lines; the first tree is a leaf.
  Ref("files", "HEAD", chain.back());
  auto [ctx, cancel] = WithCancel(Context::Background());
  fake->cancel = cancel;
  fake->cancelAfter = 300;
  ObjectGCResult r;
  auto st = GarbageCollectObjects(ctx, fake.get(), {}, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().Message();
  const int64_t done = r.ReachableObjects;
  ASSERT_EQ(done, gcWalkBatch);
  EXPECT_EQ(r.RemovedObjects, 0);

  fake->cancelAfter = 0;
  fake->calls.clear();
  ASSERT_TRUE(Collect(r));
  EXPECT_EQ(r.ReachableObjects, 600);
  EXPECT_EQ(r.RemovedObjects, 0);
  // The objects completed before the cancellation (from the head down) were not read again.
  for (int i = 0; i < done; ++i) EXPECT_EQ(fake->calls.count(chain[599 - i]), 0u) << i;
  EXPECT_EQ(fake->calls.size(), static_cast<size_t>(600 - done));
}

TEST_F(ObjectGCTest, CancelledThenResumedCollectionsKeepEveryLiveObject) {
  // A history in which every commit names its parent and a tree that shares most of its subtrees with the trees of
  // other commits, so that most references name objects an earlier step already put in the journal. Collections
  // cancelled at different points and then run to the end keep every live object and remove every old unreachable
  // one, over the whole range of fan-out directories.
  std::vector<std::string> shared;
  for (int i = 0; i < 8; ++i) {
    const std::string leaf = Put("blob", "shared leaf " + std::to_string(i));
    shared.push_back(Put("tree", leaf));
  }
  std::vector<std::string> live(shared.begin(), shared.end());
  for (int i = 0; i < 8; ++i) live.push_back(Put("blob", "shared leaf " + std::to_string(i)));
  std::string parent;
  for (int c = 0; c < 150; ++c) {
    const std::string own = Put("blob", "file version " + std::to_string(c));
    std::string lines = own;
    for (int k = 0; k < 4; ++k) lines += "\n" + shared[static_cast<size_t>((c + k) % 8)];
    const std::string tree = Put("tree", lines);
    parent = Put("commit", parent.empty() ? tree : tree + "\n" + parent);
    live.insert(live.end(), {own, tree, parent});
  }
  Ref("files", "HEAD", parent);
  for (const int cancelAt : {1, 90, 200, 257, 300}) {
    std::vector<std::string> garbage;
    for (int g = 0; g < 20; ++g) garbage.push_back(Put("blob", "garbage " + std::to_string(cancelAt * 100 + g)));
    auto [ctx, cancel] = WithCancel(Context::Background());
    fake->cancel = cancel;
    fake->cancelAfter = cancelAt;
    fake->total = 0;
    ObjectGCResult r;
    auto st = GarbageCollectObjects(ctx, fake.get(), {}, cutoff, r);
    ASSERT_FALSE(st) << cancelAt;
    EXPECT_TRUE(IsCancelled(st.error())) << cancelAt;
    fake->cancelAfter = 0;
    ASSERT_TRUE(Collect(r)) << cancelAt;
    EXPECT_EQ(r.ReachableObjects, static_cast<int64_t>(live.size())) << cancelAt;
    EXPECT_EQ(r.RemovedObjects, static_cast<int64_t>(garbage.size())) << cancelAt;
    for (const std::string& id : live) ASSERT_TRUE(Exists(id)) << cancelAt << " " << id;
    for (const std::string& id : garbage) EXPECT_FALSE(Exists(id)) << cancelAt << " " << id;
  }
}

TEST_F(ObjectGCTest, CandidateCollection) {
  const std::string kept = Put("blob", "reachable");
  const std::string gone = Put("blob", "unreachable");
  const std::string other = Put("blob", "not a candidate");
  const std::string fanout = fake->Store().fanoutDir(objects::IdOf(gone));
  dir.WriteText(fanout.substr(dir.path().size() + 1) + "/.tmp-old", "x");
  SetModTime(fanout + "/.tmp-old", old);
  Ref("files", "HEAD", kept);

  ObjectGCResult r;
  {
    // An empty list returns at once: neither the zero cutoff nor a held lease matters.
    auto running = tryObjectRetentionLease(*fake);
    ASSERT_TRUE(running);
    ASSERT_TRUE(GarbageCollectObjectCandidates(Context::Background(), fake.get(), {}, {}, FileTime{}, r));
    EXPECT_EQ(r, ObjectGCResult{});
    ASSERT_TRUE((*running)());
  }
  const std::vector<std::string> bad = {"nope"};
  auto st = GarbageCollectObjectCandidates(Context::Background(), fake.get(), {}, bad, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid local object GC candidate");

  const std::vector<std::string> candidates = {kept, gone, gone, std::string(64, 'e')};
  ASSERT_TRUE(GarbageCollectObjectCandidates(Context::Background(), fake.get(), {}, candidates, cutoff, r));
  EXPECT_EQ(r.ScannedObjects, 2);
  EXPECT_EQ(r.RemovedObjects, 1);
  EXPECT_TRUE(Exists(kept) && Exists(other));
  EXPECT_FALSE(Exists(gone));
  EXPECT_TRUE(std::filesystem::exists(fanout + "/.tmp-old"));
}

TEST_F(ObjectGCTest, LeaseProviderRootsAndRelease) {
  const std::string leased = Put("blob", "leased");
  int releases = 0;
  ObjectGCResult r;
  ObjectRootLeaseProvider good = [&](const Context&, const AddRootFunc& add) {
    RootLease lease;
    if (auto st = add(objects::ObjectIdOfCheckedText(leased)); !st) lease.err = st.error();
    lease.release = [&]() -> Status {
      ++releases;
      return Ok();
    };
    return lease;
  };
  ASSERT_TRUE(GarbageCollectObjectsWithRootLeaseProvider(Context::Background(), fake.get(), {}, good, cutoff, r));
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(Exists(leased));

  ObjectRootLeaseProvider failing = [&](const Context&, const AddRootFunc&) {
    RootLease lease;
    lease.err = Error("lease failed");
    lease.release = [&]() -> Status {
      ++releases;
      return Fail(Error("release failed"));
    };
    return lease;
  };
  auto st = GarbageCollectObjectsWithRootLeaseProvider(Context::Background(), fake.get(), {}, failing, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "lease failed\nrelease failed");
  EXPECT_EQ(releases, 2);

  ObjectRootLeaseProvider noRelease = [](const Context&, const AddRootFunc&) { return RootLease{}; };
  st = GarbageCollectObjectsWithRootLeaseProvider(Context::Background(), fake.get(), {}, noRelease, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object GC root lease release is required");
  st = GarbageCollectObjectsWithRootLeaseProvider(Context::Background(), fake.get(), {}, nullptr, cutoff, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object GC root lease provider is required");
  // Every lock was given back.
  EXPECT_TRUE(Collect(r));
}

TEST_F(ObjectGCTest, HeldWorkspaceMutationLockStopsCollectionAndReleasesRetention) {
  refs::SetWorkspaceMutationLockWaitForTesting(50ms);
  auto held = refs::acquireBoundedWorkspaceMutationLock(Context::Background(), fake->Layout().LocalRoot);
  ASSERT_TRUE(held);
  ObjectGCResult r;
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "another Doveza change is already in progress");
  auto retention = tryObjectRetentionLease(*fake);
  ASSERT_TRUE(retention);
  ASSERT_TRUE((*retention)());
  ASSERT_TRUE((*held)());
}

TEST_F(ObjectGCTest, LeasesAndCollectionsExcludeAcrossProcesses) {
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    // 1: hold a lease until the parent has tried a collection.
    auto lease = AcquireObjectRetentionLease(Context::Background(), *fake);
    if (!lease) ::_exit(2);
    if (::write(toParent[1], "l", 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(3);
    if (!(*lease)()) ::_exit(4);
    if (::write(toParent[1], "r", 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(5);
    // 2: the parent holds a collection's lock now: a collection here fails. (Only calls that need no timer: a
    // context deadline relies on a thread that a forked child does not have.)
    ObjectGCResult r;
    auto st = Collect(r);
    ::_exit(!st && st.error().Message() == "object transfer or collection is in progress" ? 0 : 6);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ObjectGCResult r;
  auto st = Collect(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object transfer or collection is in progress");
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  auto running = tryObjectRetentionLease(*fake);
  ASSERT_TRUE(running);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE((*running)());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

TEST_F(ObjectGCTest, RootsSpelledInUpperCaseKeepTheirObjects) {
  // Stored ids may be spelled in upper case; the sweep must still see the object they name as reached.
  const std::string blob = Put("blob", "named in upper case");
  const std::string tree = Put("tree", blob);
  std::string upper = tree;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Ref("files", "HEAD", upper + "\n");
  const std::string extra = Put("blob", "an extra root");
  std::string extraUpper = extra;
  for (char& c : extraUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> extras = {extraUpper};
  ObjectGCResult r;
  ASSERT_TRUE(Collect(r, extras));
  EXPECT_TRUE(Exists(blob));
  EXPECT_TRUE(Exists(tree));
  EXPECT_TRUE(Exists(extra));
  EXPECT_EQ(r.RemovedObjects, 0);
}

TEST_F(ObjectGCTest, RootTextThatIsNoIdIsRefusedBeforeAnythingIsRemoved) {
  const std::string garbage = Put("blob", "garbage");
  ObjectGCResult r;
  const std::vector<std::string> extras = {"nope"};
  auto extra = Collect(r, extras);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "invalid object traversal root");
  EXPECT_TRUE(Exists(garbage));
}

TEST_F(ObjectGCTest, CollectionRunsOnTheSyncWorkspaceItsStoreAndItsHook) {
  // The Doveza's own workspace: the collection reads and sweeps through the workspace's store and calls the
  // workspace's removal hook.
  references::SyncWorkspace ws(fake->Layout());
  const auto put = [&](std::string_view payload) {
    auto id = ws.Store().Put(Context::Background(), "blob", payload);
    EXPECT_TRUE(id) << id.error().Message();
    SetModTime(ws.Store().path(*id), old);
    return *id;
  };
  const objects::ObjectId kept = put("named by HEAD");
  const objects::ObjectId garbage = put("named by nothing");
  Ref("files", "HEAD", kept.Hex());
  std::vector<objects::ObjectId> removed;
  ws.beforeObjectRemove = [&](const objects::ObjectId& id) { removed.push_back(id); };
  ObjectGCResult r;
  ASSERT_TRUE(GarbageCollectObjects(Context::Background(), &ws, {}, cutoff, r));
  EXPECT_EQ(r.ReachableObjects, 1);
  EXPECT_EQ(r.RemovedObjects, 1);
  EXPECT_EQ(removed, std::vector<objects::ObjectId>{garbage});
  EXPECT_TRUE(Exists(kept.Hex()));
  EXPECT_FALSE(Exists(garbage.Hex()));
}


// ---- The walk with its reading ahead of the journal ----

class PipelinedWalkTest : public ObjectGCTest {
 protected:
  // A history of `commits` commits chained by parent, each naming a tree of its own blob and four of eight shared
  // trees, so that most references name objects the walk met before. Returns the head.
  std::string History(int commits, std::string_view tag = "") {
    std::vector<std::string> shared;
    for (int i = 0; i < 8; ++i) shared.push_back(Put("tree", Put("blob", std::string(tag) + "shared " + std::to_string(i))));
    std::string parent;
    for (int c = 0; c < commits; ++c) {
      std::string lines = Put("blob", std::string(tag) + "version " + std::to_string(c));
      for (int k = 0; k < 4; ++k) lines += "\n" + shared[static_cast<size_t>((c + k) % 8)];
      const std::string tree = Put("tree", lines);
      parent = Put("commit", parent.empty() ? tree : tree + "\n" + parent);
    }
    return parent;
  }

  // The order in which a walk of one object at a time processes the graph from `root`: breadth first, each object's
  // references in their order, each id once.
  std::vector<std::string> BreadthFirst(const std::string& root) {
    std::vector<std::string> order{root};
    std::set<std::string> seen{root};
    for (size_t i = 0; i < order.size(); ++i) {
      auto refs = fake->LinesWorkspace::ObjectReferences(Context::Background(), objects::IdOf(order[i]));
      EXPECT_TRUE(refs) << refs.error().Message();
      if (!refs) break;
      for (const auto& ref : *refs) {
        if (seen.insert(ref.Hex()).second) order.push_back(ref.Hex());
      }
    }
    return order;
  }

  traversal::ObjectTraversal Open(const std::string& root) {
    const std::string roots[] = {root};
    auto walk = traversal::openTraversalAt(Context::Background(), dir.Path("journal"), "walk", roots, true);
    EXPECT_TRUE(walk) << walk.error().Message();
    return std::move(*walk);
  }

  static std::vector<std::string> Processed(traversal::ObjectTraversal& walk) {
    std::vector<std::string> out;
    auto st = walk.VisitProcessed(Context::Background(), 1024, [&](const std::vector<objects::ObjectId>& ids) {
      for (const auto& id : ids) out.push_back(id.Hex());
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  static std::vector<std::string> Prefix(const std::vector<std::string>& all, size_t n) {
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()))};
  }
};

TEST_F(PipelinedWalkTest, CommitsWhatAWalkOfOneObjectAtATimeCommits) {
  // However many readers and however far ahead they may read, and also when a resumed journal holds more pending ids
  // than the readers' queue (so that its forecast drops ids and misses others), the journal ends up with exactly the
  // rows of a walk that reads one object at a time, in the same order.
  fake->contentReferences = idPerLine;
  const std::string head = History(300);
  const std::vector<std::string> expected = BreadthFirst(head);
  struct Case {
    size_t readers, ahead;
    int stepsBefore;  // steps walked one object at a time first
  };
  const Case cases[] = {{4, gcWalkReadAhead, 0}, {2, 8, 0}, {0, 1, 0}, {3, 3, 2}, {1, 64, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.readers << " readers, " << c.ahead << " ahead, " << c.stepsBefore);
    std::filesystem::remove_all(dir.Path("journal"));
    traversal::ObjectTraversal walk = Open(head);
    for (int i = 0; i < c.stepsBefore; ++i) {
      auto p = walk.stepFilled(Context::Background(), gcWalkBatch, [&](const objects::ObjectId& id) {
        return fake->LinesWorkspace::ObjectReferences(Context::Background(), id);
      });
      ASSERT_TRUE(p) << p.error().Message();
    }
    traversal::ObjectTraversalProgress last;
    auto st = walkForGC(Context::Background(), *fake, walk, [&](const auto& p) { last = p; },
                        gcWalkOptions{c.readers, c.ahead, nullptr});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(last.Done);
    EXPECT_EQ(last.Completed, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Processed(walk), expected);
    ASSERT_TRUE(walk.Finish(Context::Background()));
  }
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(PipelinedWalkTest, CancelledOrFailedWhileReadersAreAheadCommitsWholeStepsOnly) {
  // The readers are let run well past the step being committed; then the walk is cancelled, or meets a damaged
  // object in its third step. Either way the journal holds the first two steps and nothing read ahead, and the run
  // reports the cancellation or the damaged object's failure. The resumed walk reads again what was read ahead and
  // ends with the rows of an undisturbed walk.
  fake->contentReferences = idPerLine;
  const std::string head = History(400);
  const std::vector<std::string> expected = BreadthFirst(head);
  ASSERT_GT(expected.size(), 4u * gcWalkBatch);
  // A commit or tree of the third step (blobs are only read up to their header).
  std::string damaged;
  size_t damagedAt = 0;
  for (size_t i = 2 * gcWalkBatch + 40; damaged.empty(); ++i) {
    damagedAt = i;
    auto obj = fake->Store().Get(Context::Background(), objects::IdOf(expected[i]));
    ASSERT_TRUE(obj) << obj.error().Message();
    if (obj->type != objects::ObjectTypeBlob) damaged = expected[i];
  }
  const std::string damagedFile = fake->Store().path(objects::IdOf(damaged)).substr(dir.path().size() + 1);
  const std::string damagedBytes = dir.ReadText(damagedFile);
  const std::string otherBytes = dir.ReadText(fake->Store().path(objects::IdOf(head)).substr(dir.path().size() + 1));

  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "damaged");
    std::filesystem::remove_all(dir.Path("journal"));
    if (!cancel) dir.WriteText(damagedFile, otherBytes);
    traversal::ObjectTraversal walk = Open(head);
    auto cancellable = WithCancel(Context::Background());
    const Context& ctx = cancellable.first;
    CancelFunc stop = cancellable.second;
    std::atomic<int> reads{0};
    gcWalkOptions options{4, 1024, [&](const objects::ObjectId&) { ++reads; }};
    int steps = 0;
    const auto stepped = [&](const traversal::ObjectTraversalProgress&) {
      if (++steps != 2) return;
      // Let the readers get into the third step, past the damaged object (bounded: the checks below do not depend on
      // how far they got).
      for (int i = 0; i < 5000 && reads.load() <= static_cast<int>(damagedAt); ++i) std::this_thread::sleep_for(1ms);
      if (cancel) stop();
    };
    auto st = walkForGC(ctx, *fake, walk, stepped, options);
    ASSERT_FALSE(st);
    if (cancel) {
      EXPECT_TRUE(IsCancelled(st.error())) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), "object hash mismatch: " + damaged);
    }
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(Processed(walk), Prefix(expected, 2 * gcWalkBatch));
    ASSERT_TRUE(walk.Close());

    dir.WriteText(damagedFile, damagedBytes);
    traversal::ObjectTraversal resumed = Open(head);
    ASSERT_TRUE(walkForGC(Context::Background(), *fake, resumed, nullptr));
    EXPECT_EQ(Processed(resumed), expected);
    ASSERT_TRUE(resumed.Finish(Context::Background()));
  }
}

TEST_F(PipelinedWalkTest, CancelledThenResumedCollectionsKeepEveryLiveObject) {
  // Whole collections cancelled from a reader thread at different points, then run to the end.
  std::atomic<int> listed{0}, cancelAt{0};
  CancelFunc cancel;
  fake->contentReferences = [&](std::string_view type, std::string_view payload) {
    if (cancelAt.load() > 0 && ++listed == cancelAt.load()) cancel();
    return idPerLine(type, payload);
  };
  const std::string head = History(200);
  Ref("files", "HEAD", head);
  const std::vector<std::string> live = BreadthFirst(head);
  // About 400 objects of the walk are listed (blobs are not).
  for (const int at : {1, 100, 250, 380}) {
    SCOPED_TRACE(at);
    std::vector<std::string> garbage;
    for (int g = 0; g < 10; ++g) garbage.push_back(Put("blob", "garbage " + std::to_string(at * 100 + g)));
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    listed = 0;
    cancelAt = at;
    ObjectGCResult r;
    auto st = GarbageCollectObjects(ctx, fake.get(), {}, cutoff, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCancelled(st.error())) << st.error().Message();
    EXPECT_EQ(r.ReachableObjects % gcWalkBatch, 0);
    EXPECT_EQ(r.RemovedObjects, 0);
    cancelAt = 0;
    ASSERT_TRUE(Collect(r));
    EXPECT_EQ(r.ReachableObjects, static_cast<int64_t>(live.size()));
    EXPECT_EQ(r.RemovedObjects, static_cast<int64_t>(garbage.size()));
    for (const std::string& id : live) ASSERT_TRUE(Exists(id)) << id;
    for (const std::string& id : garbage) EXPECT_FALSE(Exists(id)) << id;
  }
}

TEST_F(PipelinedWalkTest, SigkillDuringCollectionsLosesNoLiveObject) {
  // A collection whose readers run ahead of its journal is killed at a random moment; a clean collection afterwards
  // finds every live object, and each reads back.
  fake->contentReferences = idPerLine;
  const std::string head = History(250);
  Ref("files", "HEAD", head);
  const std::vector<std::string> live = BreadthFirst(head);
  std::chrono::nanoseconds span{};
  {
    ObjectGCResult r;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Collect(r));
    span = std::chrono::steady_clock::now() - start;
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> delay(0, span.count() * 5 / 4);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> garbage;
    for (int g = 0; g < 10; ++g) garbage.push_back(Put("blob", "killed " + std::to_string(round * 100 + g)));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ObjectGCResult r;
      ::_exit(Collect(r) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ObjectGCResult r;
    auto st = Collect(r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(r.ReachableObjects, static_cast<int64_t>(live.size()));
    for (const std::string& id : live) {
      auto obj = fake->Store().Get(Context::Background(), objects::IdOf(id));
      ASSERT_TRUE(obj) << id << ": " << obj.error().Message();
    }
    for (const std::string& id : garbage) EXPECT_FALSE(Exists(id)) << id;
  }
}

}  // namespace
}  // namespace quillomar::objectgc
