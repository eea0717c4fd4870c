#include <gtest/gtest.h>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace changevalidation_test {

using testing::OutcomeVersion;

std::string ChangeOutcome(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

struct ChangeWorld {
  testing::OutcomeState f;
  testing::Definitions d{f};

  std::string FolderCommit(std::vector<std::string> parents) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2024-01-02T03:04:05Z";
    c.Message = "commit " + std::to_string(++made);
    c.TargetHash = f.PutObject(objects::ObjectTypeBlob, "tree");
    c.StateRoot = f.root;
    c.Parents = std::move(parents);
    auto text = objects::canonicalJSON(c);
    return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }
  Status Changes(std::string_view base) {
    const Context& ctx = Context::Background();
    return f.Snapshot()->ValidateChanges(&ctx, base, f.Resolver());
  }
  int made = 0;
};

}  // namespace changevalidation_test

using namespace changevalidation_test;

TEST(CommitTransition, ParentCountDecidesTheCheck) {
  ChangeWorld w;
  const Context& ctx = Context::Background();
  int reads = 0;
  ObjectResolver counting = [&](std::string_view id) -> Result<ResolvedObject> {
    ++reads;
    return w.f.Resolver()(id);
  };
  const std::string garbage(64, 'e');
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {garbage, garbage, garbage}, counting)),
            "Doveza snapshot requires at most two parents");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(nullptr, {}, counting)),
            "snapshot validation requires a context");
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateChanges(nullptr, "", counting)),
            "snapshot validation requires a context");

  w.f.Put("app_tags", "app_tag_set", "app-1", R"({"formatVersion":1,"id":"app-1","tags":["a"]})");
  const std::string first = w.FolderCommit({});
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {}, counting)), "ok");
  // One parent: only what changed since the parent's state is read.
  w.f.Put("rounds", "round", "r1", R"({"id":"r1"})");
  const std::string second = w.FolderCommit({first});
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {first}, counting)),
            "retired business collection cannot be changed: rounds");
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {second}, counting)), "ok");
  EXPECT_NE(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {std::string(64, 'f')}, counting)), "ok");
  // Two parents: judged as a merge, where a retired collection that differs from a parent is let through.
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {first, second}, counting)), "ok");
}

TEST(CommitTransition, CollectionRulesByName) {
  struct Case {
    const char* collection;
    const char* want;
  };
  const Case cases[] = {
      {"rounds", "retired business collection cannot be changed: rounds"},
      {"review_rejections", "retired business collection cannot be changed: review_rejections"},
      {"outcome_groups/extra", "invalid business collection outcome_groups/extra"},
      {"derived/definition_names/apps", "unknown derived collection"},
      {"derived/unknown", "unknown derived collection"},
      {"definitions", "invalid definition collection"},
      {"definitions/unknown", "unsupported snapshot definition domain \"unknown\""},
      {"app_tags", "invalid Doveza configuration record"},
      {"something_new", "ok"},
  };
  for (const Case& c : cases) {
    ChangeWorld w;
    w.f.Put(c.collection, "kind", "k1", R"({"id":"k1"})");
    EXPECT_EQ(ChangeOutcome(w.Changes("")), c.want) << c.collection;
  }
}

TEST(CommitTransition, SubmittedOutcomesOnlyGrow) {
  ChangeWorld w;
  w.f.Submit(OutcomeVersion("o1"));
  const std::string base = w.f.root;
  EXPECT_EQ(ChangeOutcome(w.Changes(base)), "ok");

  w.f.Set("outcome_groups", "o1", "");
  EXPECT_EQ(ChangeOutcome(w.Changes(base)),
            "validate outcome_groups snapshot: cannot remove committed outcome_groups record o1");

  w.f.root = base;
  auto other = OutcomeVersion("o1");
  other.Title = "Rewritten";
  w.f.Set("outcome_groups", "o1", w.f.PutRecord(kOutcomeGroupKind, "o1", testing::EncodedGroup(other)));
  EXPECT_EQ(ChangeOutcome(w.Changes(base)), "validate outcome_groups snapshot: submitted Outcome cannot be rewritten");
}

TEST(CommitTransition, ANewVersionRevisesTheCurrentOne) {
  ChangeWorld w;
  w.f.Submit({OutcomeVersion("o1"), OutcomeVersion("o2", {"o1"}, "2024-03-16T00:00:00Z")});
  auto s = w.f.Snapshot();
  EXPECT_EQ(ChangeOutcome(s->validateOutcomeRevisesCurrent("o2")), "ok");
  EXPECT_EQ(ChangeOutcome(s->validateOutcomeRevisesCurrent("absent")), "ok");
  w.f.Submit(OutcomeVersion("o3", {"o1"}, "2024-03-17T00:00:00Z"));
  EXPECT_EQ(ChangeOutcome(w.f.Snapshot()->validateOutcomeRevisesCurrent("o3")),
            "Outcome o3 revises a version that already has a newer version");
}

TEST(CommitTransition, OnlyDataAndSkillsChangesRunTheirRules) {
  ChangeWorld w;
  // An App entry changes no derived index, so the Data & skills rules have nothing to say.
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", testing::AppDefinitionFor("app-1"))).empty());
  EXPECT_EQ(ChangeOutcome(w.Changes("")), "ok");
  // A Data & skills item whose derived name entry was never written fails those rules.
  const std::string apps = w.f.root;
  ASSERT_FALSE(w.d.Place("capabilities", "db-1", w.d.Item("db-1", "Sales")).empty());
  EXPECT_EQ(ChangeOutcome(w.Changes(apps)), "Data & skills index differs from its entries");
  auto reindexed = w.f.Snapshot()->ReindexDefinitions(Context::Background(), apps, w.f.Resolver());
  ASSERT_TRUE(reindexed) << reindexed.error().Message();
  w.f.root = *reindexed;
  EXPECT_EQ(ChangeOutcome(w.Changes(apps)), "ok");
}

}  // namespace quillomar::store

namespace quillomar::store {

TEST(CommitTransition, DecisionsReplaceExactlyThePreviousOne) {
  ChangeWorld w;
  const std::string revision = w.f.Submit(OutcomeVersion("o1"));
  auto decision = [&](std::string_view extra) {
    return R"({"id":"o1","outcomeId":"o1","expectedRevisionId":")" + revision +
           R"(","actorId":"ann","kind":"confirmed","decidedAt":"2024-03-16T00:00:00Z")" + std::string(extra) + "}";
  };
  const std::string base = w.f.root;
  w.f.Put("outcome_decisions", "outcome_decision", "o1",
          decision(R"(,"resolvedDecisionIds":[")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"("])"));
  EXPECT_EQ(ChangeOutcome(w.Changes(base)),
            "validate outcome_decisions snapshot: review conflict resolution requires two merge parents");

  w.f.root = base;
  w.f.Put("outcome_decisions", "outcome_decision", "o1", decision(""));
  const std::string decided = w.f.root;
  w.f.Put("outcome_decisions", "outcome_decision", "o1",
          decision(R"(,"expectedDecisionId":")" + std::string(64, 'c') + "\""));
  EXPECT_EQ(ChangeOutcome(w.Changes(decided)),
            "validate outcome_decisions snapshot: review change must retain the exact previous decision");
}

}  // namespace quillomar::store
