#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/activity.h"
#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace activity_test {

using testing::OutcomeState;
using testing::OutcomeVersion;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }

std::string TagSet(std::string id, std::vector<std::string> tags) {
  return *portable::EncodeCanonical(portable::AppTagSet{1, std::move(id), std::move(tags)});
}

// An earlier state and a later one that changed App tags, Apps, a Parser and Outcomes.
struct Step {
  OutcomeState s;
  testing::Definitions d{s};
  std::string earlierRoot;
  std::string removedTags, createdTags;
  std::string reportV1, reportV2, oldApp, freshApp;

  Step() {
    removedTags = s.Put(kAppTagsCollection, kAppTagSetKind, "app-1", TagSet("app-1", {"finance"}));
    reportV1 = d.CommitOf("apps", testing::AppDefinitionFor("report"));
    d.Place("apps", "report", reportV1);
    oldApp = d.CommitOf("apps", testing::AppDefinitionFor("old"));
    d.Place("apps", "old", oldApp);
    s.Submit(OutcomeVersion("outcome-1"));
    earlierRoot = s.root;

    EXPECT_TRUE(s.Set(kAppTagsCollection, "app-1", ""));
    createdTags = s.Put(kAppTagsCollection, kAppTagSetKind, "app-2", TagSet("app-2", {"sales"}));
    portable::AppDefinition renamed = testing::AppDefinitionFor("report");
    renamed.Title = "Quarterly report";
    reportV2 = d.CommitOf("apps", renamed, reportV1);
    d.Place("apps", "report", reportV2);
    EXPECT_TRUE(d.Remove("apps", "old"));
    freshApp = d.CommitOf("apps", testing::AppDefinitionFor("fresh"));
    d.Place("apps", "fresh", freshApp);
    d.Place("document-parsers", "parser-1", d.Parser("parser-1"));
    s.Submit(OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z"));
    decision = Decide();
  }

  std::string Decide() {
    portable::OutcomeDecision dec;
    dec.OutcomeID = "outcome-1";
    dec.ExpectedRevisionID = s.revisions["outcome-1"];
    dec.ActorID = "user-2";
    dec.Kind = "changes_requested";
    dec.Feedback = "Check the totals";
    dec.DecidedAt = "2024-03-16T09:00:00Z";
    // Written directly: the review rules are not what this walk is about.
    OutcomeDecisionSnapshot snap;
    static_cast<portable::OutcomeDecision&>(snap) = dec;
    snap.ID = "outcome-1";
    return s.Put(kOutcomeDecisionsCollection, kOutcomeDecisionKind, "outcome-1", *portable::EncodeCanonical(snap),
                 {dec.ExpectedRevisionID});
  }
  std::string decision;

  std::vector<RecordChange> Walk() {
    std::vector<RecordChange> out;
    auto st = s.Snapshot()->VisitFolderRecordChanges(Context::Background(), earlierRoot, s.Resolver(),
                                                     [&](const RecordChange& c) -> Status {
                                                       out.push_back(c);
                                                       return Ok();
                                                     });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
};

TEST(VisitFolderRecordChangesTest, EveryKindOfChangeOnce) {
  Step t;
  std::vector<RecordChange> changes = t.Walk();
  std::map<std::string, RecordChange> byEntity;
  std::vector<std::string> outcomeKinds;
  for (const RecordChange& c : changes) {
    EXPECT_TRUE(byEntity.emplace(c.Kind + " " + c.EntityID, c).second) << "visited twice: " << c.Kind << c.EntityID;
    if (c.SourceDomain == "work-state") outcomeKinds.push_back(c.Kind);
  }
  // The Parser changed too, but no activity describes it.
  ASSERT_EQ(changes.size(), 8u);
  // One Outcome walk: groups, then decisions, then parent index records, all together.
  EXPECT_EQ(outcomeKinds, (std::vector<std::string>{"outcome_group", "outcome_decision", "outcome_revision"}));

  struct Want {
    std::string entity, domain, transition, revision;
    bool before, after;
  } wants[] = {
      {"app_tags app-1", "folder-state", "removed", t.removedTags, true, false},
      {"app_tags app-2", "folder-state", "created", t.createdTags, false, true},
      {"app report", "apps", "updated", t.reportV2, true, true},
      {"app old", "apps", "removed", t.oldApp, true, false},
      {"app fresh", "apps", "created", t.freshApp, false, true},
      {"outcome_group outcome-2", "work-state", "submitted", t.s.revisions["outcome-2"], false, true},
      {"outcome_decision outcome-1", "work-state", "changes_requested", t.decision, false, true},
      {"outcome_revision outcome-2", "work-state", "created", "", false, true},
  };
  for (const Want& w : wants) {
    auto it = byEntity.find(w.entity);
    ASSERT_NE(it, byEntity.end()) << w.entity;
    const RecordChange& c = it->second;
    EXPECT_EQ(c.SourceDomain, w.domain) << w.entity;
    EXPECT_EQ(c.Transition, w.transition) << w.entity;
    if (!w.revision.empty()) {
      EXPECT_EQ(c.SourceRevisionID, w.revision) << w.entity;
    }
    EXPECT_EQ(c.Before.empty(), !w.before) << w.entity;
    EXPECT_EQ(c.After.empty(), !w.after) << w.entity;
  }
  EXPECT_EQ(byEntity["app_tags app-1"].Before, TagSet("app-1", {"finance"}));
  EXPECT_EQ(byEntity["app report"].Before, *portable::EncodeCanonical(testing::AppDefinitionFor("report")));
  EXPECT_NE(byEntity["app report"].After.find("Quarterly report"), std::string::npos);
  auto stored = stateindex::testing::RecordOfHex(t.s.index, t.s.revisions["outcome-2"]);
  EXPECT_EQ(byEntity["outcome_group outcome-2"].After, stored->Data);
}

TEST(VisitFolderRecordChangesTest, NothingChangedAndVisitorFailure) {
  Step t;
  auto later = t.s.Snapshot();
  int calls = 0;
  auto count = [&](const RecordChange&) -> Status {
    ++calls;
    return Ok();
  };
  EXPECT_EQ(Message(later->VisitFolderRecordChanges(Context::Background(), t.s.root, t.s.Resolver(), count)), "ok");
  EXPECT_EQ(calls, 0);
  auto same = later->ReadFolderChangeRelations(Context::Background(), t.s.root);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Collections.empty());

  auto stop = [&](const RecordChange&) -> Status {
    ++calls;
    return Fail(Error("history view closed"));
  };
  EXPECT_EQ(Message(later->VisitFolderRecordChanges(Context::Background(), t.earlierRoot, t.s.Resolver(), stop)),
            "history view closed");
  EXPECT_EQ(calls, 1);

  // An invalid tag set on either side ends the walk with its reader's failure.
  t.s.Put(kAppTagsCollection, kAppTagSetKind, "app-2", TagSet("app-2", {}));
  EXPECT_EQ(Message(t.s.Snapshot()->VisitFolderRecordChanges(Context::Background(), t.earlierRoot, t.s.Resolver(),
                                                             count)),
            "invalid App tags identity or empty tags");
}

TEST(ReadFolderChangeRelationsTest, NamesEachKindOnce) {
  Step t;
  auto relations = t.s.Snapshot()->ReadFolderChangeRelations(Context::Background(), t.earlierRoot);
  ASSERT_TRUE(relations) << relations.error().Message();
  std::vector<std::string> got = relations->Collections;
  std::sort(got.begin(), got.end());
  // Parsers, derived indexes and the Outcome and capture orders are not kinds of change of their own.
  EXPECT_EQ(got, (std::vector<std::string>{"app_tags", "apps", "outcome_decisions", "outcome_groups",
                                           "outcome_revisions"}));
}

TEST(VisitActivityChangesTest, RemovedDecisionAndWrongKind) {
  Step t;
  const std::string afterDecision = t.s.root;
  ASSERT_TRUE(t.s.Set(kOutcomeDecisionsCollection, "outcome-1", ""));
  std::vector<RecordChange> seen;
  auto collect = [&](const RecordChange& c) -> Status {
    seen.push_back(c);
    return Ok();
  };
  ASSERT_EQ(Message(t.s.Snapshot()->VisitActivityChanges(Context::Background(), afterDecision, collect)), "ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "outcome_decision");
  EXPECT_EQ(seen[0].Transition, "changes_requested");
  EXPECT_EQ(seen[0].SourceRevisionID, t.decision);
  EXPECT_TRUE(seen[0].After.empty());

  // A group record stored under another kind.
  t.s.Put(kOutcomeGroupsCollection, "outcome_order", "outcome-3", testing::EncodedGroup(OutcomeVersion("outcome-3")));
  EXPECT_EQ(Message(t.s.Snapshot()->VisitActivityChanges(Context::Background(), afterDecision, collect)),
            "unexpected outcome_groups record kind");
}

}  // namespace activity_test
}  // namespace quillomar::store
