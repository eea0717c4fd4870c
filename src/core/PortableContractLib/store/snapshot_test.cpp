#include "core/PortableContractLib/store/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/deepcopy.h"
#include "core/PortableContractLib/store/records.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/PortableContractLib/store/state_testing.h"

namespace quillomar::store {
namespace snapshot_test {

using portable::testing::Outcome;

struct Holder {
  std::shared_ptr<OutcomeRevisionSnapshot> Ref;
  std::optional<std::vector<std::string>> MaybeList;
  std::optional<std::map<std::string, int>> MaybeMap;
  std::vector<std::shared_ptr<int>> Shared;
};
constexpr auto FieldsOf(portable::RecordTag<Holder>) {
  return std::tuple{portable::Field("ref", &Holder::Ref), portable::Field("maybeList", &Holder::MaybeList),
                    portable::Field("maybeMap", &Holder::MaybeMap), portable::Field("shared", &Holder::Shared)};
}

}  // namespace snapshot_test

using namespace snapshot_test;
using testing::StateFixture;

TEST(ImmutableObjects, IdentityIsProvedBeforeUse) {
  StateFixture f;
  const std::string id = f.PutObject("blob", "payload");
  std::atomic<int> calls{0};
  ObjectResolver counting = [&](std::string_view want) -> Result<ResolvedObject> {
    ++calls;
    return f.Resolver()(want);
  };
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, id.substr(1), id + "0", std::string()}) {
    EXPECT_EQ(Outcome(readImmutableObject(counting, bad)), "immutable object requires a resolver and identity") << bad;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Outcome(readImmutableObject(nullptr, id)), "immutable object requires a resolver and identity");

  auto got = readImmutableObject(counting, id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ObjectType, "blob");
  EXPECT_EQ(got->Payload, "payload");

  // A store that hands out other bytes (or another type) under the identity is caught.
  f.Memory()->Force(id, "blob", "forged");
  EXPECT_EQ(Outcome(readImmutableObject(counting, id)), "immutable object identity differs");
  f.Memory()->Force(id, "tree", "payload");
  EXPECT_EQ(Outcome(readImmutableObject(counting, id)), "immutable object identity differs");
  f.Memory()->Force(id, "bogus", "payload");
  EXPECT_EQ(Outcome(readImmutableObject(counting, id)), "immutable object identity differs");
  // The resolver's own failure passes through.
  const std::string missing(64, 'a');
  auto absent = readImmutableObject(counting, missing);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNotExist()));
}

TEST(StateRecords, DecodingChecksKindThenIdentityThenShape) {
  StateFixture f;
  f.Put("outcome_groups", "wrong_kind", "g1", R"({"id":"g1"})");
  f.Put("outcome_revisions", "outcome_revision", "r1", R"({"id":"r1","parentIds":["r0"]})");
  f.Put("outcome_revisions", "outcome_revision", "r2", R"({"parentIds":[]})");
  f.Put("outcome_revisions", "outcome_revision", "r3", R"({"id":"other","parentIds":[]})");
  f.Put("outcome_revisions", "outcome_revision", "r4", R"({"id":"r4","parentIds":[],"extra":1})");
  f.Put("outcome_revisions", "outcome_revision", "r5", R"({"id":"r5","parentIds":"r0"})");
  f.Put("outcome_revisions", "outcome_revision", "r6", R"(["r6"])");
  auto snapshot = f.Snapshot();

  auto group = loadFolderStateRecord<json::Value>(*snapshot, "outcome_groups", "g1", "outcome_group");
  EXPECT_EQ(Outcome(group), "unexpected outcome_groups record kind");

  const struct {
    std::string key, want;
  } cases[] = {
      {"r1", "ok"},
      {"r2", "record identity differs from index"},
      {"r3", "record identity differs from index"},
      {"r4", "decode portable payload: extra: unknown field"},
      {"r5", "decode portable payload: parentIds: cannot decode string into array"},
      {"r6", "record identity differs from index"},
  };
  for (const auto& c : cases) {
    auto got = loadFolderStateRecord<OutcomeRevisionSnapshot>(*snapshot, "outcome_revisions", c.key,
                                                              "outcome_revision");
    const std::string outcome = Outcome(got);
    if (c.want.starts_with("decode portable payload")) {
      EXPECT_TRUE(outcome.starts_with("decode portable payload: ")) << c.key << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.want) << c.key;
    }
  }
  auto r1 = loadFolderStateRecord<OutcomeRevisionSnapshot>(*snapshot, "outcome_revisions", "r1", "outcome_revision");
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->Found);
  EXPECT_EQ(r1->Value.ParentIDs, std::vector<std::string>{"r0"});
  EXPECT_EQ(r1->ObjectID, snapshot->Collections().Get("outcome_revisions", "r1")->ObjectID);

  auto absent = loadFolderStateRecord<OutcomeRevisionSnapshot>(*snapshot, "outcome_revisions", "nope",
                                                               "outcome_revision");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Found);
  auto noCollection = loadFolderStateRecord<json::Value>(*snapshot, "delivery_presets", "p", "delivery_preset");
  ASSERT_TRUE(noCollection);
  EXPECT_FALSE(noCollection->Found);

  // Raw JSON keeps exact numbers.
  f.Put("activity", "activity_entry", "a1", R"({"id":"a1","n":1.50})");
  auto raw = loadFolderStateRecord<json::Value>(*f.Snapshot(), "activity", "a1", "activity_entry");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Value.Find("n")->Text(), "1.50");
}

TEST(StateRecords, BusinessRecordChanges) {
  StateFixture f;
  auto snapshot = f.Snapshot();
  OutcomeRevisionSnapshot revision{"o1", {"o0"}};
  EXPECT_EQ(Outcome(snapshot->recordChange("app_tags", "app_tag_set", "o1", "", revision, {})),
            "invalid business record identity");
  EXPECT_EQ(Outcome(snapshot->recordChange("outcome_revisions", "outcome_revision", "a/b", "", revision, {})),
            "invalid business record identity");
  const std::string dep = f.PutObject("blob", "x");
  auto change = snapshot->recordChange("outcome_revisions", "outcome_revision", "o1", "", revision, {dep});
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(change->Collection, "outcome_revisions");
  EXPECT_EQ(change->Key, "o1");
  EXPECT_EQ(change->ExpectedObjectID, "");
  EXPECT_EQ(snapshot->Root(), "");  // nothing applied

  auto stored = stateindex::testing::RecordOfHex(f.index, change->ObjectID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Version, 1);
  EXPECT_EQ(stored->Data, R"({"id":"o1","parentIds":["o0"]})");
  EXPECT_EQ(stored->Objects, std::vector<std::string>{dep});
  // The same value written as raw JSON in another member order is the same record object.
  auto same = snapshot->recordChange("outcome_revisions", "outcome_revision", "o1", "",
                                     *json::Parse(R"({"parentIds":["o0"],"id":"o1"})"), {dep});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ObjectID, change->ObjectID);

  ASSERT_TRUE(f.Set("outcome_revisions", "o1", change->ObjectID));
  auto reread = loadFolderStateRecord<OutcomeRevisionSnapshot>(*f.Snapshot(), "outcome_revisions", "o1",
                                                               "outcome_revision");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->ObjectID, change->ObjectID);
  EXPECT_EQ(reread->Value.ParentIDs, revision.ParentIDs);
}

TEST(StateSnapshot, RootTextsAreReadWhereTheyReachTheIndex) {
  StateFixture f;
  const Context ctx = Context::Background();
  const std::string record = f.PutRecord("note", "a", "{}");
  auto snapshot = f.Snapshot();
  auto set = snapshot->SetTopLevel("", {{"a", "", record}});
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ(set->size(), 64u);
  // Removing the only key again gives the empty state back.
  auto removed = snapshot->SetTopLevel(*set, {{"a", record, ""}});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, "");
  auto applied = snapshot->ApplyTopLevel("", {{"a", "", record}});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, *set);
  std::vector<std::string> visited;
  ASSERT_TRUE(snapshot->VisitTopLevelChanges(ctx, "", *set, [&](std::string_view key, std::string_view,
                                                                 std::string_view) {
    visited.emplace_back(key);
    return Ok();
  }));
  EXPECT_EQ(visited, std::vector<std::string>{"a"});

  // Texts that name no state: refused where they are read, unless nothing needs reading.
  EXPECT_TRUE(snapshot->VisitTopLevelChanges(ctx, "nope", "nope", nullptr));
  auto unchanged = snapshot->ApplyTopLevel("nope", {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "nope");
  struct Case {
    const char* name;
    Status got;
    const char* want;
  };
  auto status = [](const auto& r) -> Status { return r ? Ok() : Fail(r.error()); };
  const Case cases[] = {
      {"visit", snapshot->VisitTopLevelChanges(ctx, "nope", *set, nullptr), "invalid object hash"},
      {"apply", status(snapshot->ApplyTopLevel("nope", {{"a", "", record}})), "invalid object hash"},
      {"set", status(snapshot->SetTopLevel("nope", {{"a", "", record}})), "invalid object hash"},
      {"set a bad id", status(snapshot->SetTopLevel("", {{"a", "", "xyz"}})), "invalid indexed state entry"},
      {"entry record", status(snapshot->EntryRecord("xyz")), "invalid object hash"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
}

TEST(StateSnapshot, SuccessorTableIsSetOnce) {
  StateFixture f;
  auto snapshot = f.Snapshot();
  EXPECT_EQ(snapshot->RevisionChildren(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto table = std::make_shared<const SuccessorTable>(SuccessorTable{{"o" + std::to_string(i), {}}});
      if (snapshot->SetRevisionChildren(table) == table) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_NE(snapshot->RevisionChildren(), nullptr);
  EXPECT_EQ(snapshot->RevisionChildren()->size(), 1u);
}

TEST(DeepCopy, SharesNothingAndKeepsAbsence) {
  Holder h;
  h.Ref = std::make_shared<OutcomeRevisionSnapshot>(OutcomeRevisionSnapshot{"o", {"p"}});
  h.MaybeList = std::vector<std::string>{};
  h.Shared = {std::make_shared<int>(1), nullptr};
  Holder c = deepCopy(h);
  ASSERT_NE(c.Ref, nullptr);
  EXPECT_NE(c.Ref.get(), h.Ref.get());
  EXPECT_EQ(c.Ref->ParentIDs, h.Ref->ParentIDs);
  ASSERT_TRUE(c.MaybeList.has_value());
  EXPECT_TRUE(c.MaybeList->empty());
  EXPECT_FALSE(c.MaybeMap.has_value());
  ASSERT_EQ(c.Shared.size(), 2u);
  EXPECT_NE(c.Shared[0].get(), h.Shared[0].get());
  EXPECT_EQ(*c.Shared[0], 1);
  EXPECT_EQ(c.Shared[1], nullptr);
  *c.Shared[0] = 2;
  c.Ref->ParentIDs.push_back("q");
  EXPECT_EQ(*h.Shared[0], 1);
  EXPECT_EQ(h.Ref->ParentIDs.size(), 1u);
}

TEST(StateFixture, DefinitionCommitsReadBackThroughTheResolver) {
  for (bool onDisk : {false, true}) {
    auto f = onDisk ? std::make_unique<StateFixture>(StateFixture::OnDisk{}) : std::make_unique<StateFixture>();
    const std::string first = f->DefinitionCommit("apps", "app-1", R"({"name":"A"})");
    const std::string second = f->DefinitionCommit("apps", "app-1", R"({"name":"B"})", "update", first);
    ASSERT_EQ(first.size(), 64u) << onDisk;
    auto object = readImmutableObject(f->Resolver(), second);
    ASSERT_TRUE(object) << object.error().Message();
    EXPECT_EQ(object->ObjectType, "commit");
    auto c = commit::DecodeSharedCommit(object->Payload);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Parents, std::vector<std::string>{first});
    EXPECT_TRUE(commit::ValidatePortableRefCommit("apps", "app-1", *c).has_value());
    auto payload = readImmutableObject(f->Resolver(), c->TargetHash);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->Payload, R"({"name":"B"})");

    f->Put("outcome_order", "outcome_order", "k1", R"({"id":"k1","outcomeId":"o1"})");
    auto order = loadFolderStateRecord<OutcomeOrderRecord>(*f->Snapshot(), "outcome_order", "k1", "outcome_order");
    ASSERT_TRUE(order) << order.error().Message();
    EXPECT_EQ(order->Value.OutcomeID, "o1");
  }
}

}  // namespace quillomar::store
