#include "core/PortableContractLib/store/decisions.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include <string>
#include <vector>

#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/commit/commit.h"

namespace quillomar::store {
namespace decisions_test {

using testing::OutcomeState;
using testing::OutcomeVersion;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

const char* const kCompleted = "Outcome already completed; reopen review before making another decision";
const char* const kNotReopenable = "only a completed or changes-requested review can be reopened";

TEST(ReviewTransitionTest, Table) {
  struct Case {
    const char* previous;  // "" for none
    const char* next;
    const char* want;
  };
  const Case cases[] = {
      {"", "confirmed", "ok"},
      {"", "changes_requested", "ok"},
      {"", "reopened", kNotReopenable},
      {"confirmed", "confirmed", kCompleted},
      {"confirmed", "changes_requested", kCompleted},
      {"confirmed", "reopened", "ok"},
      {"changes_requested", "confirmed", "ok"},
      {"changes_requested", "changes_requested", "ok"},
      {"changes_requested", "reopened", "ok"},
      {"reopened", "confirmed", "ok"},
      {"reopened", "changes_requested", "ok"},
      {"reopened", "reopened", kNotReopenable},
  };
  for (const Case& c : cases) {
    portable::OutcomeDecision next;
    next.OutcomeID = "outcome-1";
    next.ExpectedRevisionID = std::string(64, 'a');
    next.Kind = c.next;
    OutcomeDecisionSnapshot previous;
    previous.OutcomeID = "outcome-1";
    previous.ExpectedRevisionID = std::string(64, 'a');
    previous.Kind = c.previous;
    EXPECT_EQ(Message(validateReviewTransition(*c.previous != '\0', next, previous)), c.want)
        << c.previous << " -> " << c.next;
  }
  portable::OutcomeDecision next;
  next.OutcomeID = "outcome-1";
  next.ExpectedRevisionID = std::string(64, 'b');
  next.Kind = "confirmed";
  OutcomeDecisionSnapshot previous;
  previous.OutcomeID = "outcome-1";
  previous.ExpectedRevisionID = std::string(64, 'a');
  previous.Kind = "changes_requested";
  EXPECT_EQ(Message(validateReviewTransition(true, next, previous)),
            "previous decision belongs to another Outcome revision");
}

TEST(ReviewResolutionShapeTest, Table) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> resolved;
    std::string expected;
    const char* want;
  };
  const Case cases[] = {
      {"two ascending, first chosen", {a, b}, a, "ok"},
      {"two ascending, second chosen", {a, b}, b, "ok"},
      {"one entry", {a}, a, "invalid review resolution parents"},
      {"three entries", {a, b, c}, a, "invalid review resolution parents"},
      {"two equal", {a, a}, a, "invalid review resolution parents"},
      {"descending", {b, a}, a, "invalid review resolution parents"},
      {"upper case", {std::string(64, 'A'), b}, b, "invalid review resolution parents"},
      {"short", {"ab", b}, b, "invalid review resolution parents"},
      {"chosen is neither", {a, b}, c, "invalid review resolution parents"},
  };
  for (const Case& x : cases) {
    OutcomeDecisionSnapshot d;
    d.ResolvedDecisionIDs = x.resolved;
    d.ExpectedDecisionID = x.expected;
    EXPECT_EQ(Message(validateReviewResolutionShape(d)), x.want) << x.name;
  }
}

// One reviewed Outcome version and helpers to decide on it.
struct Review {
  OutcomeState s;
  OutcomeGroupSnapshot v1 = [] {
    OutcomeGroupSnapshot g = OutcomeVersion("outcome-1");
    g.ReviewerID = "reviewer-1";
    return g;
  }();
  std::string rev = s.Submit(v1);

  portable::OutcomeDecision Decision(std::string kind, std::string expected, std::string actor = "reviewer-1") {
    portable::OutcomeDecision d;
    d.OutcomeID = "outcome-1";
    d.ExpectedRevisionID = rev;
    d.ExpectedDecisionID = std::move(expected);
    d.ActorID = std::move(actor);
    d.Kind = std::move(kind);
    if (d.Kind == "changes_requested") d.Feedback = "Check the totals";
    d.DecidedAt = "2024-03-16T09:00:00Z";
    return d;
  }
  // Prepares and applies a decision; its record object identity, or the failure's message.
  std::string Decide(std::string kind, std::string expected, std::string actor = "reviewer-1") {
    auto change = s.Snapshot()->PrepareOutcomeGroupDecision(Decision(std::move(kind), std::move(expected), actor));
    if (!change) return change.error().Message();
    s.PlaceAll({*change});
    return change->ObjectID;
  }
  std::string FolderCommit() {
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
};

TEST(PrepareOutcomeGroupDecisionTest, ChainOfDecisions) {
  Review r;
  auto first = r.s.Snapshot()->PrepareOutcomeGroupDecision(r.Decision("changes_requested", ""));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Collection, "outcome_decisions");
  EXPECT_EQ(first->Key, "outcome-1");
  EXPECT_EQ(first->ExpectedObjectID, "");
  auto stored = stateindex::testing::RecordOfHex(r.s.index, first->ObjectID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Objects, std::vector<std::string>{r.rev});
  r.s.PlaceAll({*first});
  const std::string a = first->ObjectID;

  EXPECT_EQ(r.Decide("reopened", ""), "review state changed; read the latest decision before deciding");
  const std::string b = r.Decide("confirmed", a);
  ASSERT_EQ(b.size(), 64u) << b;
  EXPECT_EQ(r.Decide("confirmed", b), kCompleted);
  // A decision naming an older decision than the current one.
  EXPECT_EQ(r.Decide("reopened", a), "review state changed; read the latest decision before deciding");
  const std::string c = r.Decide("reopened", b);
  ASSERT_EQ(c.size(), 64u) << c;
  EXPECT_EQ(r.Decide("reopened", c), kNotReopenable);
  const std::string d = r.Decide("confirmed", c);
  ASSERT_EQ(d.size(), 64u) << d;
  auto second = stateindex::testing::RecordOfHex(r.s.index, b);
  EXPECT_EQ(second->Objects.size(), 2u);

  auto snap = r.s.Snapshot();
  EXPECT_EQ(Message(snap->validateOutcomeDecisionRecord("outcome-1")), "ok");
  EXPECT_EQ(Message(snap->validateOutcomeDecisionRecord("outcome-9")), "missing Outcome decision");

  // Descent through the chain a <- b <- c <- d.
  EXPECT_TRUE(*snap->OutcomeDecisionDescendsFrom("outcome-1", d, a));
  EXPECT_FALSE(*snap->OutcomeDecisionDescendsFrom("outcome-1", a, c));
  EXPECT_TRUE(*snap->OutcomeDecisionDescendsFrom("outcome-1", b, b));
  EXPECT_TRUE(*snap->OutcomeDecisionDescendsFrom("outcome-1", a, ""));
  EXPECT_FALSE(*snap->OutcomeDecisionDescendsFrom("outcome-1", d, std::string(64, 'e')));
  // A start that is no decision record of this Outcome.
  EXPECT_EQ(Message(snap->OutcomeDecisionDescendsFrom("outcome-1", r.rev, a)), "invalid historical decision record");
}

TEST(PrepareOutcomeGroupDecisionTest, StaleOrRevisedVersions) {
  Review r;
  portable::OutcomeDecision stale = r.Decision("confirmed", "");
  stale.ExpectedRevisionID = std::string(64, 'f');
  EXPECT_EQ(Message(r.s.Snapshot()->PrepareOutcomeGroupDecision(stale)), "Outcome changed; reload before deciding");
  portable::OutcomeDecision unknown = r.Decision("confirmed", "");
  unknown.OutcomeID = "outcome-9";
  EXPECT_EQ(Message(r.s.Snapshot()->PrepareOutcomeGroupDecision(unknown)), "Outcome changed; reload before deciding");
  EXPECT_EQ(Message(r.s.Snapshot()->PrepareOutcomeGroupDecision(r.Decision("changes_requested", "", ""))),
            "review decision requires an identified collaborator and the exact Outcome revision");

  OutcomeGroupSnapshot v2 = OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-17T00:00:00Z");
  v2.ReviewerID = "reviewer-1";
  r.s.Submit(v2);
  EXPECT_EQ(Message(r.s.Snapshot()->PrepareOutcomeGroupDecision(r.Decision("confirmed", ""))),
            "Outcome version has been updated; review the current version");
}

TEST(DecisionHistoryTest, HistoricalRecords) {
  Review r;
  const std::string a = r.Decide("changes_requested", "");
  ASSERT_EQ(a.size(), 64u) << a;
  auto snap = r.s.Snapshot();
  auto read = snap->OutcomeDecisionAtObject("outcome-1", a);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Kind, "changes_requested");
  EXPECT_EQ(Message(snap->OutcomeDecisionOf(r.rev, a, r.v1)), "ok");
  EXPECT_EQ(Message(snap->OutcomeDecisionOf(std::string(64, 'f'), a, r.v1)),
            "decision history has another content version");

  auto data = portable::EncodeCanonical(*read);
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"upper case", std::string(64, 'A'), "invalid decision identity"},
      {"short", "abc", "invalid decision identity"},
      {"another kind", r.s.PutRecord("outcome_group", "outcome-1", *data, {r.rev}), "invalid historical decision record"},
      {"another key", r.s.PutRecord("outcome_decision", "outcome-2", *data, {r.rev}),
       "invalid historical decision record"},
      {"an unrelated reference too", r.s.PutRecord("outcome_decision", "outcome-1", *data, {r.rev, std::string(64, 'c')}),
       "review history references are incomplete"},
      {"another reference", r.s.PutRecord("outcome_decision", "outcome-1", *data, {std::string(64, 'c')}),
       "review history references differ"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(snap->OutcomeDecisionAtObject("outcome-1", c.id)), c.want) << c.name;

  OutcomeDecisionSnapshot other = *read;
  other.OutcomeID = "outcome-2";
  EXPECT_EQ(Message(snap->OutcomeDecisionAtObject(
                "outcome-1", r.s.PutRecord("outcome_decision", "outcome-1", *portable::EncodeCanonical(other), {r.rev}))),
            "decision history belongs to another Outcome");
}

// Two devices decide on the same version from one common state.
struct Concurrent {
  Review r;
  std::string baseRoot = r.s.root;
  std::string left, right;  // decision record objects
  std::string leftCommit, rightCommit, rightRoot;

  explicit Concurrent(const char* leftKind = "confirmed", const char* rightKind = "confirmed") {
    left = r.Decide(leftKind, "", "reviewer-1");
    leftCommit = r.FolderCommit();
    r.s.root = baseRoot;
    right = r.Decide(rightKind, "", "reviewer-2");
    rightRoot = r.s.root;
    rightCommit = r.FolderCommit();
  }
  // The merged state as it came from the merge: holding `chosen` as the current decision.
  std::shared_ptr<FolderStateSnapshot> Merged(const std::string& chosen) {
    r.s.root = rightRoot;
    r.s.Set(kOutcomeDecisionsCollection, "outcome-1", chosen);
    return r.s.Snapshot();
  }
};

TEST(ResolveMergedReviewDecisionsTest, ConcurrentConfirmations) {
  Concurrent c;
  ASSERT_EQ(c.left.size(), 64u) << c.left;
  ASSERT_EQ(c.right.size(), 64u) << c.right;
  auto merged = c.Merged(c.right);
  auto root = merged->ResolveMergedReviewDecisions(Context::Background(), c.leftCommit, c.rightCommit,
                                                   c.r.s.Resolver());
  ASSERT_TRUE(root) << root.error().Message();
  ASSERT_NE(*root, merged->Root());
  c.r.s.root = *root;
  auto resolved = c.r.s.Snapshot()->OutcomeGroupDecision("outcome-1");
  ASSERT_TRUE(resolved && resolved->Found);
  const OutcomeDecisionSnapshot& d = resolved->Decision;
  EXPECT_EQ(d.ResolvedDecisionIDs, (std::vector<std::string>{std::min(c.left, c.right), std::max(c.left, c.right)}));
  EXPECT_EQ(d.ExpectedDecisionID, c.right);
  EXPECT_EQ(d.ActorID, "reviewer-2");
  EXPECT_EQ(d.Kind, "confirmed");
  auto stored = stateindex::testing::RecordOfHex(c.r.s.index, resolved->DecisionID);
  std::vector<std::string> refs = {c.r.rev, c.left, c.right};
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(stored->Objects, refs);
  auto after = c.r.s.Snapshot();
  EXPECT_EQ(Message(after->validateOutcomeDecisionRecord("outcome-1")), "ok");
  // The resolving decision descends from both sides.
  EXPECT_TRUE(*after->OutcomeDecisionDescendsFrom("outcome-1", resolved->DecisionID, c.left));
  EXPECT_TRUE(*after->OutcomeDecisionDescendsFrom("outcome-1", resolved->DecisionID, c.right));

  // A resolving record that changes the chosen decision's feedback.
  OutcomeDecisionSnapshot rewritten = d;
  rewritten.Feedback = "Looks fine";
  EXPECT_EQ(Message(after->validateReviewResolution("outcome-1", rewritten)),
            "review resolution rewrote the selected decision");
  OutcomeDecisionSnapshot bad = d;
  bad.ResolvedDecisionIDs = {std::max(c.left, c.right), std::min(c.left, c.right)};
  EXPECT_EQ(Message(after->validateReviewResolution("outcome-1", bad)), "invalid review resolution parents");
}

TEST(ResolveMergedReviewDecisionsTest, NothingToResolveOrNoChoice) {
  {
    // The right side decided on top of the left side's decision.
    Review r;
    const std::string a = r.Decide("changes_requested", "");
    const std::string leftCommit = r.FolderCommit();
    ASSERT_EQ(r.Decide("confirmed", a).size(), 64u);
    const std::string rightCommit = r.FolderCommit();
    auto merged = r.s.Snapshot();
    auto root = merged->ResolveMergedReviewDecisions(Context::Background(), leftCommit, rightCommit, r.s.Resolver());
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(*root, merged->Root());
    // No decision differs between the parents.
    auto same = merged->ResolveMergedReviewDecisions(Context::Background(), rightCommit, rightCommit, r.s.Resolver());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, merged->Root());
  }
  {
    Concurrent c;
    // A third decision made on neither side.
    c.r.s.root = c.baseRoot;
    const std::string third = c.r.Decide("changes_requested", "", "reviewer-3");
    ASSERT_EQ(third.size(), 64u) << third;
    for (const std::string& chosen : {third, std::string()}) {
      auto merged = c.Merged(chosen);
      EXPECT_EQ(Message(merged->ResolveMergedReviewDecisions(Context::Background(), c.leftCommit, c.rightCommit,
                                                             c.r.s.Resolver())),
                "review conflict requires an explicit parent choice");
    }
  }
}

}  // namespace decisions_test
}  // namespace quillomar::store
