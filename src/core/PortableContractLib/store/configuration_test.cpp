#include <gtest/gtest.h>

#include <cstdio>

#include "core/PortableContractLib/store/snapshot.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace configuration_test {

// A Doveza history over one state fixture: each commit carries the root the fixture had when it was made, and
// `f.root` is moved between branches by the tests.
struct ConfigDoveza {
  testing::StateFixture f;

  std::string Commit(std::vector<std::string> parents) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2024-01-02T03:04:05Z";
    c.Message = "commit " + std::to_string(++made_);
    c.TargetHash = f.PutObject(objects::ObjectTypeBlob, "tree");
    c.StateRoot = f.root;
    c.Parents = std::move(parents);
    auto text = objects::canonicalJSON(c);
    return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }

  // Applies prepared changes to the current root.
  ::testing::AssertionResult Apply(const Result<std::vector<stateindex::CollectionChange>>& changes) {
    if (!changes) return ::testing::AssertionFailure() << changes.error().Message();
    stateindex::RecordCollections c(f.index, f.root);
    auto index = c.Prepare(*changes);
    if (!index) return ::testing::AssertionFailure() << index.error().Message();
    auto next = stateindex::testing::ApplyHex(f.index, f.root, *index);
    if (!next) return ::testing::AssertionFailure() << next.error().Message();
    f.root = *next;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Tags(std::string_view app, std::vector<std::string> tags) {
    auto current = f.Snapshot()->AppTagSet(app);
    if (!current) return ::testing::AssertionFailure() << current.error().Message();
    return Apply(f.Snapshot()->PrepareAppTagRecords({{std::string(app), std::move(tags), current->ObjectID}}));
  }

  ::testing::AssertionResult Preset(const portable::DeliveryPresetDefinition& value) {
    auto current = f.Snapshot()->DeliveryPreset(value.ID);
    if (!current) return ::testing::AssertionFailure() << current.error().Message();
    return Apply(f.Snapshot()->PrepareDeliveryPresetRecords({{value.ID, value, current->ObjectID}}));
  }

  ::testing::AssertionResult Location(const portable::AppDataLocation& value) {
    auto current = f.Snapshot()->AppDataLocation(value.ID);
    if (!current) return ::testing::AssertionFailure() << current.error().Message();
    auto change = f.Snapshot()->PrepareAppDataLocation(value, current->ObjectID);
    if (!change) return ::testing::AssertionFailure() << change.error().Message();
    return Apply(std::vector<stateindex::CollectionChange>{*change});
  }

 private:
  int made_ = 0;
};

portable::DeliveryPresetDefinition MakePreset(std::string id, std::string title, std::vector<std::string> tags) {
  portable::DeliveryPresetDefinition p;
  p.FormatVersion = 1;
  p.ID = std::move(id);
  p.Title = std::move(title);
  p.Tags = std::move(tags);
  return p;
}

portable::AppDataGrant ConfigGrant(std::string folder, std::string by = "Ann",
                             std::string at = "2024-01-01T00:00:00Z") {
  portable::AppDataGrant g;
  g.Folder = std::move(folder);
  g.AllowedBy.DisplayName = std::move(by);
  g.AllowedAt = std::move(at);
  return g;
}

portable::AppDataLocation MakeLocation(std::string id, std::vector<portable::AppDataGrant> grants) {
  return portable::AppDataLocation{1, std::move(id), std::move(grants)};
}

// `count` grants named prefix000, prefix001, ...
std::vector<portable::AppDataGrant> ConfigGrants(std::string_view prefix, int count) {
  std::vector<portable::AppDataGrant> out;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    out.push_back(ConfigGrant(std::string(prefix) + name));
  }
  return out;
}

std::string ConfigOutcome(const Status& s) { return s ? std::string("ok") : s.error().Message(); }
template <class T>
std::string ConfigOutcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// Base commit, then a local and an origin commit on top of it, each made by the given edits. The fixture's root is
// left at the local root.
struct ConfigFork {
  std::string baseCommit, baseRoot, localCommit, localRoot, originCommit, originRoot;
};
template <class Base, class Local, class Origin>
ConfigFork MakeConfigFork(ConfigDoveza& d, Base base, Local local, Origin origin) {
  ConfigFork out;
  base();
  out.baseRoot = d.f.root;
  out.baseCommit = d.Commit({});
  origin();
  out.originRoot = d.f.root;
  out.originCommit = d.Commit({out.baseCommit});
  d.f.root = out.baseRoot;
  local();
  out.localRoot = d.f.root;
  out.localCommit = d.Commit({out.baseCommit});
  return out;
}

// Writes the merged configuration in the documented order, starting from the local root.
Result<std::string> ResolveAll(ConfigDoveza& d, const ConfigFork& fk,
                               const std::map<std::string, std::map<std::string, std::string>>& presetChoices = {},
                               const std::map<std::string, std::string>& tagChoices = {}) {
  const Context& ctx = Context::Background();
  auto presets = NewFolderStateSnapshot(d.f.index, fk.localRoot)
                     ->ResolveMergedDeliveryPresets(ctx, fk.baseRoot, fk.localRoot, fk.originRoot, presetChoices);
  if (!presets) return presets;
  auto tags = NewFolderStateSnapshot(d.f.index, *presets)
                  ->ResolveMergedAppTagSets(ctx, fk.baseRoot, fk.localRoot, fk.originRoot, tagChoices);
  if (!tags) return tags;
  return NewFolderStateSnapshot(d.f.index, *tags)
      ->ResolveMergedAppDataLocations(ctx, fk.baseRoot, fk.localRoot, fk.originRoot);
}

Status ValidateMerged(ConfigDoveza& d, const ConfigFork& fk, std::string_view mergedRoot) {
  auto merged = NewFolderStateSnapshot(d.f.index, std::string(mergedRoot));
  auto local = NewFolderStateSnapshot(d.f.index, fk.localRoot);
  auto origin = NewFolderStateSnapshot(d.f.index, fk.originRoot);
  return merged->validateMergedFolderConfiguration(Context::Background(), {local.get(), origin.get()},
                                                   fk.localCommit, d.f.Resolver(), fk.originCommit);
}

}  // namespace configuration_test

using namespace configuration_test;

TEST(FolderConfiguration, StoredRecordsAreCheckedBeforeTheyAreTrusted) {
  ConfigDoveza d;
  const std::string okTags = R"({"formatVersion":1,"id":"app-1","tags":["a"]})";
  d.f.Put("app_tags", "app_data_location", "kind", R"({"formatVersion":1,"id":"kind","tags":["a"]})");
  d.f.Put("app_tags", "app_tag_set", "other", okTags);
  d.f.Put("app_tags", "app_tag_set", "objects", R"({"formatVersion":1,"id":"objects","tags":["a"]})",
          {d.f.PutObject(objects::ObjectTypeBlob, "x")});
  d.f.Put("app_tags", "app_tag_set", "extra", R"({"formatVersion":1,"id":"extra","tags":["a"],"colour":1})");
  d.f.Put("app_tags", "app_tag_set", "twice", R"({"formatVersion":1,"id":"twice","tags":["a","a"]})");
  d.f.Put("app_tags", "app_tag_set", "good", R"({"formatVersion":1,"id":"good","tags":["b","a"]})");
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"kind", "invalid Doveza configuration record"},
      {"other", "Doveza record identity differs from index"},
      {"objects", "invalid Doveza configuration record"},
      {"twice", "Delivery tags must be distinct nonempty labels"},
      {".", "invalid Doveza record identity"},
      {"a/b", "invalid Doveza record identity"},
      {"absent", "ok"},
      {"good", "ok"},
  };
  auto s = d.f.Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigOutcome(s->AppTagSet(c.id)), c.want) << c.id;
  }
  EXPECT_NE(ConfigOutcome(s->AppTagSet("extra")), "ok");
  auto good = s->AppTagSet("good");
  ASSERT_TRUE(good && good->Found);
  EXPECT_EQ(good->Value.Tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(good->ObjectID.size(), 64u);
  auto absent = s->AppTagSet("absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Found);
  EXPECT_EQ(absent->ObjectID, "");
}

TEST(FolderConfiguration, PagesListEveryRecordWithItsRevision) {
  ConfigDoveza d;
  auto empty = d.f.Snapshot()->DeliveryPresets("", 10);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Values.empty());
  EXPECT_EQ(empty->Next, "");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.Preset(MakePreset("p" + std::to_string(i), "Title", {"t"})));
  auto s = d.f.Snapshot();
  std::set<std::string> seen;
  std::string after;
  int pages = 0;
  do {
    auto page = s->DeliveryPresets(after, 2);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->Values.size(), page->RevisionIDs.size());
    for (size_t i = 0; i < page->Values.size(); ++i) {
      seen.insert(page->Values[i].ID);
      auto one = s->DeliveryPreset(page->Values[i].ID);
      ASSERT_TRUE(one);
      EXPECT_EQ(one->ObjectID, page->RevisionIDs[i]);
    }
    after = page->Next;
    ++pages;
  } while (!after.empty() && pages < 10);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(ConfigOutcome(s->AppTagSets("", 0)), "invalid indexed state page size");
  EXPECT_EQ(ConfigOutcome(s->AppDataLocations("", 501)), "invalid indexed state page size");

  // One broken record ends the listing with its failure.
  d.f.Put("delivery_presets", "delivery_preset", "p2", R"({"formatVersion":1,"id":"p9","title":"T","objects":[]})");
  auto broken = d.f.Snapshot()->DeliveryPresets("", 10);
  EXPECT_EQ(ConfigOutcome(broken), "Doveza record identity differs from index");
}

TEST(FolderConfiguration, TagEditsFollowTheOptimisticRules) {
  ConfigDoveza d;
  ASSERT_TRUE(d.Tags("app-1", {"a", "b"}));
  auto s = d.f.Snapshot();
  auto current = s->AppTagSet("app-1");
  ASSERT_TRUE(current && current->Found);
  const std::string rev = current->ObjectID;
  struct Case {
    const char* name;
    std::vector<AppTagSetChange> edits;
    const char* want;
  };
  const Case cases[] = {
      {"empty list", {}, "select edited App tags"},
      {"invalid id", {{"a/b", {"x"}, ""}}, "invalid or duplicate App tags edit"},
      {"twice", {{"app-2", {"x"}, ""}, {"app-2", {"y"}, ""}}, "invalid or duplicate App tags edit"},
      {"stale", {{"app-1", {"x"}, ""}}, "App tags changed; reopen them before editing"},
      {"stale after a good edit", {{"app-2", {"x"}, ""}, {"app-1", {"x"}, std::string(64, 'a')}},
       "App tags changed; reopen them before editing"},
      {"new with an expected revision", {{"app-2", {"x"}, rev}}, "App tags changed; reopen them before editing"},
      {"remove nothing", {{"app-2", {}, ""}}, "App has no tags to remove"},
      {"repeated label", {{"app-2", {"x", "x"}, ""}}, "Delivery tags must be distinct nonempty labels"},
      {"same tags again", {{"app-1", {"a", "b"}, rev}}, "ok"},
      {"create", {{"app-2", {"x"}, ""}}, "ok"},
  };
  for (const Case& c : cases) {
    auto got = s->PrepareAppTagRecords(c.edits);
    EXPECT_EQ(ConfigOutcome(got), c.want) << c.name;
    if (got) {
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0].Collection, "app_tags");
      EXPECT_FALSE((*got)[0].ObjectID.empty());
    }
  }
  auto removal = s->PrepareAppTagRecords({{"app-1", {}, rev}});
  ASSERT_TRUE(removal) << removal.error().Message();
  ASSERT_EQ(removal->size(), 1u);
  EXPECT_EQ((*removal)[0].ExpectedObjectID, rev);
  EXPECT_EQ((*removal)[0].ObjectID, "");
  ASSERT_TRUE(d.Apply(removal));
  auto gone = d.f.Snapshot()->AppTagSet("app-1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Found);
}

TEST(FolderConfiguration, PresetEditsFollowTheOptimisticRules) {
  ConfigDoveza d;
  ASSERT_TRUE(d.Preset(MakePreset("p1", "Monthly", {"finance"})));
  auto s = d.f.Snapshot();
  auto current = s->DeliveryPreset("p1");
  ASSERT_TRUE(current && current->Found);
  const std::string rev = current->ObjectID;
  const auto p1 = MakePreset("p1", "Weekly", {"finance"});
  const auto p2 = MakePreset("p2", "Other", {"x"});
  struct Case {
    const char* name;
    std::vector<DeliveryPresetChange> edits;
    const char* want;
  };
  const Case cases[] = {
      {"empty list", {}, "select edited Presets"},
      {"twice", {{"p2", p2, ""}, {"p2", p2, ""}}, "invalid or duplicate Preset edit"},
      {"stale before the identity mismatch", {{"p1", p2, ""}}, "Preset changed; reopen it before editing"},
      {"create over an existing one", {{"p1", p1, ""}}, "Preset changed; reopen it before editing"},
      {"identity mismatch", {{"p1", p2, rev}}, "Preset identity differs from the edited record"},
      {"delete an absent one", {{"p2", std::nullopt, ""}}, "Preset not found"},
      {"empty configuration", {{"p2", MakePreset("p2", "T", {}), ""}},
       "invalid Delivery preset identity or empty configuration"},
      {"update", {{"p1", p1, rev}}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigOutcome(s->PrepareDeliveryPresetRecords(c.edits)), c.want) << c.name;
  }
  auto removal = s->PrepareDeliveryPresetRecords({{"p1", std::nullopt, rev}});
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)[0].ObjectID, "");
  EXPECT_EQ((*removal)[0].ExpectedObjectID, rev);
}

TEST(FolderConfiguration, LocationsArePreparedWholeAndCheckedFirst) {
  ConfigDoveza d;
  auto s = d.f.Snapshot();
  // The value is refused before anything is read, so even a stale revision reports the invalid value.
  const std::string stale(64, 'b');
  EXPECT_EQ(ConfigOutcome(s->PrepareAppDataLocation(MakeLocation("app-1", ConfigGrants("f", 65)), stale)),
            "invalid App data location");
  EXPECT_EQ(ConfigOutcome(s->PrepareAppDataLocation(MakeLocation("app-1", {}), stale)), "invalid App data location");
  EXPECT_EQ(ConfigOutcome(s->PrepareAppDataLocation(MakeLocation("app-1", {ConfigGrant("b"), ConfigGrant("a")}), stale)),
            "invalid App data location");
  EXPECT_EQ(ConfigOutcome(s->PrepareAppDataLocation(MakeLocation("app-1", {ConfigGrant("a")}), stale)),
            "App data folder changed; reopen the App before changing it");
  ASSERT_TRUE(d.Location(MakeLocation("app-1", ConfigGrants("f", 64))));
  EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->PrepareAppDataLocation(MakeLocation("app-1", {ConfigGrant("a")}), "")),
            "App data folder changed; reopen the App before changing it");
}

TEST(FolderConfiguration, CommitChangesAreReadInFull) {
  ConfigDoveza d;
  const Context& ctx = Context::Background();
  ASSERT_TRUE(d.Tags("app-1", {"a"}));
  ASSERT_TRUE(d.Preset(MakePreset("p1", "Monthly", {"finance"})));
  const std::string parent = d.f.root;

  // An empty parent root makes every record count as added.
  EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, "", "app_tags")), "ok");
  EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, "", "delivery_presets")), "ok");

  // A record added behind the edit rules is caught by the commit check.
  d.f.Put("app_tags", "app_tag_set", "app-2", R"({"formatVersion":1,"id":"app-2","tags":[" padded"]})");
  EXPECT_NE(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, parent, "app_tags")), "ok");
  EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, parent, "delivery_presets")), "ok");

  // A removal is checked on the parent's copy: removing a record that was already broken fails.
  const std::string broken = d.f.root;
  d.f.Set("app_tags", "app-2", "");
  EXPECT_NE(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, broken, "app_tags")), "ok");
  d.f.Set("app_tags", "app-1", "");
  EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, parent, "app_tags")), "ok");

  struct Case {
    const char* collection;
    const char* want;
  };
  const Case dispatch[] = {
      {"definitions/apps", "unknown Doveza configuration"},
      {"outcome_groups", "unknown Doveza configuration"},
      {"app_data_locations", "ok"},
  };
  for (const Case& c : dispatch) {
    EXPECT_EQ(ConfigOutcome(d.f.Snapshot()->validateFolderConfigurationChanges(ctx, parent, c.collection)), c.want)
        << c.collection;
  }
}

TEST(FolderConfiguration, ActivityValuesByCollection) {
  ConfigDoveza d;
  ASSERT_TRUE(d.Preset(MakePreset("p1", "Monthly", {"finance"})));
  ASSERT_TRUE(d.Tags("app-1", {"a"}));
  ASSERT_TRUE(d.Location(MakeLocation("app-1", {ConfigGrant("data")})));
  d.f.Put("delivery_presets", "delivery_preset", "bad", R"({"formatVersion":1,"id":"bad","title":"T","objects":[]})");
  auto s = d.f.Snapshot();
  struct Case {
    const char* collection;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"delivery_presets", "p1", "ok"},
      {"app_tags", "app-1", "ok"},
      {"app_data_locations", "app-1", "ok"},
      {"delivery_presets", "p2", "missing Preset"},
      {"app_tags", "app-2", "missing App tags"},
      {"app_data_locations", "app-2", "missing App data folder"},
      {"delivery_presets", "bad", "invalid Delivery preset identity or empty configuration"},
      {"outcome_groups", "app-1", "unknown Doveza configuration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigOutcome(s->folderConfigurationValue(c.collection, c.id)), c.want) << c.collection << " " << c.id;
  }
  auto tags = s->folderConfigurationValue("app_tags", "app-1");
  ASSERT_TRUE(tags);
  ASSERT_TRUE(std::holds_alternative<portable::AppTagSet>(*tags));
  EXPECT_EQ(std::get<portable::AppTagSet>(*tags).Tags, (std::vector<std::string>{"a"}));
}

TEST(FolderConfigurationMerge, TagsMergeWithChoicesAndCompareAsOrderedLists) {
  ConfigDoveza d;
  auto fk = MakeConfigFork(
      d,
      [&] {
        ASSERT_TRUE(d.Tags("same", {"a"}));
        ASSERT_TRUE(d.Tags("both", {"a"}));
        ASSERT_TRUE(d.Tags("quiet", {"q"}));
      },
      [&] {
        ASSERT_TRUE(d.Tags("same", {"b", "a"}));
        ASSERT_TRUE(d.Tags("both", {"local"}));
      },
      [&] {
        ASSERT_TRUE(d.Tags("same", {"b", "a"}));
        ASSERT_TRUE(d.Tags("both", {"origin"}));
        ASSERT_TRUE(d.Tags("new", {"n"}));
      });
  EXPECT_EQ(ConfigOutcome(ResolveAll(d, fk)), "choose each conflicting App tags value before previewing");
  EXPECT_EQ(ConfigOutcome(ResolveAll(d, fk, {}, {{"both", "use_origin"}, {"quiet", "use_local"}})),
            "App tags merge choice is stale");
  EXPECT_EQ(ConfigOutcome(ResolveAll(d, fk, {}, {{"both", "use_origin"}, {"same", "use_local"}})),
            "App tags choice is stale");

  auto preview = d.f.Snapshot()->AppTagsMerge(fk.baseRoot, fk.localRoot, fk.originRoot, "both", "");
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_FALSE(preview->Complete);
  EXPECT_EQ(preview->FieldValue.ID, "/tags");

  auto merged = ResolveAll(d, fk, {}, {{"both", "use_origin"}});
  ASSERT_TRUE(merged) << merged.error().Message();
  auto m = NewFolderStateSnapshot(d.f.index, *merged);
  auto both = m->AppTagSet("both");
  auto fresh = m->AppTagSet("new");
  ASSERT_TRUE(both && fresh && both->Found && fresh->Found);
  EXPECT_EQ(both->Value.Tags, (std::vector<std::string>{"origin"}));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, *merged)), "ok");

  // The same change on both sides writes nothing for that App: its record is the local one.
  auto same = m->AppTagSet("same");
  auto localSame = NewFolderStateSnapshot(d.f.index, fk.localRoot)->AppTagSet("same");
  ASSERT_TRUE(same && localSame);
  EXPECT_EQ(same->ObjectID, localSame->ObjectID);

  // Reordering the labels of an automatic result is a change the check catches.
  d.f.root = *merged;
  ASSERT_TRUE(d.Tags("same", {"a", "b"}));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, d.f.root)), R"(merge changed App tags: ["a","b"])");

  auto changes = m->AppTagChanges(Context::Background(), fk.baseRoot);
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].ID, "both");
  EXPECT_EQ((*changes)[1].ID, "new");
  EXPECT_TRUE((*changes)[1].Before.empty());
  EXPECT_EQ((*changes)[2].ID, "same");
}

TEST(FolderConfigurationMerge, PresetsAreWrittenWheneverTheMergeGivesOne) {
  ConfigDoveza d;
  auto fk = MakeConfigFork(
      d,
      [&] {
        ASSERT_TRUE(d.Preset(MakePreset("gone", "Gone", {"g"})));
        ASSERT_TRUE(d.Preset(MakePreset("edit", "Monthly", {"finance"})));
      },
      [&] {
        ASSERT_TRUE(d.Apply(d.f.Snapshot()->PrepareDeliveryPresetRecords(
            {{"gone", std::nullopt, d.f.Snapshot()->DeliveryPreset("gone")->ObjectID}})));
        ASSERT_TRUE(d.Preset(MakePreset("edit", "Weekly", {"finance"})));
        ASSERT_TRUE(d.Preset(MakePreset("mine", "Mine", {"local"})));
      },
      [&] {
        ASSERT_TRUE(d.Apply(d.f.Snapshot()->PrepareDeliveryPresetRecords(
            {{"gone", std::nullopt, d.f.Snapshot()->DeliveryPreset("gone")->ObjectID}})));
        ASSERT_TRUE(d.Preset(MakePreset("edit", "Monthly", {"finance", "team"})));
      });
  EXPECT_EQ(ConfigOutcome(ResolveAll(d, fk, {{"quiet", {}}})), "Preset merge choice is stale");
  auto merged = ResolveAll(d, fk);
  ASSERT_TRUE(merged) << merged.error().Message();
  auto m = NewFolderStateSnapshot(d.f.index, *merged);
  auto gone = m->DeliveryPreset("gone");
  auto edit = m->DeliveryPreset("edit");
  ASSERT_TRUE(gone && edit);
  EXPECT_FALSE(gone->Found);
  ASSERT_TRUE(edit->Found);
  EXPECT_EQ(edit->Value.Title, "Weekly");
  EXPECT_EQ(edit->Value.Tags, (std::vector<std::string>{"finance", "team"}));
  // A Preset only the local side added is written again as it stands, which leaves the local record in place.
  auto mine = m->DeliveryPreset("mine");
  auto localMine = NewFolderStateSnapshot(d.f.index, fk.localRoot)->DeliveryPreset("mine");
  ASSERT_TRUE(mine && localMine && mine->Found);
  EXPECT_EQ(mine->ObjectID, localMine->ObjectID);
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, *merged)), "ok");

  // Keeping only the local Preset discards the Team's automatic change.
  d.f.root = *merged;
  ASSERT_TRUE(d.Preset(MakePreset("edit", "Weekly", {"finance"})));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, d.f.root)),
            "merged Preset discarded automatic changes or invented unrelated values");

  auto sources = m->ChangedTagSources(Context::Background(), fk.baseRoot);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->PresetIDs, (std::vector<std::string>{"edit", "gone", "mine"}));
  EXPECT_TRUE(sources->AppIDs.empty());
}

TEST(FolderConfigurationMerge, LocationsUniteGrantsAndKeepTheEarlierOne) {
  ConfigDoveza d;
  auto fk = MakeConfigFork(
      d, [&] { ASSERT_TRUE(d.Location(MakeLocation("app-1", {ConfigGrant("shared", "Ann", "2024-01-05T00:00:00Z")}))); },
      [&] {
        ASSERT_TRUE(d.Location(MakeLocation(
            "app-1", {ConfigGrant("local"), ConfigGrant("shared", "Ann", "2024-01-05T00:00:00Z")})));
        ASSERT_TRUE(d.Location(MakeLocation("kept", {ConfigGrant("k")})));
      },
      [&] {
        ASSERT_TRUE(d.Location(MakeLocation(
            "app-1", {ConfigGrant("origin"), ConfigGrant("shared", "Bob", "2024-01-02T00:00:00Z")})));
      });
  auto merged = ResolveAll(d, fk);
  ASSERT_TRUE(merged) << merged.error().Message();
  auto got = NewFolderStateSnapshot(d.f.index, *merged)->AppDataLocation("app-1");
  ASSERT_TRUE(got && got->Found);
  ASSERT_EQ(got->Value.Folders.size(), 3u);
  EXPECT_EQ(got->Value.Folders[0].Folder, "local");
  EXPECT_EQ(got->Value.Folders[1].Folder, "origin");
  EXPECT_EQ(got->Value.Folders[2].Folder, "shared");
  EXPECT_EQ(got->Value.Folders[2].AllowedBy.DisplayName, "Bob");
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, *merged)), "ok");

  // Every field counts: a merged grant with another grantor is refused.
  d.f.root = *merged;
  auto changed = got->Value;
  changed.Folders[0].AllowedBy.DisplayName = "Eve";
  ASSERT_TRUE(d.Location(changed));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, d.f.root)), "merge changed an App data folder");
}

TEST(FolderConfigurationMerge, LocationsThatWouldPassTheFolderBoundAreRefusedAsAConflict) {
  ConfigDoveza d;
  auto fk = MakeConfigFork(
      d, [&] { ASSERT_TRUE(d.Location(MakeLocation("app-1", ConfigGrants("base", 1)))); },
      [&] { ASSERT_TRUE(d.Location(MakeLocation("app-1", ConfigGrants("l", 60)))); },
      [&] { ASSERT_TRUE(d.Location(MakeLocation("app-1", ConfigGrants("o", 10)))); });
  auto merged = ResolveAll(d, fk);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().Code(), "app_data_folders_exceed_limit");
  // The local folders all stay; four Team folders fit; the six left over are named, five of them by folder.
  EXPECT_EQ(merged.error().Message(),
            "App app-1 would have 70 data folders after the merge, more than 64; remove 6 folders on either side "
            "and merge again (Team folders that do not fit: o004, o005, o006, o007, o008, and 1 more)");

  // A merged state that dropped folders to fit is no valid merge either.
  d.f.root = fk.localRoot;
  auto fitted = ConfigGrants("l", 60);
  for (auto g : ConfigGrants("o", 4)) fitted.push_back(g);
  ASSERT_TRUE(d.Location(MakeLocation("app-1", fitted)));
  EXPECT_EQ(ValidateMerged(d, fk, d.f.root).error().Code(), "app_data_folders_exceed_limit");

  // Resolving it: the person removes folders locally, and the merge of the new local commit fits exactly.
  d.f.root = fk.localRoot;
  ASSERT_TRUE(d.Location(MakeLocation("app-1", ConfigGrants("l", 54))));
  ConfigFork again = fk;
  again.localRoot = d.f.root;
  again.localCommit = d.Commit({fk.localCommit});
  auto fits = ResolveAll(d, again);
  ASSERT_TRUE(fits) << fits.error().Message();
  auto got = NewFolderStateSnapshot(d.f.index, *fits)->AppDataLocation("app-1");
  ASSERT_TRUE(got && got->Found);
  EXPECT_EQ(got->Value.Folders.size(), 64u);
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, again, *fits)), "ok");
}

TEST(FolderConfigurationMerge, MergeChecksOrderAndShortcuts) {
  ConfigDoveza d;
  auto fk = MakeConfigFork(
      d,
      [&] {
        ASSERT_TRUE(d.Preset(MakePreset("p", "Monthly", {"finance"})));
        ASSERT_TRUE(d.Tags("app", {"a"}));
      },
      [&] {
        ASSERT_TRUE(d.Preset(MakePreset("p", "Weekly", {"finance"})));
        ASSERT_TRUE(d.Tags("app", {"a", "l"}));
      },
      [&] {});
  // Nothing differs from a parent: no merge base is looked for, so commits that are not even ConfigDoveza commits pass.
  auto origin = NewFolderStateSnapshot(d.f.index, fk.originRoot);
  EXPECT_EQ(ConfigOutcome(origin->validateMergedFolderConfiguration(Context::Background(), {origin.get(), origin.get()},
                                                             std::string(64, 'c'), d.f.Resolver(),
                                                             std::string(64, 'd'))),
            "ok");
  // Neither side changed anything here: writing merged values keeps the root.
  auto unchanged = NewFolderStateSnapshot(d.f.index, fk.localRoot)
                       ->ResolveMergedAppTagSets(Context::Background(), fk.baseRoot, fk.baseRoot, fk.baseRoot, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, fk.localRoot);

  // Both the Preset and the tags were reverted to the base: the Presets failure is reported.
  d.f.root = fk.originRoot;
  ASSERT_TRUE(d.Tags("app", {"invented"}));
  ASSERT_TRUE(d.Preset(MakePreset("p", "Invented", {"finance"})));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, d.f.root)),
            "merged Preset discarded automatic changes or invented unrelated values");
  d.f.root = fk.localRoot;
  ASSERT_TRUE(d.Tags("app", {"invented"}));
  EXPECT_EQ(ConfigOutcome(ValidateMerged(d, fk, d.f.root)), R"(merge changed App tags: ["invented"])");
}

}  // namespace quillomar::store
