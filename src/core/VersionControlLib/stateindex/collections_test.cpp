#include "core/VersionControlLib/stateindex/collections.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

namespace quillomar::stateindex {
namespace collections_test {

using testing::memoryStore;
using testing::IndexRootOf;
using testing::MemoryIndex;
using testing::TestRecord;
using testing::ApplyHex;
using testing::RecordOfHex;
using testing::SetHex;

class CollectionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<memoryStore> store_ = std::make_shared<memoryStore>();
  PersistentIndex ix_ = MemoryIndex(store_);

  std::string RecordFor(const std::string& key, int version = 0) {
    return TestRecord(ix_, key, "{\"v\":" + std::to_string(version) + "}");
  }
  // Applies record changes to a state root as a caller does: Prepare, then Apply of the top-level changes.
  std::string Commit(const std::string& root, const std::vector<CollectionChange>& changes) {
    RecordCollections rc(ix_, root);
    auto top = rc.Prepare(changes);
    EXPECT_TRUE(top) << top.error().Message();
    if (!top) return "?";
    auto next = ApplyHex(ix_, root, *top);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : "?";
  }
  // A state with `n` records "r<i>" in each named collection.
  std::string State(const std::vector<std::string>& collections, int n) {
    std::vector<CollectionChange> changes;
    for (const std::string& c : collections) {
      for (int i = 0; i < n; ++i) {
        const std::string k = "r" + std::to_string(i);
        changes.push_back(CollectionChange{c, k, "", RecordFor(k)});
      }
    }
    return Commit("", changes);
  }
  // The roots here are the hex the text-form operations give; a merge takes them as index roots.
  static IndexRoot RootOf(const std::string& text) {
    if (text.empty()) return IndexRoot();
    return objects::ParseObjectId(text);
  }
  std::string Descriptor(const std::string& root, const std::string& name) {
    auto got = ix_.Get(IndexRootOf(root), name);
    EXPECT_TRUE(got);
    return got && got->Found ? got->ObjectID : "";
  }
};

TEST_F(CollectionsTest, EmptyStateAndFirstInsert) {
  RecordCollections empty(ix_, "");
  auto got = empty.Get("notes", "a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
  auto page = empty.Page("notes", "", 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Entries.empty());

  const std::string a = RecordFor("a");
  auto top = empty.Prepare({CollectionChange{"notes", "a", "", a}});
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Key, "notes");
  EXPECT_EQ((*top)[0].ExpectedObjectID, "");
  ASSERT_FALSE((*top)[0].ObjectID.empty());
  // The descriptor: kind "collection", id = the name, data {"root": ...}, objects = [root].
  auto descriptor = RecordOfHex(ix_, (*top)[0].ObjectID);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->Kind, "collection");
  EXPECT_EQ(descriptor->ID, "notes");
  ASSERT_EQ(descriptor->Objects.size(), 1u);
  EXPECT_EQ(descriptor->Data, R"({"root":")" + descriptor->Objects[0] + R"("})");
  // Prepare did not move the value's root.
  EXPECT_FALSE(empty.Get("notes", "a")->Found);

  const std::string root = *ApplyHex(ix_, "", *top);
  RecordCollections state(ix_, root);
  auto found = state.Get("notes", "a");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->ObjectID, a);
  EXPECT_EQ(found->Record.ID, "a");
}

TEST_F(CollectionsTest, PrepareEmitsOnlyRealChangesInCollectionOrder) {
  const std::string root = State({"b", "a", "\xC3\xA9", "Z"}, 3);
  RecordCollections state(ix_, root);
  const std::string r0 = state.Get("a", "r0")->ObjectID;
  auto top = state.Prepare({
      CollectionChange{"\xC3\xA9", "new", "", RecordFor("new")},
      CollectionChange{"b", "r1", state.Get("b", "r1")->ObjectID, ""},
      CollectionChange{"a", "r0", r0, r0},  // leaves "a" as it is
      CollectionChange{"Z", "r2", state.Get("Z", "r2")->ObjectID, RecordFor("r2", 5)},
      CollectionChange{"a", "r9", "", ""},  // deleting an absent key changes nothing
  });
  ASSERT_TRUE(top) << top.error().Message();
  std::vector<std::string> names;
  for (const IndexChange& c : *top) names.push_back(c.Key);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "b", "\xC3\xA9"}));
  for (const IndexChange& c : *top) EXPECT_EQ(c.ExpectedObjectID, Descriptor(root, c.Key));

  // The same key in two collections is fine; twice in one collection is not.
  EXPECT_TRUE(state.Prepare({CollectionChange{"a", "x", "", RecordFor("x")},
                             CollectionChange{"b", "x", "", RecordFor("x")}}));
  struct Case {
    std::string name;
    std::vector<CollectionChange> changes;
    std::string message;
  };
  const Case cases[] = {
      {"repeated pair", {{"a", "x", "", RecordFor("x")}, {"a", "x", "", RecordFor("x")}},
       "invalid or repeated collection change"},
      {"invalid collection", {{"", "x", "", RecordFor("x")}}, "invalid or repeated collection change"},
      {"invalid key", {{"a", "x\n", "", ""}}, "invalid or repeated collection change"},
      {"identity differs", {{"a", "x", "", RecordFor("y")}}, "record identity differs from collection key"},
      {"stale expectation", {{"a", "r0", "", RecordFor("r0", 1)}}, "record changed before save: r0"},
  };
  for (const Case& c : cases) {
    auto got = state.Prepare(c.changes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST_F(CollectionsTest, DeletingTheLastRecordRemovesTheCollection) {
  const std::string root = State({"a", "b"}, 1);
  RecordCollections state(ix_, root);
  auto top = state.Prepare({CollectionChange{"a", "r0", state.Get("a", "r0")->ObjectID, ""}});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].ObjectID, "");
  const std::string next = *ApplyHex(ix_, root, *top);
  EXPECT_EQ(Descriptor(next, "a"), "");
  EXPECT_NE(Descriptor(next, "b"), "");
}

TEST_F(CollectionsTest, StaleTopLevelChangeFailsAtApply) {
  const std::string root = State({"a"}, 2);
  RecordCollections state(ix_, root);
  auto top = state.Prepare({CollectionChange{"a", "x", "", RecordFor("x")}});
  ASSERT_TRUE(top);
  // Another writer changed the collection meanwhile.
  const std::string moved = Commit(root, {CollectionChange{"a", "y", "", RecordFor("y")}});
  auto applied = ApplyHex(ix_, moved, *top);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "record changed before save: a");
}

TEST_F(CollectionsTest, GetCachesHitsAndMisses) {
  const std::string root = State({"a"}, 5);
  RecordCollections state(ix_, root);
  ASSERT_TRUE(state.Get("a", "r1"));
  ASSERT_TRUE(state.Get("a", "absent"));
  const uint64_t reads = store_->reads.load();
  auto hit = state.Get("a", "r1");
  auto miss = state.Get("a", "absent");
  EXPECT_EQ(store_->reads.load(), reads);
  EXPECT_TRUE(hit->Found);
  EXPECT_FALSE(miss->Found);
  // The cached record is handed out as a copy.
  hit->Record.Data = "changed";
  EXPECT_EQ(state.Get("a", "r1")->Record.Data, R"({"v":0})");
}

TEST_F(CollectionsTest, CachesStopAt4096Entries) {
  const std::string root = State({"a"}, 3);
  RecordCollections state(ix_, root);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(state.Get("a", "miss-" + std::to_string(i)));
  uint64_t reads = store_->reads.load();
  ASSERT_TRUE(state.Get("a", "miss-0"));
  EXPECT_EQ(store_->reads.load(), reads);  // cached before the map was full
  auto late = state.Get("a", "r1");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Found);
  reads = store_->reads.load();
  ASSERT_TRUE(state.Get("a", "r1"));
  EXPECT_GT(store_->reads.load(), reads);  // not cached any more

  // Pages record at most 4096 listed entries.
  std::vector<CollectionChange> many;
  for (int i = 0; i < 4200; ++i) many.push_back(CollectionChange{"big", "k" + std::to_string(i), "", RecordFor("k" + std::to_string(i))});
  RecordCollections big(ix_, Commit("", many));
  std::vector<IndexEntry> listed;
  std::string cursor;
  do {
    auto page = big.Page("big", cursor, 500);
    ASSERT_TRUE(page);
    listed.insert(listed.end(), page->Entries.begin(), page->Entries.end());
    cursor = page->NextCursor;
  } while (!cursor.empty());
  ASSERT_EQ(listed.size(), 4200u);
  reads = store_->reads.load();
  ASSERT_TRUE(big.GetEntry("big", listed[4095].Key, listed[4095].ObjectID));
  const uint64_t listedRead = store_->reads.load() - reads;
  reads = store_->reads.load();
  ASSERT_TRUE(big.GetEntry("big", listed[4096].Key, listed[4096].ObjectID));
  EXPECT_EQ(listedRead, 1u);                       // the record alone
  EXPECT_GT(store_->reads.load() - reads, 1u);     // an index walk as well
}

TEST_F(CollectionsTest, GetEntry) {
  const std::string root = State({"a"}, 40);
  RecordCollections state(ix_, root);
  auto page = state.Page("a", "", 10);
  ASSERT_TRUE(page);
  const IndexEntry e = page->Entries[3];
  const uint64_t reads = store_->reads.load();
  auto got = state.GetEntry("a", e.Key, e.ObjectID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, e.Key);
  EXPECT_EQ(store_->reads.load() - reads, 1u);  // no index lookup

  const std::string other = RecordFor(e.Key, 9);
  for (const std::string& id : {other, std::string()}) {
    auto wrong = state.GetEntry("a", e.Key, id);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), "entry is not in record collection a");
  }
  auto absent = state.GetEntry("a", "nope", other);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "entry is not in record collection a");
  // An entry that no page listed is confirmed through the index.
  const IndexEntry unlisted = state.Page("a", page->NextCursor, 10)->Entries[0];
  RecordCollections fresh(ix_, root);
  auto confirmed = fresh.GetEntry("a", unlisted.Key, unlisted.ObjectID);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->ID, unlisted.Key);
}

TEST_F(CollectionsTest, RecordIdentityMustMatchItsKey) {
  // A collection whose index holds a record under a key that is not its identity.
  const std::string wrong = RecordFor("someone-else");
  const std::string collectionRoot = *SetHex(ix_, "", "k", wrong);
  IndexedRecord d{1, "collection", "a", R"({"root":")" + collectionRoot + R"("})", {collectionRoot}};
  const std::string root = *SetHex(ix_, "", "a", ix_.PutRecord(d)->Hex());
  RecordCollections state(ix_, root);
  auto got = state.Get("a", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "record identity does not match its index key");
}

TEST_F(CollectionsTest, UpperCaseDescriptorRootIsReadByTheStoreRules) {
  // A descriptor's root is read from its JSON data once, by the rules every root given as text follows: without a
  // cache that holds the object, an upper-case spelling is a read of a name no object is stored under.
  const std::string collectionRoot = *SetHex(ix_, "", "k", RecordFor("k"));
  std::string upper = collectionRoot;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  IndexedRecord d{1, "collection", "a", R"({"root":")" + upper + R"("})", {upper}};
  const std::string root = *SetHex(ix_, "", "a", ix_.PutRecord(d)->Hex());
  RecordCollections state(ix_, root);
  for (auto result : {Status(state.Get("a", "k") ? Ok() : Fail(state.Get("a", "k").error())),
                      Status(state.Page("a", "", 5) ? Ok() : Fail(state.Page("a", "", 5).error()))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "object hash mismatch: " + upper);
  }
}

TEST_F(CollectionsTest, InvalidDescriptors) {
  const std::string collectionRoot = *SetHex(ix_, "", "k", RecordFor("k"));
  const std::string other = std::string(64, 'a');
  struct Case {
    std::string name;
    IndexedRecord descriptor;
  };
  const Case cases[] = {
      {"two objects", {1, "collection", "a", R"({"root":")" + collectionRoot + R"("})", {collectionRoot < other ? collectionRoot : other, collectionRoot < other ? other : collectionRoot}}},
      {"63-digit root", {1, "collection", "a", R"({"root":")" + collectionRoot.substr(1) + R"("})", {collectionRoot}}},
      {"other kind", {1, "record", "a", R"({"root":")" + collectionRoot + R"("})", {collectionRoot}}},
      {"other id", {1, "collection", "b", R"({"root":")" + collectionRoot + R"("})", {collectionRoot}}},
      {"extra member", {1, "collection", "a", R"({"root":")" + collectionRoot + R"(","x":1})", {collectionRoot}}},
      {"object differs", {1, "collection", "a", R"({"root":")" + collectionRoot + R"("})", {other}}},
      {"not an object", {1, "collection", "a", R"(["x"])", {collectionRoot}}},
  };
  for (const Case& c : cases) {
    auto id = ix_.PutRecord(c.descriptor);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    const std::string root = *SetHex(ix_, "", "a", id->Hex());
    RecordCollections state(ix_, root);
    for (auto result : {Status(state.Get("a", "k") ? Ok() : Fail(state.Get("a", "k").error())),
                        Status(state.Page("a", "", 5) ? Ok() : Fail(state.Page("a", "", 5).error()))}) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Message(), "invalid record collection descriptor") << c.name;
    }
  }
}

TEST_F(CollectionsTest, RootTextThatIsNoIdFailsEveryReadAfterItsArgumentChecks) {
  const Context ctx = Context::Background();
  RecordCollections bad(ix_, "nope");
  struct Case {
    const char* name;
    Status got;
    const char* want;
  };
  auto status = [](const auto& r) -> Status { return r ? Ok() : Fail(r.error()); };
  const Case cases[] = {
      {"get", status(bad.Get("notes", "a")), "invalid object hash"},
      {"get with a bad collection name", status(bad.Get("", "a")), "invalid indexed state key"},
      {"page", status(bad.Page("notes", "", 10)), "invalid object hash"},
      {"prepare", status(bad.Prepare({{"notes", "a", "", RecordFor("a")}})), "invalid object hash"},
      {"merge", status(bad.Merge(&ctx, IndexRoot(), IndexRoot(), nullptr)), "invalid object hash"},
      {"merge without a context", status(bad.Merge(nullptr, IndexRoot(), IndexRoot(), nullptr)),
       "index merge context is required"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
}

TEST_F(CollectionsTest, VisitChanges) {
  const std::string before = State({"a", "b"}, 20);
  RecordCollections old(ix_, before);
  const std::string r3 = old.Get("a", "r3")->ObjectID;
  const std::string r4 = old.Get("a", "r4")->ObjectID;
  const std::string changed = RecordFor("r3", 7);
  const std::string added = RecordFor("new");
  const std::string after = Commit(before, {{"a", "r3", r3, changed}, {"a", "r4", r4, ""}, {"a", "new", "", added},
                                            {"b", "r1", old.Get("b", "r1")->ObjectID, ""}});
  RecordCollections now(ix_, after);
  std::map<std::string, std::pair<std::string, std::string>> seen;
  auto record = [&](std::string_view k, std::string_view there, std::string_view here) {
    seen[std::string(k)] = {std::string(there), std::string(here)};
    return Ok();
  };
  ASSERT_TRUE(now.VisitChanges(Context::Background(), before, "a", record));
  EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, std::string>>{
                      {"new", {"", added}}, {"r3", {r3, changed}}, {"r4", {r4, ""}}}));
  seen.clear();
  ASSERT_TRUE(now.VisitChanges(Context::Background(), before, "missing", record));
  ASSERT_TRUE(now.VisitChanges(Context::Background(), after, "a", record));
  EXPECT_TRUE(seen.empty());
}

TEST_F(CollectionsTest, Merge) {
  const Context ctx = Context::Background();
  const std::string base = State({"a", "b", "c"}, 3);
  RecordCollections b(ix_, base);
  auto id = [&](const std::string& c, const std::string& k) { return b.Get(c, k)->ObjectID; };
  // Disjoint record changes in one collection merge without a resolver; "c" is changed on the left only.
  const std::string left = Commit(base, {{"a", "r0", id("a", "r0"), RecordFor("r0", 1)},
                                         {"b", "r1", id("b", "r1"), RecordFor("r1", 1)},
                                         {"c", "new", "", RecordFor("new")}});
  const std::string right = Commit(base, {{"a", "r2", id("a", "r2"), ""},
                                          {"b", "r1", id("b", "r1"), RecordFor("r1", 2)}});
  auto unresolved = b.Merge(&ctx, RootOf(left), RootOf(right), nullptr);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(), "conflicting collection record: b / r1");
  const CollectionConflict* cc = As<CollectionConflict>(unresolved.error());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->Collection, "b");
  const IndexConflict* ic = As<IndexConflict>(unresolved.error());
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->Key, "r1");
  EXPECT_EQ(ic->Base, id("b", "r1"));
  EXPECT_EQ(ic->Left, RecordFor("r1", 1));
  EXPECT_EQ(ic->Right, RecordFor("r1", 2));

  std::vector<std::string> asked;
  auto merged = b.Merge(&ctx, RootOf(left), RootOf(right),
                        [&](std::string_view c, std::string_view k, std::string_view, std::string_view,
                            std::string_view r) -> Result<std::string> {
                          asked.push_back(std::string(c) + "/" + std::string(k));
                          return std::string(r);
                        });
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"b/r1"});
  const std::string want = Commit(base, {{"a", "r0", id("a", "r0"), RecordFor("r0", 1)},
                                         {"a", "r2", id("a", "r2"), ""},
                                         {"b", "r1", id("b", "r1"), RecordFor("r1", 2)},
                                         {"c", "new", "", RecordFor("new")}});
  EXPECT_EQ(IndexRootHex(*merged), want);

  auto wrongIdentity = b.Merge(&ctx, RootOf(left), RootOf(right),
                               [&](auto, auto, auto, auto, auto) -> Result<std::string> { return RecordFor("other"); });
  ASSERT_FALSE(wrongIdentity);
  EXPECT_EQ(wrongIdentity.error().Message(), "resolved record identity differs from collection key");

  auto missingContext = b.Merge(nullptr, RootOf(left), RootOf(right), nullptr);
  ASSERT_FALSE(missingContext);
  EXPECT_EQ(missingContext.error().Message(), "index merge context is required");
}

TEST_F(CollectionsTest, MergeDeletingTheLastRecordDropsTheCollection) {
  const Context ctx = Context::Background();
  const std::string base = State({"solo", "other"}, 1);
  RecordCollections b(ix_, base);
  const std::string r0 = b.Get("solo", "r0")->ObjectID;
  const std::string left = Commit(base, {{"solo", "r0", r0, RecordFor("r0", 1)}});
  const std::string right = Commit(base, {{"solo", "r0", r0, RecordFor("r0", 2)}});
  auto merged = b.Merge(&ctx, RootOf(left), RootOf(right), [](auto, auto, auto, auto, auto) -> Result<std::string> {
    return std::string();
  });
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(Descriptor(IndexRootHex(*merged), "solo"), "");
  EXPECT_EQ(Descriptor(IndexRootHex(*merged), "other"), Descriptor(base, "other"));

  // A conflicting top-level key that is not a collection descriptor fails the merge.
  const std::string plainBase = *SetHex(ix_, "", "x", RecordFor("x"));
  const std::string plainLeft = *SetHex(ix_, plainBase, "x", RecordFor("x", 1));
  const std::string plainRight = *SetHex(ix_, plainBase, "x", RecordFor("x", 2));
  RecordCollections plain(ix_, plainBase);
  auto bad = plain.Merge(&ctx, RootOf(plainLeft), RootOf(plainRight), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid record collection descriptor");
}

}  // namespace collections_test
}  // namespace quillomar::stateindex
