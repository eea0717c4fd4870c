#include "core/VersionControlLib/stateindex/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "core/base/base64.h"
#include "core/base/sha256.h"

namespace quillomar::stateindex {
namespace index_test {

using testing::memoryStore;
using testing::MemoryIndex;
using testing::IndexRootOf;
using testing::TestRecord;
using testing::ApplyHex;
using testing::RecordOfHex;
using testing::SetHex;

// The expected content of an index: key -> record id, listed in sort-key order.
std::vector<IndexEntry> SortedEntries(const std::map<std::string, std::string>& content) {
  std::vector<std::pair<std::string, IndexEntry>> keyed;
  for (const auto& [k, id] : content) keyed.push_back({indexKeyRoute(k) + k, IndexEntry{k, id}});
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IndexEntry> out;
  for (auto& [sortKey, e] : keyed) out.push_back(e);
  return out;
}

// Every entry of a root, read page by page.
std::vector<IndexEntry> AllEntries(const PersistentIndex& ix, const std::string& root, size_t limit = 500) {
  std::vector<IndexEntry> out;
  std::string cursor;
  do {
    auto page = ix.Page(IndexRootOf(root), cursor, limit);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) break;
    out.insert(out.end(), page->Entries.begin(), page->Entries.end());
    cursor = page->NextCursor;
  } while (!cursor.empty());
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<memoryStore> store_ = std::make_shared<memoryStore>();
  PersistentIndex ix_ = MemoryIndex(store_);

  // A record per key, stored once.
  std::string RecordFor(const std::string& key, int version = 0) {
    return TestRecord(ix_, key, "{\"v\":" + std::to_string(version) + "}");
  }
  std::string Fill(const std::vector<std::string>& keys, std::map<std::string, std::string>* content = nullptr) {
    std::string root;
    for (const std::string& k : keys) {
      const std::string id = RecordFor(k);
      auto next = SetHex(ix_, root, k, id);
      EXPECT_TRUE(next) << next.error().Message();
      root = *next;
      if (content) (*content)[k] = id;
    }
    return root;
  }
  std::shared_ptr<const indexNode> Node(const std::string& id, const std::string& prefix = "") {
    auto n = ix_.load(objects::IdOf(id), prefix);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : nullptr;
  }
  // The root of a content built at once.
  std::string BuildAtOnce(const std::map<std::string, std::string>& content) {
    std::vector<nodeEntry> entries;
    for (const auto& [k, id] : content) entries.push_back(nodeEntry{k, id, indexKeyRoute(k)});
    std::sort(entries.begin(), entries.end(), entryLess);
    auto root = ix_.build("", std::move(entries));
    EXPECT_TRUE(root) << root.error().Message();
    if (!root) return "?";
    return *root ? (*root)->Hex() : std::string();
  }
};

std::vector<std::string> Keys(int n, const std::string& stem = "key-") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST_F(IndexTest, EmptyIndex) {
  auto got = ix_.Get(IndexRoot(), "a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
  auto page = ix_.Page(IndexRootOf(""), "", 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Entries.empty());
  EXPECT_EQ(page->NextCursor, "");
  auto set = SetHex(ix_, "", "a", "");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "");
  EXPECT_EQ(store_->puts.load(), 0u);
}

TEST_F(IndexTest, GetAndSet) {
  std::map<std::string, std::string> content;
  const std::string root = Fill(Keys(100), &content);
  for (const auto& [k, id] : content) {
    auto got = ix_.Get(IndexRootOf(root), k);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Found);
    EXPECT_EQ(got->ObjectID, id);
  }
  EXPECT_FALSE(ix_.Get(IndexRootOf(root), "absent")->Found);

  // Setting a key to the id it holds returns the root and stores nothing; so does removing an absent key.
  const uint64_t puts = store_->puts.load();
  EXPECT_EQ(*SetHex(ix_, root, "key-7", content["key-7"]), root);
  EXPECT_EQ(*SetHex(ix_, root, "absent", ""), root);
  EXPECT_EQ(store_->puts.load(), puts);

  // Old roots stay valid.
  auto changed = SetHex(ix_, root, "key-7", RecordFor("key-7", 1));
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, root);
  EXPECT_EQ(ix_.Get(IndexRootOf(root), "key-7")->ObjectID, content["key-7"]);
  EXPECT_EQ(ix_.Get(IndexRootOf(*changed), "key-7")->ObjectID, RecordFor("key-7", 1));
}

TEST_F(IndexTest, SplitAndCollapse) {
  const std::vector<std::string> keys = Keys(33);
  std::string root = Fill(std::vector<std::string>(keys.begin(), keys.end() - 1));
  EXPECT_FALSE(Node(root)->inner());
  EXPECT_EQ(Node(root)->entries.size(), 32u);
  const std::string leafRoot = root;

  // The 33rd key splits the leaf into one child per first route digit.
  root = *SetHex(ix_, root, keys.back(), RecordFor(keys.back()));
  auto inner = Node(root);
  ASSERT_TRUE(inner->inner());
  std::set<int> digits;
  for (const std::string& k : keys) digits.insert(hexSlot(indexKeyRoute(k)[0]));
  std::vector<int> slots;
  for (const indexChild& c : inner->children) slots.push_back(c.slot);
  EXPECT_EQ(slots, std::vector<int>(digits.begin(), digits.end()));

  // Back to 32 keys: one leaf, the same one as before.
  root = *SetHex(ix_, root, keys.back(), "");
  EXPECT_EQ(root, leafRoot);
  // Deleting the last key gives the empty root.
  for (const std::string& k : keys) root = *SetHex(ix_, root, k, "");
  EXPECT_EQ(root, "");
}

TEST_F(IndexTest, CollisionBucket) {
  // Ordered keys that differ only in their last 32 digits share one route.
  const std::string routeDigits(64, '7');
  std::string root;
  for (int i = 0; i < 32; ++i) {
    char tail[33];
    snprintf(tail, sizeof tail, "%032x", i);
    const std::string key = "ordered:" + routeDigits + tail;
    root = *SetHex(ix_, root, key, RecordFor(key));
  }
  auto n = Node(root);
  EXPECT_FALSE(n->inner());
  const std::string key = "ordered:" + routeDigits + std::string(32, 'f');
  auto full = SetHex(ix_, root, key, RecordFor(key));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "indexed state hash collision bucket exceeds capacity");
  // Next to a key of another route the 32 keys form a chain of inner nodes down to a full-route leaf.
  root = *SetHex(ix_, root, "plain", RecordFor("plain"));
  auto page = AllEntries(ix_, root);
  EXPECT_EQ(page.size(), 33u);
  EXPECT_TRUE(ix_.Get(IndexRootOf(root), "ordered:" + routeDigits + std::string(29, '0') + "01f")->Found);
}

TEST_F(IndexTest, ShapeDependsOnlyOnContent) {
  std::mt19937 rng(20240611);
  // Plain keys, and ordered keys of one group, whose routes share 32 digits and so build deep paths.
  std::vector<std::string> universe = Keys(300);
  for (int i = 0; i < 120; ++i) universe.push_back(*OrderedIndexKey(std::string(32, '0'), "id-" + std::to_string(i)));
  for (int round = 0; round < 12; ++round) {
    std::map<std::string, std::string> content;
    std::string root;
    const int steps = 50 + static_cast<int>(rng() % 700);
    for (int s = 0; s < steps; ++s) {
      const std::string& k = universe[rng() % universe.size()];
      if (rng() % 3 == 0) {
        content.erase(k);
        root = *SetHex(ix_, root, k, "");
      } else {
        const std::string id = RecordFor(k, static_cast<int>(rng() % 3));
        content[k] = id;
        auto next = SetHex(ix_, root, k, id);
        ASSERT_TRUE(next) << next.error().Message();
        root = *next;
      }
    }
    EXPECT_EQ(root, BuildAtOnce(content)) << "round " << round;
    EXPECT_EQ(AllEntries(ix_, root), SortedEntries(content)) << "round " << round;
  }
}

TEST_F(IndexTest, PageLimitsAndCursors) {
  std::map<std::string, std::string> content;
  const std::string root = Fill(Keys(1100), &content);
  const std::vector<IndexEntry> want = SortedEntries(content);
  EXPECT_EQ(AllEntries(ix_, root, 500), want);
  EXPECT_EQ(AllEntries(ix_, root, 7), want);

  auto one = ix_.Page(IndexRootOf(root), "", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Entries.size(), 1u);
  EXPECT_EQ(one->Entries[0], want[0]);
  for (size_t bad : {size_t{0}, size_t{501}}) {
    auto p = ix_.Page(IndexRootOf(root), "", bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "invalid indexed state page size");
  }
  // A page that reaches the last entry ends the listing.
  auto last = ix_.PageAfterKey(IndexRootOf(root), want[want.size() - 3].Key, 3);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Entries.size(), 2u);
  EXPECT_EQ(last->NextCursor, "");

  const std::string cursor = one->NextCursor;
  ASSERT_FALSE(cursor.empty());
  EXPECT_EQ(cursor.find_first_of("+/="), std::string::npos);
  const std::string other = *SetHex(ix_, root, "extra", RecordFor("extra"));
  auto encode = [](std::string_view json) {
    return Base64Encode(json, Base64Options{Base64Alphabet::kURL, false});
  };
  const std::string after = indexKeyRoute(want[0].Key) + want[0].Key;
  const std::vector<std::string> foreign = {
      "***",
      encode("not json"),
      encode(R"({"root":")" + other + R"(","after":")" + after + R"("})"),
      encode(R"({"root":")" + root + R"(","after":")" + after + R"(","group":")" + std::string(32, 'a') + R"("})"),
      encode(R"({"root":")" + root + R"(","after":")" + after + R"(","more":1})"),
      encode(R"({"root":")" + root + R"(","after":")" + std::string(64, 'a') + R"("})"),
      encode(R"({"root":")" + root + R"(","after":")" + std::string(63, 'a') + R"(zz"})"),
      encode(R"({"root":")" + root + R"(","after":")" + after + R"("} {})"),
      Base64Encode(R"({"root":")" + root + R"(","after":")" + after + R"("})",
                   Base64Options{Base64Alphabet::kURL, true}) + "==",
  };
  for (const std::string& c : foreign) {
    auto p = ix_.Page(IndexRootOf(root), c, 10);
    ASSERT_FALSE(p) << c;
    EXPECT_EQ(p.error().Message(), "invalid or different snapshot cursor") << c;
  }
  auto p = ix_.Page(IndexRootOf(other), cursor, 10);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "invalid or different snapshot cursor");
  // A hand-made cursor of the right root lists what follows its position.
  auto resumed = ix_.Page(IndexRootOf(root), encode(R"({"root":")" + root + R"(","after":")" + after + R"("})"), 2);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->Entries, (std::vector<IndexEntry>{want[1], want[2]}));
}

TEST_F(IndexTest, PageAfterKey) {
  std::map<std::string, std::string> content;
  const std::string root = Fill(Keys(200), &content);
  const std::vector<IndexEntry> want = SortedEntries(content);
  const std::string absent = "not-there";
  const std::string position = indexKeyRoute(absent) + absent;
  std::vector<IndexEntry> after;
  for (const IndexEntry& e : want) {
    if (indexKeyRoute(e.Key) + e.Key > position) after.push_back(e);
  }
  auto page = ix_.PageAfterKey(IndexRootOf(root), absent, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Entries, after);
  auto first = ix_.PageAfterKey(IndexRootOf(root), "", 500);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Entries, want);
  auto bad = ix_.PageAfterKey(IndexRootOf(root), " x", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid index continuation key");
}

TEST_F(IndexTest, PageOrderedGroup) {
  const std::string g1(32, '1');
  std::string g2(32, '1');
  g2[31] = '2';
  std::vector<std::string> keys = Keys(60);
  std::vector<std::string> group1;
  for (int i = 0; i < 45; ++i) {
    group1.push_back(*OrderedIndexKey(g1, "a" + std::to_string(i)));
    keys.push_back(group1.back());
    keys.push_back(*OrderedIndexKey(g2, "a" + std::to_string(i)));
  }
  const std::string root = Fill(keys);
  std::sort(group1.begin(), group1.end());  // one group: route order is key order
  std::vector<std::string> listed;
  std::string cursor;
  do {
    auto page = ix_.PageOrderedGroup(IndexRootOf(root), g1, cursor, 10);
    ASSERT_TRUE(page) << page.error().Message();
    for (const IndexEntry& e : page->Entries) listed.push_back(e.Key);
    cursor = page->NextCursor;
    if (!cursor.empty()) {
      auto wrong = ix_.PageOrderedGroup(IndexRootOf(root), g2, cursor, 10);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().Message(), "invalid or different snapshot cursor");
      auto plain = ix_.Page(IndexRootOf(root), cursor, 10);
      ASSERT_FALSE(plain);
    }
  } while (!cursor.empty());
  EXPECT_EQ(listed, group1);
  for (const std::string& bad : {std::string(31, '1'), std::string(32, 'A')}) {
    auto p = ix_.PageOrderedGroup(IndexRootOf(root), bad, "", 10);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "ordered index requires 32 lowercase hex digits and an identity");
  }
}

TEST_F(IndexTest, PutRecordCanonicalForm) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  IndexedRecord r{7, "kind", "id-1", R"({ "b": 2.50, "a": [1, "<x>"] })", {b, a}};
  auto id = ix_.PutRecord(r);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(r.Objects, (std::vector<std::string>{b, a}));  // the caller's list is not changed
  auto stored = store_->Read(id->Hex());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Kind, "record");
  EXPECT_EQ(stored->Payload, R"({"version":1,"kind":"kind","id":"id-1","data":{"a":[1,"\u003cx\u003e"],"b":2.50},)"
                             R"("objects":[")" + a + R"(",")" + b + R"("]})");
  // The same content gives the same id, whatever the spelling of the data.
  r.Data = R"({"a":[1,"<x>"],"b":2.50})";
  r.Objects = {a, b};
  EXPECT_EQ(*ix_.PutRecord(r), *id);

  auto back = ix_.Record(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Data, R"({"a":[1,"\u003cx\u003e"],"b":2.50})");

  struct Case {
    std::string name;
    IndexedRecord record;
    std::string message;
  };
  const Case cases[] = {
      {"null data", {1, "k", "i", "null", {}}, "invalid committed record"},
      {"spaced null", {1, "k", "i", " null ", {}}, "invalid committed record"},
      {"trailing data", {1, "k", "i", "{} 1", {}}, "unexpected trailing record data"},
      {"repeated object", {1, "k", "i", "{}", {a, a}}, "invalid record object edge"},
      {"bad object", {1, "k", "i", "{}", {"xyz"}}, "invalid record object edge"},
      {"bad kind", {1, "", "i", "{}", {}}, "invalid committed record"},
      {"bad id", {1, "k", "i ", "{}", {}}, "invalid committed record"},
  };
  for (const Case& c : cases) {
    auto got = ix_.PutRecord(c.record);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  auto empty = ix_.PutRecord(IndexedRecord{1, "k", "i", "", {}});
  EXPECT_FALSE(empty);

  PersistentIndex readOnly = ix_;
  readOnly.put = nullptr;
  auto ro = readOnly.PutRecord(r);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().Message(), "index is read-only");
}

TEST_F(IndexTest, RecordsArePrivateCopies) {
  PersistentIndex cached = MemoryIndex(store_, "mem-private-copies");
  const std::string id = TestRecord(cached, "r", R"({"v":1})");
  auto first = RecordOfHex(cached, id);
  ASSERT_TRUE(first);
  first->Data = "changed";
  first->Objects.push_back("x");
  auto second = RecordOfHex(cached, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data, R"({"v":1})");
  EXPECT_TRUE(second->Objects.empty());
}

TEST_F(IndexTest, ReadAndWriteErrors) {
  const std::string root = Fill(Keys(40));
  const std::string record = RecordFor("r");
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Context bg = Context::Background();
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string message;
  };
  auto status = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  const Case cases[] = {
      {"Get with an invalid key", [&] { return status(ix_.Get(IndexRootOf(root), "")); }, "invalid indexed state key"},
      {"Set with an invalid key", [&] { return status(SetHex(ix_, root, "a\n", record)); },
       "invalid indexed state entry"},
      {"Set with an invalid id", [&] { return status(SetHex(ix_, root, "a", "xyz")); }, "invalid indexed state entry"},
      {"Set to a node", [&] { return status(SetHex(ix_, root, "a", root)); }, "expected committed record"},
      {"Record of a node", [&] { return status(RecordOfHex(ix_, root)); }, "expected committed record"},
      {"Get below a record", [&] { return status(ix_.Get(IndexRootOf(record), "a")); }, "expected index object"},
      // Roots enter as text and are read under the object store's rules.
      {"A root that is no id", [&] { return status(ix_.rootToRead("xyz")); }, "invalid object hash"},
      {"An upper-case root", [&] { return status(ix_.rootToRead(upper)); }, "object hash mismatch: " + upper},
      {"Set at a root that is no id", [&] { return status(SetHex(ix_, "xyz", "a", record)); }, "invalid object hash"},
      {"Apply at a root that is no id",
       [&] { return status(ApplyHex(ix_, "xyz", {IndexChange{"a", "", record}})); }, "invalid object hash"},
  };
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
  }
  auto missing = SetHex(ix_, root, "a", std::string(64, 'e'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(IndexTest, UpperCaseIdsOfCachedObjects) {
  // The cache keys on the id's value: an upper-case spelling of a root or record it holds names that object, while
  // a handle without a cache scope reads by the store's rules (ReadAndWriteErrors).
  PersistentIndex cached = MemoryIndex(store_, "mem-upper-case-ids");
  const std::string record = testing::TestRecord(cached, "r");
  auto root = SetHex(cached, "", "a", record);
  ASSERT_TRUE(root);
  // Writes do not fill the cache; reading the root once does (Set has read the record already).
  ASSERT_TRUE(cached.Get(IndexRootOf(*root), "a"));
  std::string upperRoot = *root, upperRecord = record;
  for (std::string* text : {&upperRoot, &upperRecord}) {
    for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto upperID = cached.rootToRead(upperRoot);
  ASSERT_TRUE(upperID) << upperID.error().Message();
  auto got = cached.Get(*upperID, "a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ObjectID, record);
  auto r = RecordOfHex(cached, upperRecord);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ID, "r");
}

TEST_F(IndexTest, TypedRootsAndRecordIds) {
  // The typed operations and their text forms build the same tries and read the same entries: a root is the same
  // object whichever form wrote it.
  std::map<std::string, std::string> content;
  const std::string textRoot = Fill(Keys(60), &content);
  IndexRoot root;
  for (const auto& [k, id] : content) {
    auto next = ix_.Set(root, k, objects::IdOf(id));
    ASSERT_TRUE(next) << next.error().Message();
    root = *next;
  }
  ASSERT_TRUE(root);
  EXPECT_EQ(IndexRootHex(root), textRoot);
  EXPECT_EQ(IndexRootHex(IndexRoot()), "");

  // Reads: the empty index finds nothing; an entry's id is the text stored in its node.
  auto none = ix_.Get(IndexRoot(), "key-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
  auto got = ix_.Get(root, "key-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ObjectID, content["key-1"]);
  auto record = ix_.Record(objects::IdOf(content["key-1"]));
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->ID, "key-1");
  auto put = ix_.PutRecord(*record);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->Hex(), content["key-1"]);

  // Pages: the root the text forms built pages as the typed one does, with the same cursors, each taken back by
  // the other's page.
  auto typedPage = ix_.Page(root, "", 7);
  auto textPage = ix_.Page(IndexRootOf(textRoot), "", 7);
  ASSERT_TRUE(typedPage && textPage);
  EXPECT_EQ(typedPage->Entries, textPage->Entries);
  EXPECT_EQ(typedPage->NextCursor, textPage->NextCursor);
  auto second = ix_.Page(root, textPage->NextCursor, 7);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Entries, (*ix_.Page(IndexRootOf(textRoot), typedPage->NextCursor, 7)).Entries);
  auto after = ix_.PageAfterKey(root, "key-3", 5);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Entries, (*ix_.PageAfterKey(IndexRootOf(textRoot), "key-3", 5)).Entries);

  // Batches, removal, differences and merges.
  const std::string changed = RecordFor("key-2", 1);
  const std::vector<IndexChange> changes = {IndexChange{"key-2", content["key-2"], changed},
                                            IndexChange{"key-5", content["key-5"], ""}};
  auto applied = ix_.Apply(root, changes);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(IndexRootHex(*applied), *ApplyHex(ix_, textRoot, changes));
  auto unchanged = ix_.Apply(root, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, root);
  auto removed = ix_.Set(root, "key-5", std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_EQ(IndexRootHex(*removed), *SetHex(ix_, textRoot, "key-5", ""));
  std::vector<std::string> seen;
  const IndexChangeVisitor collect = [&](std::string_view key, std::string_view, std::string_view) -> Status {
    seen.emplace_back(key);
    return Ok();
  };
  ASSERT_TRUE(ix_.VisitChanges(Context::Background(), root, *applied, collect));
  std::sort(seen.begin(), seen.end());  // visited in route order
  EXPECT_EQ(seen, (std::vector<std::string>{"key-2", "key-5"}));
  seen.clear();
  ASSERT_TRUE(ix_.VisitChanges(Context::Background(), *applied, *applied, collect));
  EXPECT_TRUE(seen.empty());
  const Context bg = Context::Background();
  auto merged = ix_.Merge(&bg, root, *applied, *removed, nullptr);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(IndexRootHex(*merged), IndexRootHex(*ix_.Merge(&bg, IndexRootOf(textRoot), *applied, *removed, nullptr)));
  auto noContext = ix_.Merge(nullptr, root, root, root, nullptr);
  ASSERT_FALSE(noContext);
  EXPECT_EQ(noContext.error().Message(), "index merge context is required");
}

TEST_F(IndexTest, TypedOperationErrors) {
  const std::string root = Fill(Keys(40));
  const IndexRoot rootID = objects::IdOf(root);
  const objects::ObjectId record = objects::IdOf(RecordFor("r"));
  const objects::ObjectId absent = objects::IdOf(std::string(64, 'e'));
  const Context bg = Context::Background();
  auto status = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string message;
  };
  const Case cases[] = {
      {"Get with an invalid key", [&] { return status(ix_.Get(rootID, "")); }, "invalid indexed state key"},
      {"Set with an invalid key", [&] { return status(ix_.Set(rootID, "a\n", record)); }, "invalid indexed state entry"},
      {"Set to a node", [&] { return status(ix_.Set(rootID, "a", *rootID)); }, "expected committed record"},
      {"Record of a node", [&] { return status(ix_.Record(*rootID)); }, "expected committed record"},
      {"Get below a record", [&] { return status(ix_.Get(IndexRoot(record), "a")); }, "expected index object"},
      {"Apply with an unexpected record",
       [&] { return status(ix_.Apply(rootID, {IndexChange{"key-1", "", record.Hex()}})); },
       "record changed before save: key-1"},
      {"Merge over a record", [&] { return status(ix_.Merge(&bg, IndexRoot(record), rootID, rootID, nullptr)); },
       "expected index object"},
      {"Page with a bad limit", [&] { return status(ix_.Page(rootID, "", 0)); }, "invalid indexed state page size"},
  };
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
  }
  // A missing record or root is reported as missing, as a read of the store would.
  for (auto result : {status(ix_.Set(rootID, "a", absent)), status(ix_.Record(absent)),
                      status(ix_.Get(IndexRoot(absent), "a"))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(IsNotFound(result.error())) << result.error().Message();
  }
}

TEST_F(IndexTest, ChildPrefixMustMatchItsPlace) {
  // A leaf of keys under "1" placed in slot 0 of a root.
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (indexKeyRoute("k" + std::to_string(i))[0] == '1') key = "k" + std::to_string(i);
  }
  std::string zeroKey;
  for (int i = 0; zeroKey.empty(); ++i) {
    if (indexKeyRoute("z" + std::to_string(i))[0] == '0') zeroKey = "z" + std::to_string(i);
  }
  indexNode leaf;
  leaf.prefix = "1";
  leaf.entries.push_back(nodeEntry{key, RecordFor(key), indexKeyRoute(key)});
  const objects::ObjectId leafID = **ix_.write(leaf);
  indexNode inner;
  inner.prefix = "";
  inner.children.push_back(indexChild{0, leafID});
  const std::string root = (*ix_.write(inner))->Hex();
  auto got = ix_.Get(IndexRootOf(root), zeroKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "index path does not match child prefix");
}

}  // namespace index_test
}  // namespace quillomar::stateindex
