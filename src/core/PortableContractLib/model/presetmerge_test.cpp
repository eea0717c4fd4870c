#include "core/PortableContractLib/model/presetmerge.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace presetmerge_test {

using testing::Outcome;

DeliveryPresetDefinition Base() {
  DeliveryPresetDefinition p;
  p.FormatVersion = 1;
  p.ID = "preset";
  p.Title = "Monthly";
  p.Tags = {"finance"};
  return p;
}

DeliveryObject PresetObject(std::string id, std::string kind, std::string path, std::string title = "") {
  DeliveryObject o;
  o.ID = std::move(id);
  o.Kind = std::move(kind);
  o.Path = std::move(path);
  o.Title = std::move(title);
  return o;
}

DeliveryPresetDefinition WithObjects(std::vector<DeliveryObject> objects) {
  DeliveryPresetDefinition p = Base();
  p.Objects = std::move(objects);
  return p;
}

std::vector<std::string> IDs(const DeliveryPresetMerge& m) {
  std::vector<std::string> out;
  for (const PresetMergeField& f : m.Fields) out.push_back(f.ID + " " + f.Status);
  return out;
}

std::vector<std::string> ObjectIDs(const DeliveryPresetMerge& m) {
  std::vector<std::string> out;
  if (m.Value) {
    for (const DeliveryObject& o : m.Value->Objects) out.push_back(o.ID);
  }
  return out;
}

}  // namespace presetmerge_test

using namespace presetmerge_test;

TEST(PresetMerge, FieldIdentities) {
  EXPECT_EQ(presetFieldID({}), "/");
  EXPECT_EQ(presetFieldID({"title"}), "/title");
  EXPECT_EQ(presetFieldID({"objects", "a/b~c"}), "/objects/a~1b~0c");
  // "~" is written first, so "~1" in a name stays distinguishable from "/".
  EXPECT_EQ(presetFieldID({"~/"}), "/~0~1");
}

TEST(PresetMerge, StatusesAndChoices) {
  const DeliveryPresetDefinition base = Base();
  DeliveryPresetDefinition titled = Base();
  titled.Title = "Weekly";
  DeliveryPresetDefinition titled2 = Base();
  titled2.Title = "Daily";
  DeliveryPresetDefinition tagged = Base();
  tagged.Tags = {"finance", "q1"};
  DeliveryPresetDefinition both = titled;
  both.Tags = tagged.Tags;

  auto same = MergeDeliveryPresets(base, base, base, {});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Complete);
  EXPECT_TRUE(same->Fields.empty());
  EXPECT_EQ(same->Value, base);

  auto twoSides = MergeDeliveryPresets(base, titled, tagged, {});
  ASSERT_TRUE(twoSides);
  EXPECT_EQ(IDs(*twoSides), (std::vector<std::string>{"/tags origin", "/title local"}));
  EXPECT_EQ(twoSides->Value, both);
  EXPECT_EQ(twoSides->ValueJSON, *EncodeCanonical(both));

  auto sameChange = MergeDeliveryPresets(base, titled, titled, {});
  EXPECT_EQ(IDs(*sameChange), (std::vector<std::string>{"/title both"}));

  auto conflict = MergeDeliveryPresets(base, titled, titled2, {});
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(conflict->Complete);
  EXPECT_EQ(conflict->ValueJSON, "");
  EXPECT_FALSE(conflict->Value);
  ASSERT_EQ(IDs(*conflict), (std::vector<std::string>{"/title conflict"}));
  EXPECT_FALSE(conflict->Fields[0].Result.Present);
  EXPECT_EQ(conflict->Fields[0].Local.JSON, "\"Weekly\"");

  auto custom = MergeDeliveryPresets(base, titled, titled2, {{"/title", "custom:\"Both\""}});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->Value->Title, "Both");
  EXPECT_EQ(IDs(*custom), (std::vector<std::string>{"/title resolved"}));
  EXPECT_EQ(MergeDeliveryPresets(base, titled, titled2, {{"/title", "use_origin"}})->Value->Title, "Daily");

  struct Case {
    std::map<std::string, std::string> choices;
    std::string want;
  };
  const Case cases[] = {
      {{{"/title", "mine"}}, "invalid Preset field choice"},
      {{{"/title", "custom:\"a\" 1"}}, "portable payload has trailing JSON"},
      {{{"/title", "custom:" + std::string(4194305, ' ')}}, "Preset final value exceeds configuration budget"},
      {{{"/title", "use_local"}, {"/tags", "use_local"}}, "Preset field choice is stale or unknown: /tags"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(MergeDeliveryPresets(base, titled, titled2, c.choices)), c.want);
  EXPECT_EQ(Outcome(MergeDeliveryPresets(base, titled, base, {{"/title", "use_local"}})),
            "Preset field choice is stale or unknown: /title");
  DeliveryPresetDefinition other = Base();
  other.ID = "other";
  EXPECT_EQ(Outcome(MergeDeliveryPresets(base, other, base, {})), "Preset merge identity changed");
}

TEST(PresetMerge, WholePresetDecisions) {
  const DeliveryPresetDefinition base = Base();
  DeliveryPresetDefinition edited = Base();
  edited.Title = "Edited";

  auto deleted = MergeDeliveryPresets(base, std::nullopt, base, {});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->Complete);
  EXPECT_EQ(deleted->ValueJSON, "null");
  EXPECT_EQ(IDs(*deleted), (std::vector<std::string>{"/ local"}));

  auto open = MergeDeliveryPresets(base, std::nullopt, edited, {});
  EXPECT_EQ(IDs(*open), (std::vector<std::string>{"/ conflict"}));
  auto kept = MergeDeliveryPresets(base, std::nullopt, edited, {{"/", "use_origin"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(IDs(*kept), (std::vector<std::string>{"/ resolved"}));
  EXPECT_EQ(kept->Value, edited);
  EXPECT_EQ(MergeDeliveryPresets(base, std::nullopt, edited, {{"/", "custom:null"}})->ValueJSON, "null");

  // Each side adds the same playbook under another id: both sides are valid, their union is not. The whole Preset
  // becomes one decision, which a "/" choice then settles.
  DeliveryPresetDefinition withA = WithObjects({PresetObject("f", "file", "a.txt")});
  DeliveryPresetDefinition baseFile = withA;
  withA.Objects.push_back(PresetObject("p1", "playbook", "rules.md"));
  DeliveryPresetDefinition withB = baseFile;
  withB.Objects.push_back(PresetObject("p2", "playbook", "rules.md"));
  auto clash = MergeDeliveryPresets(baseFile, withA, withB, {});
  ASSERT_TRUE(clash) << clash.error().Message();
  EXPECT_EQ(IDs(*clash), (std::vector<std::string>{"/ conflict"}));
  auto decided = MergeDeliveryPresets(baseFile, withA, withB, {{"/", "use_local"}});
  ASSERT_TRUE(decided) << decided.error().Message();
  EXPECT_EQ(decided->Value, withA);
}

TEST(PresetMerge, ObjectsByIdentity) {
  const DeliveryPresetDefinition base = WithObjects({PresetObject("a", "file", "a.txt"), PresetObject("b", "file", "b.txt"),
                                                    PresetObject("c", "file", "c.txt")});
  DeliveryPresetDefinition localReordered = WithObjects({PresetObject("c", "file", "c.txt"), PresetObject("a", "file", "a.txt"),
                                                        PresetObject("b", "file", "b.txt")});
  auto localOrder = MergeDeliveryPresets(base, localReordered, base, {});
  EXPECT_EQ(ObjectIDs(*localOrder), (std::vector<std::string>{"c", "a", "b"}));

  DeliveryPresetDefinition originReordered = WithObjects({PresetObject("b", "file", "b.txt"), PresetObject("c", "file", "c.txt"),
                                                         PresetObject("a", "file", "a.txt")});
  auto originOrder = MergeDeliveryPresets(base, localReordered, originReordered, {});
  EXPECT_EQ(ObjectIDs(*originOrder), (std::vector<std::string>{"b", "c", "a"}));

  DeliveryPresetDefinition localAdded = base;
  localAdded.Objects.insert(localAdded.Objects.begin(), PresetObject("n", "file", "n.txt"));
  DeliveryPresetDefinition originAdded = base;
  originAdded.Objects.push_back(PresetObject("o", "file", "o.txt"));
  auto added = MergeDeliveryPresets(base, localAdded, originAdded, {});
  EXPECT_EQ(ObjectIDs(*added), (std::vector<std::string>{"a", "b", "c", "o", "n"}));

  // One side changes the kind, the other the title: the whole object is one conflicting field.
  DeliveryPresetDefinition kindChanged = base;
  kindChanged.Objects[0].Kind = "folder";
  DeliveryPresetDefinition retitled = base;
  retitled.Objects[0].Title = "A";
  auto whole = MergeDeliveryPresets(base, kindChanged, retitled, {});
  EXPECT_EQ(IDs(*whole), (std::vector<std::string>{"/objects/a conflict"}));
  auto member = MergeDeliveryPresets(base, base, retitled, {});
  EXPECT_EQ(IDs(*member), (std::vector<std::string>{"/objects/a/title origin"}));

  DeliveryPresetDefinition addX1 = base, addX2 = base;
  addX1.Objects.push_back(PresetObject("x", "file", "x1.txt"));
  addX2.Objects.push_back(PresetObject("x", "file", "x2.txt"));
  EXPECT_EQ(IDs(*MergeDeliveryPresets(base, addX1, addX2, {})), (std::vector<std::string>{"/objects/x conflict"}));
  EXPECT_EQ(Outcome(MergeDeliveryPresets(base, addX1, addX2,
                                         {{"/objects/x", R"(custom:{"id":"y","kind":"file","path":"y.txt"})"}})),
            "Preset object identity cannot change during merge");
  auto dropped = MergeDeliveryPresets(base, addX1, addX2, {{"/objects/x", "custom:null"}});
  EXPECT_EQ(ObjectIDs(*dropped), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PresetMerge, ParameterNamesAreEscaped) {
  DeliveryObject app;
  app.ID = "app1";
  app.Kind = "app";
  app.AppID = "report";
  app.Parameters = AppParameterSnapshot{"v1", AppParameterValues{{"a~b", json::Value::Int(1)}}};
  const DeliveryPresetDefinition base = WithObjects({app});
  DeliveryPresetDefinition changed = base;
  (*changed.Objects[0].Parameters->Values)["a~b"] = *json::Value::Number("2.50");
  auto m = MergeDeliveryPresets(base, base, changed, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(IDs(*m), (std::vector<std::string>{"/objects/app1/parameters/values/a~0b origin"}));
  EXPECT_EQ(m->Fields[0].Result.JSON, "2.50");

  DeliveryPresetDefinition newContract = base;
  newContract.Objects[0].Parameters->ContractVersion = "v2";
  EXPECT_EQ(IDs(*MergeDeliveryPresets(base, newContract, changed, {})),
            (std::vector<std::string>{"/objects/app1/parameters conflict"}));
}

TEST(PresetMerge, ValidatingAProposal) {
  const DeliveryPresetDefinition base = Base();
  DeliveryPresetDefinition titled = Base();
  titled.Title = "Weekly";
  DeliveryPresetDefinition titled2 = Base();
  titled2.Title = "Daily";
  EXPECT_EQ(Outcome(ValidateMergedDeliveryPreset(base, base, titled, titled)), "ok");
  EXPECT_EQ(Outcome(ValidateMergedDeliveryPreset(base, base, titled, base)),
            "merged Preset discarded automatic changes or invented unrelated values");
  DeliveryPresetDefinition decided = Base();
  decided.Title = "Chosen";
  EXPECT_EQ(Outcome(ValidateMergedDeliveryPreset(base, titled, titled2, decided)), "ok");
  DeliveryPresetDefinition invented = decided;
  invented.Tags = {"new"};
  EXPECT_EQ(Outcome(ValidateMergedDeliveryPreset(base, titled, titled2, invented)),
            "merged Preset discarded automatic changes or invented unrelated values");
  EXPECT_EQ(Outcome(ValidateMergedDeliveryPreset(base, std::nullopt, base, std::nullopt)), "ok");
}

}  // namespace quillomar::portable
