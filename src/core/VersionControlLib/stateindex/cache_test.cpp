#include "core/VersionControlLib/stateindex/cache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "testing/tempdir.h"

namespace quillomar::stateindex {
namespace cache_test {

using testing::memoryStore;
using testing::IndexRootOf;
using testing::MemoryIndex;
using testing::ApplyHex;
using testing::RecordOfHex;
using testing::SetHex;

constexpr size_t kMiB = 1048576;

std::shared_ptr<const std::string> Payload(size_t n, char fill = 'x') {
  return std::make_shared<const std::string>(n, fill);
}
objects::ObjectId ID(int i) {
  char buf[65];
  snprintf(buf, sizeof buf, "%064x", i);
  return objects::IdOf(buf);
}

TEST(VerifiedObjectCache, PayloadSizeBoundary) {
  verifiedObjectCache cache;
  cache.add("s", ID(1), "index", Payload(kMiB));
  cache.add("s", ID(2), "index", Payload(kMiB + 1));
  EXPECT_TRUE(cache.get("s", ID(1)));
  EXPECT_FALSE(cache.get("s", ID(2)));
  EXPECT_EQ(cache.bytesInUse(), kMiB);
}

TEST(VerifiedObjectCache, LeastRecentlyUsedGoesFirst) {
  verifiedObjectCache cache;
  for (int i = 0; i < 32; ++i) cache.add("s", ID(i), "record", Payload(kMiB));
  EXPECT_EQ(cache.bytesInUse(), verifiedObjectCacheBytes);
  EXPECT_EQ(cache.entries(), 32u);
  // Reading object 0 again makes it the most recently used: the next add evicts object 1 instead.
  ASSERT_TRUE(cache.get("s", ID(0)));
  cache.add("s", ID(100), "record", Payload(kMiB));
  EXPECT_TRUE(cache.contains("s", ID(0)));
  EXPECT_FALSE(cache.contains("s", ID(1)));
  EXPECT_TRUE(cache.contains("s", ID(2)));
  EXPECT_LE(cache.bytesInUse(), verifiedObjectCacheBytes);
  // Adding a present key changes neither its content nor its recency.
  cache.add("s", ID(2), "record", Payload(10, 'y'));
  EXPECT_EQ(*cache.get("s", ID(2))->payload, std::string(kMiB, 'x'));
}

TEST(VerifiedObjectCache, DecodedValuesAreChargedOnce) {
  verifiedObjectCache cache;
  cache.add("s", ID(1), "record", Payload(1000));
  auto first = std::make_shared<const IndexedRecord>(IndexedRecord{1, "k", "a", "1", {}});
  cache.setDecoded("s", ID(1), first);
  EXPECT_EQ(cache.bytesInUse(), 2000u);
  cache.setDecoded("s", ID(1), std::make_shared<const IndexedRecord>(IndexedRecord{1, "k", "b", "2", {}}));
  EXPECT_EQ(cache.bytesInUse(), 2000u);
  auto hit = cache.get("s", ID(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::get<std::shared_ptr<const IndexedRecord>>(hit->decoded), first);

  // A decoded form for an absent entry is dropped.
  cache.setDecoded("s", ID(2), first);
  EXPECT_FALSE(cache.get("s", ID(2)));
  // Eviction subtracts the whole charge; evicting an absent entry does nothing.
  cache.evict("s", ID(3));
  cache.evict("s", ID(1));
  EXPECT_EQ(cache.bytesInUse(), 0u);
  EXPECT_EQ(cache.entries(), 0u);
}

TEST(VerifiedObjectCache, DecodedChargeCanEvictOthers) {
  verifiedObjectCache cache(3000);
  cache.add("s", ID(1), "record", Payload(1000));
  cache.add("s", ID(2), "record", Payload(1000));
  cache.add("s", ID(3), "record", Payload(1000));
  // setDecoded does not move entry 3 to the front; the charge pushes out the least recently used, entry 1.
  cache.setDecoded("s", ID(3), std::make_shared<const IndexedRecord>());
  EXPECT_FALSE(cache.contains("s", ID(1)));
  EXPECT_TRUE(cache.contains("s", ID(2)));
  EXPECT_TRUE(cache.contains("s", ID(3)));
  EXPECT_EQ(cache.bytesInUse(), 3000u);
}

TEST(VerifiedObjectCache, ScopesAndIdSpelling) {
  verifiedObjectCache cache;
  cache.add("", ID(1), "record", Payload(10));
  EXPECT_EQ(cache.entries(), 0u);
  cache.add("a", objects::IdOf(std::string(64, 'a')), "record", Payload(10));
  EXPECT_FALSE(cache.get("b", objects::IdOf(std::string(64, 'a'))));
  EXPECT_TRUE(cache.get("a", objects::IdOf(std::string(64, 'A'))));
  cache.evict("a", objects::IdOf(std::string(64, 'A')));
  EXPECT_EQ(cache.entries(), 0u);
}

// ---- Handles over a memory store ----

TEST(IndexHandle, ReaderAndWriterRequired) {
  PersistentIndex none;
  auto r = none.readObject(ID(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "index object reader is unavailable");
  auto w = none.putObject("record", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "index is read-only");
  EXPECT_EQ(CacheScope(nullptr), "");
}

TEST(IndexHandle, ReadsAreCachedPerScope) {
  auto s = std::make_shared<memoryStore>();
  PersistentIndex ix = MemoryIndex(s, "mem-cached-per-scope");
  const std::string id = testing::TestRecord(ix, "r");
  ASSERT_TRUE(ix.readObject(objects::IdOf(id)));
  ASSERT_TRUE(ix.readObject(objects::IdOf(id)));
  EXPECT_EQ(s->reads.load(), 1u);
  // Another handle with the same scope shares the entry; an empty scope caches nothing.
  ASSERT_TRUE(MemoryIndex(s, "mem-cached-per-scope").readObject(objects::IdOf(id)));
  EXPECT_EQ(s->reads.load(), 1u);
  PersistentIndex uncached = MemoryIndex(s);
  ASSERT_TRUE(uncached.readObject(objects::IdOf(id)));
  ASSERT_TRUE(uncached.readObject(objects::IdOf(id)));
  EXPECT_EQ(s->reads.load(), 3u);
  // After eviction the next read goes to the store again.
  VerifiedObjectCache().evict("mem-cached-per-scope", objects::IdOf(id));
  ASSERT_TRUE(ix.readObject(objects::IdOf(id)));
  EXPECT_EQ(s->reads.load(), 4u);
}

TEST(IndexHandle, NonLocalReadsAreVerified) {
  auto s = std::make_shared<memoryStore>();
  const std::string id = *objects::ObjectDigest("record", "genuine");
  s->Force(id, "record", "forged");
  PersistentIndex ix = MemoryIndex(s, "mem-non-local", false);
  auto got = ix.readObject(objects::IdOf(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "index object identity differs from requested hash");
  EXPECT_FALSE(VerifiedObjectCache().contains("mem-non-local", objects::IdOf(id)));
  s->Force(id, "record", "genuine");
  EXPECT_TRUE(ix.readObject(objects::IdOf(id)));
  EXPECT_TRUE(VerifiedObjectCache().contains("mem-non-local", objects::IdOf(id)));
}

TEST(IndexHandle, Prefetch) {
  auto s = std::make_shared<memoryStore>();
  const std::string scope = "mem-prefetch";
  PersistentIndex ix = MemoryIndex(s, scope);
  std::vector<objects::ObjectId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(objects::IdOf(testing::TestRecord(ix, "r" + std::to_string(i))));
  std::vector<std::vector<objects::ObjectId>> calls;
  bool corrupt = false;
  bool partial = false;
  ix.readMany = [&](const std::vector<objects::ObjectId>& want) -> Result<IndexObjects> {
    calls.push_back(want);
    IndexObjects out;
    for (const objects::ObjectId& id : want) {
      if (partial && id == want.back()) continue;
      auto o = s->Read(id.Hex());
      if (!o) return Fail(o.error());
      if (corrupt) o->Payload += " ";
      out.emplace(id, *o);
    }
    return out;
  };

  // Without a batch reader, or with an empty scope, nothing happens.
  PersistentIndex noBatch = MemoryIndex(s, scope);
  ASSERT_TRUE(noBatch.prefetch(ids));
  PersistentIndex noScope = ix;
  noScope.store.clear();
  ASSERT_TRUE(noScope.prefetch(ids));
  EXPECT_TRUE(calls.empty());

  // Only one id missing from the cache: no batch call.
  ASSERT_TRUE(ix.readObject(ids[0]));
  ASSERT_TRUE(ix.readObject(ids[1]));
  ASSERT_TRUE(ix.readObject(ids[2]));
  ASSERT_TRUE(ix.prefetch({ids[0], ids[3], ids[3]}));
  EXPECT_TRUE(calls.empty());

  // A damaged batch answer fails and caches nothing.
  for (const objects::ObjectId& id : ids) VerifiedObjectCache().evict(scope, id);
  corrupt = true;
  auto bad = ix.prefetch(ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "index object identity differs from requested hash");
  EXPECT_FALSE(VerifiedObjectCache().contains(scope, ids[0]));

  // Repeated ids go once; an answer that lacks some ids is accepted and those are left for single reads.
  corrupt = false;
  partial = true;
  calls.clear();
  ASSERT_TRUE(ix.prefetch({ids[0], ids[1], ids[0], ids[2]}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<objects::ObjectId>{ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(VerifiedObjectCache().contains(scope, ids[0]));
  EXPECT_TRUE(VerifiedObjectCache().contains(scope, ids[1]));
  EXPECT_FALSE(VerifiedObjectCache().contains(scope, ids[2]));
}

TEST(IndexHandle, ReadCounting) {
  auto s = std::make_shared<memoryStore>();
  PersistentIndex ix = MemoryIndex(s, "mem-counting");
  std::string root;
  std::vector<std::string> records;
  for (int i = 0; i < 40; ++i) {
    records.push_back(testing::TestRecord(ix, "k" + std::to_string(i)));
    root = *SetHex(ix, root, "k" + std::to_string(i), records.back());
  }
  auto counter = RegisterIndexReadCounter("mem-counting");
  ix.countRead(objects::IdOf(records[0]), "", true);
  EXPECT_EQ(counter->records.load(), 0u);  // counting is off
  SetIndexReadCounting(true);
  ASSERT_TRUE(ix.Get(IndexRootOf(root), "k1"));
  ASSERT_TRUE(ix.Get(IndexRootOf(root), "k1"));
  ASSERT_TRUE(RecordOfHex(ix, records[1]));
  SetIndexReadCounting(false);
  UnregisterIndexReadCounter("mem-counting");
  EXPECT_EQ(counter->lookups.load(), 2u);
  EXPECT_EQ(counter->nodes.load(), 4u);  // root and one leaf, twice
  EXPECT_EQ(counter->distinctNodes, 2u);
  EXPECT_EQ(counter->records.load(), 1u);
  EXPECT_EQ(counter->distinctRecords, 1u);
}

TEST(IndexHandle, SharedBetweenThreads) {
  auto s = std::make_shared<memoryStore>();
  PersistentIndex ix = MemoryIndex(s, "mem-threads");
  std::vector<IndexChange> changes;
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "k" + std::to_string(i);
    changes.push_back(IndexChange{k, "", testing::TestRecord(ix, k, "{\"n\":" + std::to_string(i) + "}")});
  }
  const std::string root = *ApplyHex(ix, "", changes);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string mine = root;
      for (int i = t; i < 2000; i += 8) {
        const IndexChange& c = changes[static_cast<size_t>(i)];
        auto got = ix.Get(IndexRootOf(root), c.Key);
        auto record = RecordOfHex(ix, c.ObjectID);
        if (!got || got->ObjectID != c.ObjectID || !record || record->ID != c.Key) ++wrong;
        // Independent updates from the same root never disturb each other.
        auto next = SetHex(ix, mine, c.Key, "");
        if (!next || ix.Get(IndexRootOf(*next), c.Key)->Found) ++wrong;
        mine = *next;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Handles over a real object store ----

class StoreIndexTest : public ::testing::Test {
 protected:
  objects::ObjectStore Store(const std::string& doc) {
    layout::FolderManifest m;
    m.FormatVersion = 1;
    m.FolderID = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
    m.Mode = "controlled";
    layout::StorageLayout l = layout::layoutFromManifest(doc, dir_.Path("home"), m);
    std::filesystem::create_directories(l.ObjectsRoot);
    return objects::NewFolderObjectStore(l);
  }
  void TearDown() override { objects::SetObjectStoreCounting(false); }
  quillomar::testing::TempDir dir_;
};

TEST_F(StoreIndexTest, SymlinkedPathSharesTheScope) {
  objects::ObjectStore store = Store(dir_.Path("doc"));
  std::filesystem::create_directory_symlink(dir_.Path("doc"), dir_.Path("link"));
  objects::ObjectStore viaLink = Store(dir_.Path("link"));
  PersistentIndex a = NewPersistentIndex(Context::Background(), store);
  PersistentIndex b = NewPersistentIndex(Context::Background(), viaLink);
  EXPECT_FALSE(a.store.empty());
  EXPECT_EQ(a.store, b.store);
  EXPECT_EQ(CacheScope(&a), a.store);

  const std::string id = testing::TestRecord(a, "r", R"({"v":1})");
  ASSERT_FALSE(id.empty());
  objects::SetObjectStoreCounting(true);
  ASSERT_TRUE(RecordOfHex(a, id));
  ASSERT_TRUE(RecordOfHex(b, id));
  EXPECT_EQ(objects::ObjectStoreCountsFor(store.root).reads + objects::ObjectStoreCountsFor(viaLink.root).reads, 1u);
}

TEST_F(StoreIndexTest, RepairEvictsFromTheCache) {
  objects::ObjectStore store = Store(dir_.Path("doc"));
  std::filesystem::create_directory_symlink(dir_.Path("doc"), dir_.Path("link"));
  objects::ObjectStore viaLink = Store(dir_.Path("link"));
  PersistentIndex ix = NewPersistentIndex(Context::Background(), viaLink);
  const std::string payload = R"({"version":1,"kind":"test","id":"r","data":{}})";
  auto putId = store.Put(Context::Background(), "record", payload);
  ASSERT_TRUE(putId);
  const std::optional<std::string> id = putId->Hex();
  objects::SetObjectStoreCounting(true);
  ASSERT_TRUE(RecordOfHex(ix, *id));
  EXPECT_EQ(objects::ObjectStoreCountsFor(viaLink.root).reads, 1u);
  ASSERT_TRUE(RecordOfHex(ix, *id));
  EXPECT_EQ(objects::ObjectStoreCountsFor(viaLink.root).reads, 1u);
  // A damaged loose copy is replaced by the next put, which evicts the object under the store's own spelling of
  // the root; the handle, which reaches the store through a link, reads the store again.
  ASSERT_EQ(::truncate(store.path(objects::IdOf(*id)).c_str(), 5), 0);
  ASSERT_TRUE(store.Put(Context::Background(), "record", payload));
  EXPECT_FALSE(VerifiedObjectCache().contains(ix.store, objects::IdOf(*id)));
  ASSERT_TRUE(RecordOfHex(ix, *id));
  EXPECT_EQ(objects::ObjectStoreCountsFor(viaLink.root).reads, 2u);
}

TEST_F(StoreIndexTest, Staging) {
  objects::ObjectStore committed = Store(dir_.Path("doc"));
  objects::ObjectStore staging = Store(dir_.Path("staging"));
  PersistentIndex base = NewPersistentIndex(Context::Background(), committed);
  PersistentIndex staged = base.WithStaging(Context::Background(), staging);
  EXPECT_EQ(staged.store, "");
  EXPECT_FALSE(staged.local);

  const std::string both = testing::TestRecord(base, "both");
  ASSERT_TRUE(staging.Put(Context::Background(), "record", *base.readObject(objects::IdOf(both))->payload));
  const std::string committedOnly = testing::TestRecord(base, "committed");
  const std::string stagedOnly = testing::TestRecord(staged, "staged");
  ASSERT_FALSE(stagedOnly.empty());
  EXPECT_TRUE(*staging.Has(Context::Background(), objects::IdOf(stagedOnly)));
  EXPECT_FALSE(*committed.Has(Context::Background(), objects::IdOf(stagedOnly)));

  objects::SetObjectStoreCounting(true);
  auto r = RecordOfHex(staged, both);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "both");
  EXPECT_EQ(objects::ObjectStoreCountsFor(staging.root).reads, 1u);
  EXPECT_EQ(objects::ObjectStoreCountsFor(committed.root).reads, 0u);

  VerifiedObjectCache().evict(base.store, objects::IdOf(committedOnly));
  r = RecordOfHex(staged, committedOnly);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "committed");
  EXPECT_TRUE(VerifiedObjectCache().contains(base.store, objects::IdOf(committedOnly)));

  ASSERT_TRUE(RecordOfHex(staged, stagedOnly));
  EXPECT_FALSE(VerifiedObjectCache().contains(base.store, objects::IdOf(stagedOnly)));

  // Index changes made through the staging handle write their nodes into the staging store only.
  const std::string committedRoot = *SetHex(base, "", "committed", committedOnly);
  auto stagedRoot = SetHex(staged, committedRoot, "staged", stagedOnly);
  ASSERT_TRUE(stagedRoot) << stagedRoot.error().Message();
  EXPECT_TRUE(*staging.Has(Context::Background(), objects::IdOf(*stagedRoot)));
  EXPECT_FALSE(*committed.Has(Context::Background(), objects::IdOf(*stagedRoot)));
  EXPECT_EQ(staged.Get(IndexRootOf(*stagedRoot), "committed")->ObjectID, committedOnly);

  const std::string neither = std::string(64, 'e');
  auto missing = RecordOfHex(staged, neither);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
}

}  // namespace cache_test
}  // namespace quillomar::stateindex
