#include "core/PortableContractLib/store/outcomes.h"

#include <gtest/gtest.h>

#include <set>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace outcomes_test {

using portable::testing::Outcome;
using testing::OutcomeState;
using testing::OutcomeVersion;

const std::string kObject(64, 'e');

}  // namespace outcomes_test

using namespace outcomes_test;

TEST(OutcomeRecords, GroupJSONCarriesDefinitionMembersAtTopLevel) {
  OutcomeGroupSnapshot g = OutcomeVersion("outcome-1");
  g.ItemFileObjects["i1"]["docs/a.md"] = kObject;
  g.ChatFileObjects["chat-1"] = kObject;
  auto text = portable::EncodeCanonical(g);
  ASSERT_TRUE(text.has_value());
  auto value = json::Parse(*text);
  ASSERT_TRUE(value.has_value());
  EXPECT_NE(value->Find("id"), nullptr);
  EXPECT_NE(value->Find("submittedAt"), nullptr);
  EXPECT_NE(value->Find("chatFileObjects"), nullptr);
  EXPECT_EQ(value->Find("captureFileObjects"), nullptr);  // omitted when empty

  OutcomeGroupSnapshot back;
  ASSERT_TRUE(portable::DecodeStrict(*text, back));
  EXPECT_TRUE(back == g);

  // itemFileObjects is written even when empty; other tables are left out.
  auto bare = portable::EncodeCanonical(OutcomeVersion("outcome-2"));
  EXPECT_NE(bare->find("\"itemFileObjects\":{}"), std::string::npos);
  EXPECT_EQ(bare->find("appliedFiles"), std::string::npos);

  OutcomeDecisionSnapshot d;
  d.ID = "outcome-1";
  d.OutcomeID = "outcome-1";
  d.Kind = "confirmed";
  auto decision = portable::EncodeCanonical(d);
  EXPECT_NE(decision->find("\"kind\":\"confirmed\""), std::string::npos);
  EXPECT_EQ(decision->find("resolvedDecisionIds"), std::string::npos);
}

TEST(OutcomeRecords, ReadingMemoisesAndHandsOutCopies) {
  OutcomeState f;
  const std::string revision = f.Submit(OutcomeVersion("outcome-1"));
  auto snapshot = f.Snapshot();

  auto first = snapshot->OutcomeGroup("outcome-1");
  ASSERT_TRUE(first.has_value()) << Outcome(first);
  EXPECT_TRUE(first->Found);
  EXPECT_EQ(first->Revision, revision);
  EXPECT_EQ(first->Group.Title, "Q3 report");
  EXPECT_EQ(snapshot->outcomeGroups.Size(), 1u);
  EXPECT_TRUE(validatedGroupCache().Lookup(revision, "outcome-1").has_value());

  first->Group.Title = "changed by the caller";
  auto second = snapshot->FolderOutcomeGroup("outcome-1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Group.Title, "Q3 report");
  EXPECT_EQ(second->Revision, revision);

  // A new snapshot of the same root takes the validated group from the process cache.
  auto other = f.Snapshot()->OutcomeGroup("outcome-1");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->Group == second->Group);

  auto absent = snapshot->OutcomeGroup("outcome-2");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->Found);
  EXPECT_EQ(absent->Revision, "");

  EXPECT_EQ(Outcome(snapshot->FolderOutcomeGroup(" outcome-1")), "invalid Outcome identity");
  EXPECT_EQ(Outcome(snapshot->FolderOutcomeGroup("")), "invalid Outcome identity");
}

TEST(OutcomeRecords, BadGroupRecords) {
  struct Case {
    const char* name;
    std::string kind;
    std::string data;
    std::string want;
  };
  const std::string good = testing::EncodedGroup(OutcomeVersion("outcome-1"));
  std::string extra = good;
  extra.insert(1, "\"surprise\":1,");
  OutcomeGroupSnapshot invalid = OutcomeVersion("outcome-1");
  invalid.Title = "";
  const Case cases[] = {
      {"wrong kind", "outcome_order", good, "unexpected outcome_groups record kind"},
      {"other identity", "outcome_group", testing::EncodedGroup(OutcomeVersion("outcome-9")),
       "record identity differs from index"},
      {"undeclared member", "outcome_group", extra, "unknown"},
      {"invalid definition", "outcome_group", testing::EncodedGroup(invalid), "invalid Outcome title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutcomeState f;
    const std::string revision = f.Put(kOutcomeGroupsCollection, c.kind, "outcome-1", c.data);
    auto snapshot = f.Snapshot();
    auto got = snapshot->OutcomeGroup("outcome-1");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    // A failed read is neither memoised nor cached.
    EXPECT_EQ(snapshot->outcomeGroups.Size(), 0u);
    EXPECT_FALSE(validatedGroupCache().Lookup(revision, "outcome-1").has_value());
  }
}

TEST(OutcomeRecords, ValidatedGroupCacheBounds) {
  const OutcomeGroupSnapshot g = OutcomeVersion("outcome-1");
  const std::string r1(64, '1'), r2(64, '2'), r3(64, '3');

  // Entries: the least recently used leaves first; a lookup refreshes an entry.
  ValidatedGroupCache byCount(2, 1000);
  byCount.Insert(r1, "outcome-1", g, 10);
  byCount.Insert(r2, "outcome-1", g, 10);
  EXPECT_TRUE(byCount.Lookup(r1, "outcome-1").has_value());
  byCount.Insert(r3, "outcome-1", g, 10);
  EXPECT_TRUE(byCount.Lookup(r1, "outcome-1").has_value());
  EXPECT_FALSE(byCount.Lookup(r2, "outcome-1").has_value());
  EXPECT_TRUE(byCount.Lookup(r3, "outcome-1").has_value());
  EXPECT_EQ(byCount.Cost(), 20u);
  // The identity is part of the key.
  EXPECT_FALSE(byCount.Lookup(r1, "outcome-2").has_value());

  // Bytes: a new entry pushes out old ones until the total fits; an entry alone over the bound never enters.
  ValidatedGroupCache byBytes(256, 100);
  byBytes.Insert(r1, "outcome-1", g, 60);
  byBytes.Insert(r2, "outcome-1", g, 60);
  EXPECT_FALSE(byBytes.Lookup(r1, "outcome-1").has_value());
  EXPECT_EQ(byBytes.Cost(), 60u);
  byBytes.Insert(r3, "outcome-1", g, 101);
  EXPECT_FALSE(byBytes.Lookup(r3, "outcome-1").has_value());
  EXPECT_TRUE(byBytes.Lookup(r2, "outcome-1").has_value());
  byBytes.Insert(r3, "outcome-1", g, 100);
  EXPECT_EQ(byBytes.Size(), 1u);

  // An existing key keeps its value.
  OutcomeGroupSnapshot renamed = g;
  renamed.Title = "other";
  byBytes.Insert(r3, "outcome-1", renamed, 1);
  EXPECT_EQ(byBytes.Lookup(r3, "outcome-1")->Title, "Q3 report");

  // The process cache: 32 MiB of record data is the most one group may cost.
  validatedGroupCache().Insert(std::string(64, '7'), "huge", g, kValidatedGroupCacheBytes + 1);
  EXPECT_FALSE(validatedGroupCache().Lookup(std::string(64, '7'), "huge").has_value());
  EXPECT_EQ(kValidatedGroupCacheEntries, 256u);
  EXPECT_EQ(kValidatedGroupCacheBytes, 33554432u);
}

TEST(OutcomeRecords, Decisions) {
  OutcomeState f;
  f.Submit(OutcomeVersion("outcome-1"));
  EXPECT_FALSE(f.Snapshot()->OutcomeGroupDecision("outcome-1")->Found);

  OutcomeDecisionSnapshot d;
  d.ID = "outcome-1";
  d.OutcomeID = "outcome-1";
  d.ExpectedRevisionID = f.revisions["outcome-1"];
  d.ActorID = "reviewer-1";
  d.Kind = "changes_requested";
  d.DecidedAt = "2024-03-16T00:00:00Z";
  const std::string id =
      f.Put(kOutcomeDecisionsCollection, kOutcomeDecisionKind, "outcome-1", *portable::EncodeCanonical(d));
  auto got = f.Snapshot()->OutcomeGroupDecision("outcome-1");
  ASSERT_TRUE(got.has_value()) << Outcome(got);
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->DecisionID, id);
  EXPECT_TRUE(got->Decision == d);

  f.Put(kOutcomeDecisionsCollection, kOutcomeDecisionKind, "outcome-1", R"({"id":"outcome-1","verdict":"yes"})");
  EXPECT_FALSE(f.Snapshot()->OutcomeGroupDecision("outcome-1").has_value());
}

TEST(OutcomeRecords, RequireRecordReferences) {
  OutcomeState f;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  f.Put(kOutcomeGroupsCollection, kOutcomeGroupKind, "outcome-1", testing::EncodedGroup(OutcomeVersion("outcome-1")),
        {a, b});
  auto s = f.Snapshot();
  EXPECT_EQ(Outcome(s->requireRecordReferences(kOutcomeGroupsCollection, "outcome-1", {a, "", b})), "ok");
  EXPECT_EQ(Outcome(s->requireRecordReferences(kOutcomeGroupsCollection, "outcome-1", {b})), "ok");
  EXPECT_EQ(Outcome(s->requireRecordReferences(kOutcomeGroupsCollection, "outcome-1", {a, c})),
            "record omits a required immutable object reference");
  EXPECT_EQ(Outcome(s->requireRecordReferences(kOutcomeGroupsCollection, "outcome-2", {})),
            "required record is missing");
}

TEST(OutcomeRecords, ChangesSinceABase) {
  OutcomeState f;
  f.Submit(OutcomeVersion("outcome-1"));
  const std::string base = f.root;
  f.Submit(OutcomeVersion("outcome-2", {"outcome-1"}));
  f.Put(kOutcomeDecisionsCollection, kOutcomeDecisionKind, "outcome-3", R"({"id":"outcome-3"})");
  f.Put("app_tags", "app_tag_set", "outcome-4", R"({"id":"outcome-4"})");
  auto s = f.Snapshot();

  auto changed = s->ChangedOutcomeIDs(Context::Background(), base);
  ASSERT_TRUE(changed.has_value()) << Outcome(changed);
  EXPECT_EQ(*changed, (std::set<std::string>{"outcome-2", "outcome-3"}));

  std::vector<std::string> seen;
  auto visit = [&](std::string_view revision, const OutcomeGroupSnapshot& g) -> Status {
    EXPECT_EQ(revision, f.revisions[g.ID]);
    seen.push_back(g.ID);
    return Ok();
  };
  ASSERT_EQ(Outcome(s->VisitNewOutcomeGroups(Context::Background(), base, visit)), "ok");
  EXPECT_EQ(seen, std::vector<std::string>{"outcome-2"});
  seen.clear();
  ASSERT_EQ(Outcome(s->VisitNewOutcomeGroups(Context::Background(), "", visit)), "ok");
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), (std::set<std::string>{"outcome-1", "outcome-2"}));

  // The visitor's failure ends the walk.
  EXPECT_EQ(Outcome(s->VisitNewOutcomeGroups(Context::Background(), "",
                                             [](std::string_view, const OutcomeGroupSnapshot&) -> Status {
                                               return Fail(Error("stop"));
                                             })),
            "stop");

  // A submitted group replaced in place, and a removed one.
  OutcomeGroupSnapshot edited = OutcomeVersion("outcome-1");
  edited.Title = "rewritten";
  f.Put(kOutcomeGroupsCollection, kOutcomeGroupKind, "outcome-1", testing::EncodedGroup(edited));
  EXPECT_EQ(Outcome(f.Snapshot()->VisitNewOutcomeGroups(Context::Background(), base, visit)),
            "submitted Outcome was modified");
  ASSERT_TRUE(f.Set(kOutcomeGroupsCollection, "outcome-1", ""));
  seen.clear();
  EXPECT_EQ(Outcome(f.Snapshot()->VisitNewOutcomeGroups(Context::Background(), base, visit)), "ok");
  EXPECT_EQ(seen, std::vector<std::string>{"outcome-2"});
}

}  // namespace quillomar::store
