#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/stateindex/cache.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"

namespace quillomar::stateindex {
namespace changes_test {

using testing::memoryStore;
using testing::MemoryIndex;
using testing::IndexRootOf;
using testing::TestRecord;
using testing::ApplyHex;

using Content = std::map<std::string, std::string>;

class ChangesTest : public ::testing::Test {
 protected:
  std::shared_ptr<memoryStore> store_ = std::make_shared<memoryStore>();
  PersistentIndex ix_ = MemoryIndex(store_);

  std::string RecordFor(const std::string& key, int version = 0) {
    return TestRecord(ix_, key, "{\"v\":" + std::to_string(version) + "}");
  }
  // The root of a content, built by one Apply from the empty index.
  // A merge of roots held as hex, giving the merged root's hex.
  static Result<std::string> MergeHex(const PersistentIndex& ix, const Context* ctx, const std::string& base,
                                      const std::string& left, const std::string& right,
                                      const IndexConflictResolver& resolver) {
    auto merged = ix.Merge(ctx, IndexRootOf(base), IndexRootOf(left), IndexRootOf(right), resolver);
    if (!merged) return Fail(merged.error());
    return IndexRootHex(*merged);
  }
  std::string RootOf(const Content& content) {
    std::vector<IndexChange> changes;
    for (const auto& [k, id] : content) changes.push_back(IndexChange{k, "", id});
    auto root = ApplyHex(ix_, "", changes);
    EXPECT_TRUE(root) << root.error().Message();
    return root ? *root : std::string("?");
  }
  Content ContentOf(const std::string& root) {
    Content out;
    std::string cursor;
    do {
      auto page = ix_.Page(IndexRootOf(root), cursor, 500);
      EXPECT_TRUE(page);
      if (!page) break;
      for (const IndexEntry& e : page->Entries) out[e.Key] = e.ObjectID;
      cursor = page->NextCursor;
    } while (!cursor.empty());
    return out;
  }
  Content Make(int n, const std::string& stem = "key-", int version = 0) {
    Content c;
    for (int i = 0; i < n; ++i) c[stem + std::to_string(i)] = RecordFor(stem + std::to_string(i), version);
    return c;
  }
};

// ---- Apply ----

TEST_F(ChangesTest, ApplyWritesNothingWhenNothingChanges) {
  const Content content = Make(100);
  const std::string root = RootOf(content);
  EXPECT_EQ(*ApplyHex(ix_, root, {}), root);
  std::vector<IndexChange> same;
  for (const auto& [k, id] : content) same.push_back(IndexChange{k, id, id});
  same.push_back(IndexChange{"absent", "", ""});
  const uint64_t puts = store_->puts.load();
  EXPECT_EQ(*ApplyHex(ix_, root, same), root);
  EXPECT_EQ(store_->puts.load(), puts);
}

TEST_F(ChangesTest, ApplyChecksEveryChangeFirst) {
  const Content content = Make(50);
  const std::string root = RootOf(content);
  const std::string fresh = RecordFor("new-key");
  const std::string other = RecordFor("key-1", 1);
  struct Case {
    std::string name;
    std::vector<IndexChange> changes;
    std::string message;
  };
  const Case cases[] = {
      {"expects absent, key present", {{"key-1", "", other}}, "record changed before save: key-1"},
      {"expects an id, key absent", {{"new-key", other, fresh}}, "record changed before save: new-key"},
      {"expects another id", {{"key-2", other, fresh}}, "record changed before save: key-2"},
      {"stale change after a good one", {{"new-key", "", fresh}, {"key-3", "", ""}}, "record changed before save: key-3"},
      {"repeated key", {{"new-key", "", fresh}, {"new-key", "", fresh}}, "invalid or repeated indexed state change"},
      {"invalid key", {{" key", "", fresh}}, "invalid or repeated indexed state change"},
      {"invalid expected id", {{"key-1", "abc", fresh}}, "invalid expected record"},
      {"new id is a node", {{"new-key", "", root}}, "expected committed record"},
  };
  for (const Case& c : cases) {
    const uint64_t puts = store_->puts.load();
    auto got = ApplyHex(ix_, root, c.changes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    EXPECT_EQ(store_->puts.load(), puts) << c.name;
  }
}

TEST_F(ChangesTest, FortyKeysSplitAndShrinkBack) {
  Content content = Make(40);
  const std::string root = RootOf(content);
  auto node = ix_.load(objects::IdOf(root), "");
  ASSERT_TRUE(node);
  ASSERT_TRUE((*node)->inner());
  size_t total = 0;
  for (const indexChild& c : (*node)->children) {
    auto child = ix_.load(c.objectID, std::string(1, hexDigits[static_cast<size_t>(c.slot)]));
    ASSERT_TRUE(child);
    ASSERT_FALSE((*child)->inner());
    for (const nodeEntry& e : (*child)->entries) EXPECT_EQ(hexSlot(e.route[0]), c.slot);
    total += (*child)->entries.size();
  }
  EXPECT_EQ(total, 40u);

  std::vector<IndexChange> deletes;
  for (int i = 32; i < 40; ++i) {
    const std::string k = "key-" + std::to_string(i);
    deletes.push_back(IndexChange{k, content[k], ""});
    content.erase(k);
  }
  auto shrunk = ApplyHex(ix_, root, deletes);
  ASSERT_TRUE(shrunk);
  auto leaf = ix_.load(objects::IdOf(*shrunk), "");
  ASSERT_TRUE(leaf);
  EXPECT_FALSE((*leaf)->inner());
  EXPECT_EQ((*leaf)->entries.size(), 32u);
  EXPECT_EQ(*shrunk, RootOf(content));
}

TEST_F(ChangesTest, RandomBatchesGiveTheCanonicalRoot) {
  std::mt19937 rng(7);
  std::vector<std::string> universe;
  for (int i = 0; i < 400; ++i) universe.push_back("key-" + std::to_string(i));
  for (int i = 0; i < 80; ++i) universe.push_back(*OrderedIndexKey(std::string(32, 'c'), std::to_string(i)));
  Content content;
  std::string root;
  for (int round = 0; round < 40; ++round) {
    std::vector<IndexChange> batch;
    std::set<std::string> used;
    const size_t size = 1 + rng() % (round % 5 == 0 ? 200 : 20);
    while (batch.size() < size) {
      const std::string& k = universe[rng() % universe.size()];
      if (!used.insert(k).second) continue;
      const auto it = content.find(k);
      const std::string expected = it == content.end() ? "" : it->second;
      std::string next = rng() % 3 == 0 ? "" : RecordFor(k, static_cast<int>(rng() % 4));
      batch.push_back(IndexChange{k, expected, next});
      if (next.empty()) {
        content.erase(k);
      } else {
        content[k] = next;
      }
    }
    auto applied = ApplyHex(ix_, root, batch);
    ASSERT_TRUE(applied) << applied.error().Message();
    root = *applied;
    ASSERT_EQ(root, RootOf(content)) << "round " << round;
  }
  EXPECT_EQ(ContentOf(root), content);
}

// ---- VisitChanges ----

struct Visit {
  std::string key, first, second;
  friend bool operator==(const Visit&, const Visit&) = default;
};

std::vector<Visit> Walk(const PersistentIndex& ix, const std::string& a, const std::string& b) {
  std::vector<Visit> out;
  Status st = ix.VisitChanges(Context::Background(), IndexRootOf(a), IndexRootOf(b),
                              [&](std::string_view k, std::string_view x, std::string_view y) {
                                out.push_back(Visit{std::string(k), std::string(x), std::string(y)});
                                return Ok();
                              });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST_F(ChangesTest, VisitChangesReportsEachDifferenceOnce) {
  Content a = Make(300);
  const std::string rootA = RootOf(a);
  EXPECT_TRUE(Walk(ix_, rootA, rootA).empty());
  EXPECT_TRUE(Walk(ix_, "", "").empty());

  auto fromEmpty = Walk(ix_, "", rootA);
  ASSERT_EQ(fromEmpty.size(), 300u);
  for (const Visit& v : fromEmpty) {
    EXPECT_EQ(v.first, "");
    EXPECT_EQ(v.second, a[v.key]);
  }
  auto toEmpty = Walk(ix_, rootA, "");
  ASSERT_EQ(toEmpty.size(), 300u);
  for (const Visit& v : toEmpty) EXPECT_EQ(v.second, "");

  // Changed, removed and added keys, with the leaf-against-inner case at the top (b is a single leaf).
  Content b;
  for (int i = 0; i < 10; ++i) b["key-" + std::to_string(i)] = a["key-" + std::to_string(i)];
  b["key-3"] = RecordFor("key-3", 1);
  b["new"] = RecordFor("new");
  const std::string rootB = RootOf(b);
  std::vector<Visit> want;
  for (const auto& [k, id] : a) {
    if (!b.count(k)) want.push_back({k, id, ""});
  }
  want.push_back({"key-3", a["key-3"], b["key-3"]});
  want.push_back({"new", "", b["new"]});
  auto got = Walk(ix_, rootA, rootB);
  auto sorted = [](std::vector<Visit> v) {
    std::sort(v.begin(), v.end(), [](const Visit& x, const Visit& y) { return x.key < y.key; });
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(want));
  // Within one bottom-level group, keys come in byte order of the key, not of the route.
  std::vector<Visit> rootLevel = Walk(ix_, "", rootB);
  ASSERT_EQ(rootLevel.size(), b.size());
  EXPECT_TRUE(std::is_sorted(rootLevel.begin(), rootLevel.end(),
                             [](const Visit& x, const Visit& y) { return x.key < y.key; }));
}

TEST_F(ChangesTest, VisitChangesSkipsSharedSubtrees) {
  PersistentIndex counted = MemoryIndex(store_, "mem-visit-shared");
  Content a = Make(3000);
  const std::string rootA = RootOf(a);
  auto rootB = ApplyHex(ix_, rootA, {IndexChange{"key-17", a["key-17"], RecordFor("key-17", 1)}});
  ASSERT_TRUE(rootB);
  auto counter = RegisterIndexReadCounter("mem-visit-shared");
  SetIndexReadCounting(true);
  auto visits = Walk(counted, rootA, *rootB);
  SetIndexReadCounting(false);
  UnregisterIndexReadCounter("mem-visit-shared");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].key, "key-17");
  // Only the two paths from the roots to the changed leaf are read.
  EXPECT_LE(counter->nodes.load(), 8u);
}

TEST_F(ChangesTest, VisitChangesStops) {
  const std::string root = RootOf(Make(100));
  int calls = 0;
  Status st = ix_.VisitChanges(Context::Background(), IndexRoot(), IndexRootOf(root),
                               [&](auto, auto, auto) -> Status { return ++calls == 3 ? Fail(Error("enough")) : Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(calls, 3);

  auto ctxAndCancel = WithCancel(Context::Background());
  // Named references, not a structured binding: lambdas below capture them.
  auto& ctx = ctxAndCancel.first;
  auto& cancel = ctxAndCancel.second;
  calls = 0;
  st = ix_.VisitChanges(ctx, IndexRoot(), IndexRootOf(root), [&](auto, auto, auto) -> Status {
    if (++calls == 2) cancel();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error()));
  EXPECT_EQ(calls, 2);
}

// ---- Merge ----

TEST_F(ChangesTest, MergeSettlesByIdsAlone) {
  const Context ctx = Context::Background();
  auto missingContext = MergeHex(ix_, nullptr, "", "", "", nullptr);
  ASSERT_FALSE(missingContext);
  EXPECT_EQ(missingContext.error().Message(), "index merge context is required");

  Content base = Make(200);
  Content left = base;
  left["key-1"] = RecordFor("key-1", 1);
  const std::string b = RootOf(base), l = RootOf(left);
  PersistentIndex counted = MemoryIndex(store_, "mem-merge-ids");
  auto counter = RegisterIndexReadCounter("mem-merge-ids");
  SetIndexReadCounting(true);
  EXPECT_EQ(*MergeHex(counted, &ctx, b, b, l, nullptr), l);   // base equals left: the right root
  EXPECT_EQ(*MergeHex(counted, &ctx, b, l, l, nullptr), l);   // left equals right
  EXPECT_EQ(*MergeHex(counted, &ctx, b, l, b, nullptr), l);   // base equals right: the left root
  SetIndexReadCounting(false);
  UnregisterIndexReadCounter("mem-merge-ids");
  EXPECT_EQ(counter->nodes.load(), 9u);  // the three root checks of each merge
  EXPECT_EQ(counter->lookups.load(), 9u);

  auto notARoot = MergeHex(ix_, &ctx, b, RecordFor("x"), l, nullptr);
  ASSERT_FALSE(notARoot);
  EXPECT_EQ(notARoot.error().Message(), "expected index object");
}

TEST_F(ChangesTest, MergeConflicts) {
  const Context ctx = Context::Background();
  Content base = Make(60);
  Content left = base, right = base;
  left["key-5"] = RecordFor("key-5", 1);
  right["key-5"] = RecordFor("key-5", 2);
  left.erase("key-9");
  right["key-9"] = RecordFor("key-9", 2);
  const std::string b = RootOf(base), l = RootOf(left), r = RootOf(right);

  auto unresolved = MergeHex(ix_, &ctx, b, l, r, nullptr);
  ASSERT_FALSE(unresolved);
  const IndexConflict* c = As<IndexConflict>(unresolved.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(unresolved.error().Message(), "conflicting indexed state change: " + c->Key);
  std::set<std::string> conflicting;
  std::vector<IndexConflict> seen;
  auto resolved = MergeHex(ix_, &ctx, b, l, r, [&](const IndexConflict& c) -> Result<std::string> {
    seen.push_back(c);
    return std::string();
  });
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_EQ(seen.size(), 2u);
  for (const IndexConflict& s : seen) {
    EXPECT_EQ(s.Base, base[s.Key]);
    EXPECT_EQ(s.Left, left.count(s.Key) ? left[s.Key] : "");
    EXPECT_EQ(s.Right, right[s.Key]);
  }
  EXPECT_EQ(seen[0].Key == "key-9" ? seen[0].Left : seen[1].Left, "");  // deleted on the left
  EXPECT_EQ(c->Key, seen[0].Key);  // the first conflict in sort order stops the unresolved merge
  Content want = base;
  want.erase("key-5");
  want.erase("key-9");
  EXPECT_EQ(*resolved, RootOf(want));

  auto notRecord = MergeHex(ix_, &ctx, b, l, r, [&](const IndexConflict&) -> Result<std::string> { return b; });
  ASSERT_FALSE(notRecord);
  EXPECT_EQ(notRecord.error().Message(), "expected committed record");
  auto failing = MergeHex(ix_, &ctx, b, l, r, [&](const IndexConflict&) -> Result<std::string> {
    return Fail(Error("resolver says no"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "resolver says no");

  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto stopped = MergeHex(ix_, &cancelled, b, l, r, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsCancelled(stopped.error()));
}

TEST_F(ChangesTest, MergeOfDisjointChangesEqualsApplyingBoth) {
  const Context ctx = Context::Background();
  std::mt19937 rng(99);
  std::vector<std::string> universe;
  for (int i = 0; i < 500; ++i) universe.push_back("key-" + std::to_string(i));
  for (int i = 0; i < 60; ++i) universe.push_back(*OrderedIndexKey(std::string(32, 'd'), std::to_string(i)));
  // Sizes from a few keys (single leaves) to hundreds (several levels), so that leaves meet inner nodes.
  const size_t sizes[] = {0, 5, 20, 40, 120, 450};
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> keys = universe;
    std::shuffle(keys.begin(), keys.end(), rng);
    Content base;
    const size_t baseSize = sizes[rng() % 6];
    for (size_t i = 0; i < baseSize; ++i) base[keys[i]] = RecordFor(keys[i]);
    // Each key goes to at most one side.
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<IndexChange> leftChanges, rightChanges;
    const size_t leftSize = sizes[rng() % 6], rightSize = sizes[rng() % 6];
    size_t next = 0;
    auto changeFor = [&](const std::string& k, int side) {
      const auto it = base.find(k);
      const std::string expected = it == base.end() ? "" : it->second;
      const std::string value = (it != base.end() && rng() % 3 == 0) ? "" : RecordFor(k, side);
      return IndexChange{k, expected, value};
    };
    for (size_t i = 0; i < leftSize && next < keys.size(); ++i) leftChanges.push_back(changeFor(keys[next++], 1));
    for (size_t i = 0; i < rightSize && next < keys.size(); ++i) rightChanges.push_back(changeFor(keys[next++], 2));

    const std::string b = RootOf(base);
    auto l = ApplyHex(ix_, b, leftChanges);
    auto r = ApplyHex(ix_, b, rightChanges);
    ASSERT_TRUE(l && r);
    std::vector<IndexChange> both = leftChanges;
    both.insert(both.end(), rightChanges.begin(), rightChanges.end());
    auto want = ApplyHex(ix_, b, both);
    ASSERT_TRUE(want);
    auto merged = MergeHex(ix_, &ctx, b, *l, *r, nullptr);
    ASSERT_TRUE(merged) << merged.error().Message();
    EXPECT_EQ(*merged, *want) << "round " << round;
    // The same changes made on both sides merge without a conflict.
    auto same = MergeHex(ix_, &ctx, b, *l, *l, nullptr);
    EXPECT_EQ(*same, *l);
  }
}

TEST_F(ChangesTest, MergeAcrossShapes) {
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    int baseKeys;
    std::vector<int> leftAdds, leftDeletes, rightAdds, rightDeletes;
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  const Case cases[] = {
      {"leaf base, inner left, leaf right", 30, range(30, 40), {}, {}, range(0, 5)},
      {"inner base shrinks to one leaf", 40, {}, range(0, 4), {}, range(4, 8)},
      {"inner base shrinks to nothing", 40, {}, range(0, 20), {}, range(20, 40)},
      {"both sides grow a leaf into an inner node", 20, range(20, 30), {}, range(30, 40), {}},
      {"inner left, leaf right, inner result", 33, range(33, 60), {}, {}, range(0, 3)},
  };
  for (const Case& c : cases) {
    const Content base = Make(c.baseKeys);
    const std::string b = RootOf(base);
    auto changes = [&](const std::vector<int>& adds, const std::vector<int>& deletes) {
      std::vector<IndexChange> out;
      for (int i : adds) out.push_back({"key-" + std::to_string(i), "", RecordFor("key-" + std::to_string(i))});
      for (int i : deletes) out.push_back({"key-" + std::to_string(i), base.at("key-" + std::to_string(i)), ""});
      return out;
    };
    const auto leftChanges = changes(c.leftAdds, c.leftDeletes);
    const auto rightChanges = changes(c.rightAdds, c.rightDeletes);
    auto all = leftChanges;
    all.insert(all.end(), rightChanges.begin(), rightChanges.end());
    const std::string l = *ApplyHex(ix_, b, leftChanges);
    const std::string r = *ApplyHex(ix_, b, rightChanges);
    auto merged = MergeHex(ix_, &ctx, b, l, r, nullptr);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().Message();
    EXPECT_EQ(*merged, *ApplyHex(ix_, b, all)) << c.name;
    EXPECT_EQ(*MergeHex(ix_, &ctx, b, r, l, nullptr), *merged) << c.name;
  }
}

}  // namespace changes_test
}  // namespace quillomar::stateindex
