#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace outcomemerge_test {

using testing::OutcomeState;
using testing::OutcomeVersion;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Two sides that start from one state; each side's state is committed as a Doveza commit.
struct Sides {
  OutcomeState s;
  std::string baseRoot;

  // Prepares a version on the current state and applies it; the changes.
  std::vector<stateindex::CollectionChange> Submit(const OutcomeGroupSnapshot& g) {
    auto changes = s.Snapshot()->PrepareOutcomeGroup(s.Resolver(), g);
    EXPECT_TRUE(changes) << g.ID << ": " << changes.error().Message();
    if (!changes) return {};
    s.PlaceAll(*changes);
    return *changes;
  }
  std::string Decide(std::string_view id, std::string kind, std::string expected, std::string actor) {
    auto group = s.Snapshot()->OutcomeGroup(id);
    portable::OutcomeDecision d;
    d.OutcomeID = std::string(id);
    d.ExpectedRevisionID = group->Revision;
    d.ExpectedDecisionID = std::move(expected);
    d.ActorID = std::move(actor);
    d.Kind = std::move(kind);
    if (d.Kind == "changes_requested") d.Feedback = "Check the totals";
    d.DecidedAt = "2024-03-16T09:00:00Z";
    auto change = s.Snapshot()->PrepareOutcomeGroupDecision(d);
    if (!change) return change.error().Message();
    s.PlaceAll({*change});
    return change->ObjectID;
  }
  std::string Commit() {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2024-03-16T10:00:00Z";
    c.Message = "state " + s.root;
    c.TargetHash = s.PutObject(objects::ObjectTypeBlob, "tree");
    c.StateRoot = s.root;
    return s.PutObject(objects::ObjectTypeCommit, *objects::canonicalJSON(c));
  }
  std::string Validate(const std::string& left, const std::string& right) {
    Context ctx = Context::Background();
    return Message(s.Snapshot()->ValidateMergedOutcomes(&ctx, left, right, s.Resolver()));
  }
};

OutcomeGroupSnapshot Reviewed(OutcomeGroupSnapshot g, std::string reviewer, std::vector<std::string> others = {}) {
  g.ReviewerID = std::move(reviewer);
  g.OtherReviewerIDs = std::move(others);
  return g;
}

// Both sides revise the first version of one Delivery history; each side's revision waits on its own reviewer.
struct Revised : Sides {
  OutcomeGroupSnapshot v1 = OutcomeVersion("outcome-1");
  OutcomeGroupSnapshot left = Reviewed(OutcomeVersion("outcome-2a", {"outcome-1"}, "2024-03-16T00:00:00Z"), "rev-l");
  OutcomeGroupSnapshot right = Reviewed(OutcomeVersion("outcome-2b", {"outcome-1"}, "2024-03-16T01:00:00Z"), "rev-r");
  std::string leftCommit, rightCommit, leftRoot, rightRoot;
  std::vector<stateindex::CollectionChange> rightChanges;

  Revised() {
    Submit(v1);
    baseRoot = s.root;
    Submit(left);
    leftRoot = s.root;
    leftCommit = Commit();
    s.root = baseRoot;
    rightChanges = Submit(right);
    rightRoot = s.root;
    rightCommit = Commit();
    // The merge starts from the local side and carries the origin's records over as they are.
    s.root = leftRoot;
    s.PlaceAll(rightChanges);
  }
  OutcomeGroupSnapshot Merged(std::vector<std::string> reviewers) {
    OutcomeGroupSnapshot g = OutcomeVersion("outcome-3", {"outcome-2a", "outcome-2b"}, "2024-03-17T00:00:00Z");
    if (!reviewers.empty()) {
      g.ReviewerID = reviewers.front();
      g.OtherReviewerIDs.assign(reviewers.begin() + 1, reviewers.end());
    }
    return g;
  }
};

TEST(ValidateMergedOutcomesTest, BothSidesKeptAndOneCurrentVersion) {
  Sides t;
  t.baseRoot = t.s.root;
  t.Submit(OutcomeVersion("outcome-a"));
  const std::string leftRoot = t.s.root;
  const std::string leftCommit = t.Commit();
  t.s.root = t.baseRoot;
  t.Submit(OutcomeVersion("outcome-b", {}, "2024-03-16T00:00:00Z"));
  const std::string rightCommit = t.Commit();
  t.s.root = leftRoot;
  t.Submit(OutcomeVersion("outcome-b", {}, "2024-03-16T00:00:00Z"));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit), "ok");

  Context ctx = Context::Background();
  EXPECT_EQ(Message(t.s.Snapshot()->ValidateMergedOutcomes(nullptr, leftCommit, rightCommit, t.s.Resolver())),
            "merge validation requires a context and two parents");
  EXPECT_EQ(Message(t.s.Snapshot()->ValidateMergedOutcomes(&ctx, leftCommit, leftCommit, t.s.Resolver())),
            "merge validation requires a context and two parents");

  // Dropping what the local side added.
  t.s.root = t.baseRoot;
  t.Submit(OutcomeVersion("outcome-b", {}, "2024-03-16T00:00:00Z"));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_order: merge cannot discard or replace immutable outcome_order; resolve the "
            "conflicting Outcome version explicitly");
  // A first version neither side submitted.
  t.s.root = leftRoot;
  t.Submit(OutcomeVersion("outcome-b", {}, "2024-03-16T00:00:00Z"));
  OutcomeGroupSnapshot invented = OutcomeVersion("outcome-c", {}, "2024-03-18T00:00:00Z");
  t.Submit(invented);
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_order: merge invented or rewrote outcome_order record " + *outcomeOrderKey(invented));
}

TEST(ValidateMergedOutcomesTest, TheOriginsRecordCannotReplaceTheLocalOne) {
  Sides t;
  t.baseRoot = t.s.root;
  OutcomeGroupSnapshot mine = OutcomeVersion("outcome-x");
  t.Submit(mine);
  const std::string leftRoot = t.s.root;
  const std::string leftCommit = t.Commit();
  t.s.root = t.baseRoot;
  OutcomeGroupSnapshot theirs = mine;
  theirs.Title = "Q3 report (Team)";
  t.Submit(theirs);
  const std::string theirRevision = t.s.Snapshot()->OutcomeGroup("outcome-x")->Revision;
  const std::string rightCommit = t.Commit();
  t.s.root = leftRoot;
  ASSERT_TRUE(t.s.Set(kOutcomeGroupsCollection, "outcome-x", theirRevision));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_groups: merge cannot discard or replace immutable outcome_groups; resolve the "
            "conflicting Outcome version explicitly");
}

TEST(ValidateMergedOutcomesTest, ConcurrentRevisionsNeedOneMergedVersion) {
  {
    Revised t;
    EXPECT_EQ(t.Validate(t.leftCommit, t.rightCommit), "merge leaves 2 current versions of Delivery history outcome-1");
  }
  {
    Revised t;
    t.Submit(t.Merged({"rev-l", "rev-r"}));
    EXPECT_EQ(t.Validate(t.leftCommit, t.rightCommit), "ok");
  }
  struct Case {
    const char* name;
    std::vector<std::string> reviewers;
    std::string want;
  } cases[] = {
      {"second side's reviewer first", {"rev-r", "rev-l"},
       "validate merged outcome_order: merged version outcome-3 must wait on its parents' reviewers"},
      {"a reviewer missing", {"rev-l"},
       "validate merged outcome_order: merged version outcome-3 must wait on its parents' reviewers"},
  };
  for (const Case& c : cases) {
    Revised t;
    t.Submit(t.Merged(c.reviewers));
    EXPECT_EQ(t.Validate(t.leftCommit, t.rightCommit), c.want) << c.name;
  }
  {
    // The local side's reviewer already confirmed: only the origin's review is still open.
    Revised t;
    t.s.root = t.leftRoot;
    ASSERT_EQ(t.Decide("outcome-2a", "confirmed", "", "rev-l").size(), 64u);
    t.leftCommit = t.Commit();
    t.s.PlaceAll(t.rightChanges);
    t.Submit(t.Merged({"rev-r"}));
    EXPECT_EQ(t.Validate(t.leftCommit, t.rightCommit), "ok");
  }
  {
    // A merged version over a version the origin side does not hold.
    Revised t;
    OutcomeGroupSnapshot g = t.Merged({"rev-l"});
    g.ParentIDs = {"outcome-2a", "outcome-1"};
    // outcome-1 already has successors, so the state is built by hand.
    t.s.Submit(g);
    EXPECT_EQ(t.Validate(t.leftCommit, t.rightCommit),
              "validate merged outcome_order: merged version outcome-3 must be the one current version after its "
              "parents");
  }
}

TEST(ValidateMergedOutcomesTest, ConcurrentDecisionsNeedAnExplicitResolution) {
  Sides t;
  t.Submit(Reviewed(OutcomeVersion("outcome-1"), "rev-1", {"rev-2"}));
  t.baseRoot = t.s.root;
  const std::string l = t.Decide("outcome-1", "confirmed", "", "rev-1");
  const std::string leftRoot = t.s.root;
  const std::string leftCommit = t.Commit();
  t.s.root = t.baseRoot;
  const std::string r = t.Decide("outcome-1", "confirmed", "", "rev-2");
  const std::string rightCommit = t.Commit();
  ASSERT_EQ(l.size(), 64u) << l;
  ASSERT_EQ(r.size(), 64u) << r;

  t.s.root = leftRoot;
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_decisions: concurrent review decisions require explicit conflict resolution");
  auto resolved =
      t.s.Snapshot()->ResolveMergedReviewDecisions(Context::Background(), leftCommit, rightCommit, t.s.Resolver());
  ASSERT_TRUE(resolved) << resolved.error().Message();
  t.s.root = *resolved;
  EXPECT_EQ(t.Validate(leftCommit, rightCommit), "ok");

  // The resolution with its parents the other way round passes the parent rule, not the resolution's own.
  auto current = t.s.Snapshot()->OutcomeGroupDecision("outcome-1");
  ASSERT_TRUE(current && current->Found);
  OutcomeDecisionSnapshot swapped = current->Decision;
  std::swap(swapped.ResolvedDecisionIDs[0], swapped.ResolvedDecisionIDs[1]);
  const std::string group = t.s.Snapshot()->OutcomeGroup("outcome-1")->Revision;
  std::vector<std::string> refs = {group, l, r};
  std::sort(refs.begin(), refs.end());
  ASSERT_TRUE(t.s.Set(kOutcomeDecisionsCollection, "outcome-1",
                      t.s.PutRecord(kOutcomeDecisionKind, "outcome-1", *portable::EncodeCanonical(swapped), refs)));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit), "validate merged outcome_decisions: invalid review resolution parents");
  // A resolution that names a third decision.
  OutcomeDecisionSnapshot third = current->Decision;
  third.ResolvedDecisionIDs = {std::min(l, group), std::max(l, group)};
  ASSERT_TRUE(t.s.Set(kOutcomeDecisionsCollection, "outcome-1",
                      t.s.PutRecord(kOutcomeDecisionKind, "outcome-1", *portable::EncodeCanonical(third), refs)));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_decisions: review resolution must retain both exact merge parents");
  // Dropping the decision.
  ASSERT_TRUE(t.s.Set(kOutcomeDecisionsCollection, "outcome-1", ""));
  EXPECT_EQ(t.Validate(leftCommit, rightCommit),
            "validate merged outcome_decisions: merge cannot invent or discard a review decision");
}

TEST(PendingReviewersTest, OpenReviewsByLatestDecision) {
  Sides t;
  t.Submit(OutcomeVersion("unreviewed"));
  t.Submit(Reviewed(OutcomeVersion("outcome-1", {}, "2024-03-16T00:00:00Z"), "rev-1", {"rev-2", "rev-3"}));
  auto pending = [&](std::string_view id) {
    auto got = t.s.Snapshot()->PendingReviewers(id);
    return got ? *got : std::vector<std::string>{got.error().Message()};
  };
  const std::vector<std::string> all = {"rev-1", "rev-2", "rev-3"};
  EXPECT_EQ(pending("unreviewed"), std::vector<std::string>{});
  EXPECT_EQ(pending("nobody"), std::vector<std::string>{"Outcome nobody not found"});
  EXPECT_EQ(pending("outcome-1"), all);
  const std::string asked = t.Decide("outcome-1", "changes_requested", "", "rev-2");
  EXPECT_EQ(pending("outcome-1"), std::vector<std::string>{"rev-2"});
  const std::string reopened = t.Decide("outcome-1", "reopened", asked, "rev-2");
  EXPECT_EQ(pending("outcome-1"), all);
  t.Decide("outcome-1", "confirmed", reopened, "rev-3");
  EXPECT_EQ(pending("outcome-1"), std::vector<std::string>{});
}

}  // namespace outcomemerge_test
}  // namespace quillomar::store
