#include "core/PortableContractLib/store/derived.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace derived_test {

using portable::testing::Outcome;
using testing::Definitions;
using testing::StateFixture;

struct IndexWorld {
  StateFixture f;
  Definitions d{f};
  std::string indexed;  // the last root whose derived entries were brought up to date

  // Brings the derived entries of the current root up to date with the definitions changed since the last time.
  std::string Reindex() {
    auto root = f.Snapshot()->ReindexDefinitions(Context::Background(), indexed, f.Resolver());
    if (!root) return root.error().Message();
    f.root = *root;
    indexed = *root;
    return "ok";
  }
  // The wanted changes of the current root against the last indexed one.
  Result<std::vector<stateindex::CollectionChange>> Changes() {
    auto base = NewFolderStateSnapshot(f.index, indexed);
    return f.Snapshot()->derivedIndexChanges(Context::Background(), *base, f.Resolver());
  }
  std::string Validate() {
    auto before = NewFolderStateSnapshot(f.index, indexed);
    return Outcome(f.Snapshot()->validateDerivedIndexes(Context::Background(), *before, f.Resolver()));
  }
  std::string Item(std::string id, std::string name, std::string ns = "", std::string parent = "") {
    if (ns.empty()) {
      ns = id + "_ns";
      std::replace(ns.begin(), ns.end(), '-', '_');
    }
    const std::string rev = d.Item(id, std::move(name), ns, std::move(parent));
    EXPECT_FALSE(d.Place("capabilities", id, rev).empty()) << id;
    return rev;
  }
  // Who holds a name key value in a domain's name index ("" when nobody).
  std::string Holder(std::string_view domain, std::string_view value) {
    auto r = f.Snapshot()->derivedRecord(derivedNameCollection(domain), derivedNameKey(value));
    if (!r) return "failure: " + r.error().Message();
    return r->Found ? r->Entity : std::string();
  }
  std::vector<std::string> Referrers(std::string_view domain, std::string_view target) {
    std::vector<std::string> out;
    auto st = f.Snapshot()->referrers(Context::Background(), domain, target, [&](std::string_view id) -> Status {
      out.emplace_back(id);
      return Ok();
    });
    if (!st) out.push_back("failure: " + st.error().Message());
    return out;
  }
};

std::string NameValue(std::string_view kind, std::string_view normalized) {
  std::string v = "name";
  v.push_back('\0');
  v.append(kind);
  v.push_back('\0');
  v.append(normalized);
  return v;
}

}  // namespace derived_test

using namespace derived_test;

TEST(DerivedIndexes, Keys) {
  const std::string name = derivedNameKey(std::string(5000, 'x'));
  EXPECT_EQ(name, Sha256Hex(std::string(5000, 'x')));
  EXPECT_EQ(name.size(), 64u);

  const std::string group = derivedReferrerGroup("view-1");
  EXPECT_EQ(group, Sha256Hex("view-1").substr(0, 32));
  auto key = derivedReferrerKey("view-1", "view-2");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "ordered:" + group + Sha256Hex("view-1/view-2"));
  EXPECT_EQ(key->size(), 104u);
  EXPECT_TRUE(key->starts_with("ordered:" + derivedReferrerGroup("view-1")));

  EXPECT_EQ(derivedCollections(),
            (std::vector<std::string>{"derived/definition_names/folder-settings", "derived/definition_names/capabilities",
                                      "derived/definition_names/semantic-models",
                                      "derived/definition_names/document-parsers",
                                      "derived/definition_names/document-data-scopes",
                                      "derived/definition_referrers/semantic-models",
                                      "derived/definition_referrers/document-data-scopes"}));
}

TEST(DerivedIndexes, NamesAreIndexedAndReindexingIsStable) {
  IndexWorld w;
  w.Item("db-1", "Sales");
  w.Item("db-2", "Costs");
  ASSERT_EQ(w.Reindex(), "ok");
  EXPECT_EQ(w.Holder("capabilities", NameValue("database", "sales")), "db-1");
  EXPECT_EQ(w.Holder("capabilities", NameValue("database", "costs")), "db-2");
  std::string ns = "namespace";
  ns.push_back('\0');
  ns += "db_1_ns";
  EXPECT_EQ(w.Holder("capabilities", ns), "db-1");

  // Nothing changed since: the same root comes back.
  const std::string root = w.f.root;
  auto again = w.f.Snapshot()->ReindexDefinitions(Context::Background(), root, w.f.Resolver());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, root);

  // A fully indexed state checks against the empty state and against itself.
  auto empty = NewFolderStateSnapshot(w.f.index, "");
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDerivedIndexes(Context::Background(), *empty, w.f.Resolver())), "ok");
  EXPECT_EQ(w.Validate(), "ok");
}

TEST(DerivedIndexes, NameClashes) {
  {
    // Two changed items: the identities in ascending order, whatever order they were added in.
    IndexWorld w;
    w.Item("zeta", "Sales");
    w.Item("alpha", "sales");
    EXPECT_EQ(w.Reindex(), "Data & skills items alpha and zeta have the same name; rename one");
  }
  {
    // A changed item against an unchanged holder: the holder first.
    IndexWorld w;
    w.Item("zeta", "Sales");
    ASSERT_EQ(w.Reindex(), "ok");
    w.Item("alpha", "SALES");
    EXPECT_EQ(w.Reindex(), "Data & skills items zeta and alpha have the same name; rename one");
    EXPECT_EQ(w.Validate(), "Data & skills items zeta and alpha have the same name; rename one");
  }
  {
    // SQL namespaces that differ only in letter case.
    IndexWorld w;
    w.Item("db-1", "Sales", "Sales");
    w.Item("db-2", "Costs", "sales");
    EXPECT_EQ(w.Reindex(), "Data & skills items db-1 and db-2 use SQL namespace sales; change one");
  }
  {
    // Views: the same name on one Datasource clashes, on two Datasources it does not.
    IndexWorld w;
    w.d.Place("semantic-models", "v1",
              w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "sales", "db-1")));
    w.d.Place("semantic-models", "v2",
              w.d.CommitOf("semantic-models", testing::ViewDefinition("v2", "sales", "db-2")));
    ASSERT_EQ(w.Reindex(), "ok");
    w.d.Place("semantic-models", "v3",
              w.d.CommitOf("semantic-models", testing::ViewDefinition("v3", "Sales", "db-2")));
    EXPECT_EQ(w.Reindex(), "Views v2 and v3 have the same name on one Datasource; rename one");
  }
}

TEST(DerivedIndexes, SwapsAndRenames) {
  IndexWorld w;
  const std::string a = w.Item("a", "North");
  const std::string b = w.Item("b", "South");
  ASSERT_EQ(w.Reindex(), "ok");

  // Both old holders changed, so neither stored record survives and the swap is accepted.
  w.Item("a", "South", "a_ns", a);
  w.Item("b", "North", "b_ns", b);
  ASSERT_EQ(w.Reindex(), "ok");
  EXPECT_EQ(w.Holder("capabilities", NameValue("database", "north")), "b");
  EXPECT_EQ(w.Holder("capabilities", NameValue("database", "south")), "a");

  // A rename removes the old entry and adds the new one in one change list, sorted by collection and key.
  const std::string current = w.f.Snapshot()->ResolveDefinition("capabilities", "a", w.f.Resolver())->RevisionID;
  w.Item("a", "West", "a_ns", current);
  auto changes = w.Changes();
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 2u);
  const std::string oldKey = derivedNameKey(NameValue("database", "south"));
  const std::string newKey = derivedNameKey(NameValue("database", "west"));
  for (const auto& c : *changes) {
    EXPECT_EQ(c.Collection, "derived/definition_names/capabilities");
    if (c.Key == oldKey) {
      EXPECT_EQ(c.ObjectID, "");
      EXPECT_NE(c.ExpectedObjectID, "");
    } else {
      EXPECT_EQ(c.Key, newKey);
      EXPECT_EQ(c.ExpectedObjectID, "");
      auto record = stateindex::testing::RecordOfHex(w.f.index, c.ObjectID);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->Kind, "derived_index");
      EXPECT_EQ(record->Data, R"({"entity":"a"})");
      EXPECT_TRUE(record->Objects.empty());
    }
  }
  EXPECT_LT((*changes)[0].Key, (*changes)[1].Key);
  // Before the changes are applied the stored index no longer matches its entries.
  EXPECT_EQ(w.Validate(), "Data & skills index differs from its entries");
  ASSERT_EQ(w.Reindex(), "ok");
  EXPECT_EQ(w.Holder("capabilities", NameValue("database", "south")), "");
}

TEST(DerivedIndexes, Referrers) {
  IndexWorld w;
  const auto place = [&](const portable::SemanticModelDefinition& v) {
    return w.d.Place("semantic-models", v.ID, w.d.CommitOf("semantic-models", v));
  };
  const std::string v1 = w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "base"));
  w.d.Place("semantic-models", "v1", v1);
  auto twice = testing::ViewDefinition("v2", "merged", "db-1", {"v1"});
  twice.Merge->Sources.push_back({"db-2", "v1"});
  place(twice);
  place(testing::ViewDefinition("v3", "other", "db-1", {"v1"}));
  ASSERT_EQ(w.Reindex(), "ok");

  auto got = w.Referrers("semantic-models", "v1");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"v2", "v3"}));  // v2 names v1 twice, one entry
  EXPECT_TRUE(w.Referrers("semantic-models", "v2").empty());
  auto entries = w.f.Snapshot()->Collections().PageOrderedGroup("derived/definition_referrers/semantic-models",
                                                                derivedReferrerGroup("v1"), "", 10);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->Entries.size(), 2u);

  // Deleting v1 drops its name; the lookups of the unchanged Views still point at it.
  const std::string del = w.d.Commit({"semantic-models", "v1", "", "delete", v1});
  w.d.PutEntry("semantic-models", "v1", del, {del}, true);
  ASSERT_EQ(w.Reindex(), "ok");
  std::string name = "db-1";
  name.push_back('\0');
  name += "base";
  EXPECT_EQ(w.Holder("semantic-models", name), "");
  got = w.Referrers("semantic-models", "v1");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"v2", "v3"}));

  // Deleting v2 removes its own referrer entry.
  const std::string v2 = w.f.Snapshot()->ResolveDefinition("semantic-models", "v2", w.f.Resolver())->RevisionID;
  const std::string del2 = w.d.Commit({"semantic-models", "v2", "", "delete", v2});
  w.d.PutEntry("semantic-models", "v2", del2, {del2}, true);
  ASSERT_EQ(w.Reindex(), "ok");
  EXPECT_EQ(w.Referrers("semantic-models", "v1"), (std::vector<std::string>{"v3"}));

  // A Scope refers to the Parser it is pinned to.
  const auto scope = testing::ScopeDefinition("docs", "parser-1");
  w.d.Place("document-data-scopes", scope.ID, w.d.CommitOf("document-data-scopes", scope));
  ASSERT_EQ(w.Reindex(), "ok");
  EXPECT_EQ(w.Referrers("document-data-scopes", "parser-1"), (std::vector<std::string>{scope.ID}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(w.f.Snapshot()->referrers(ctx, "semantic-models", "v1", [](std::string_view) { return Ok(); }));
}

TEST(DerivedIndexes, StoredEntriesAreChecked) {
  IndexWorld w;
  w.Item("db-1", "Sales");
  ASSERT_EQ(w.Reindex(), "ok");
  const std::string collection = "derived/definition_names/capabilities";
  const std::string key = derivedNameKey(NameValue("database", "sales"));
  const std::string good = w.f.Snapshot()->Collections().Get(collection, key)->ObjectID;

  struct Case {
    std::string name, kind, data;
    std::vector<std::string> objects;
    std::string want;
  };
  const Case cases[] = {
      {"another holder", "derived_index", R"({"entity":"db-2"})", {}, "Data & skills index differs from its entries"},
      {"a target on a name", "derived_index", R"({"entity":"db-1","target":"x"})", {},
       "Data & skills index differs from its entries"},
      {"objects", "derived_index", R"({"entity":"db-1"})", {std::string(64, 'a')}, "invalid Data & skills index entry"},
      {"another kind", "definition_revision", R"({"entity":"db-1"})", {}, "invalid Data & skills index entry"},
      {"empty entity", "derived_index", R"({"entity":""})", {}, "invalid Data & skills index entry"},
      {"undeclared member", "derived_index", R"({"entity":"db-1","x":1})", {}, "invalid Data & skills index entry"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(w.f.Put(collection, c.kind, key, c.data, c.objects).empty()) << c.name;
    // Checked against the state before the tampering, the entry is a change of its own and is looked at.
    auto before = NewFolderStateSnapshot(w.f.index, w.indexed);
    EXPECT_EQ(Outcome(w.f.Snapshot()->validateDerivedIndexes(Context::Background(), *before, w.f.Resolver())), c.want)
        << c.name;
    if (c.want == "invalid Data & skills index entry") {
      EXPECT_EQ(Outcome(w.f.Snapshot()->derivedRecord(collection, key)), c.want) << c.name;
    }
    ASSERT_TRUE(w.f.Set(collection, key, good));
  }
  // An entry nobody claims.
  const std::string stray = derivedNameKey("nobody");
  w.f.Put(collection, "derived_index", stray, R"({"entity":"db-9"})");
  EXPECT_EQ(w.Validate(), "Data & skills index differs from its entries");
  auto changes = w.Changes();
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].Key, stray);
  EXPECT_EQ((*changes)[0].ObjectID, "");
}

}  // namespace quillomar::store
