#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/captures.h"
#include "core/PortableContractLib/store/fileobjects_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace groups_test {

using testing::OutcomeState;
using testing::OutcomeVersion;
using testing::PutFileObject;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// A web capture whose id is the blob identity of its text, with the text pinned in the group.
portable::ExternalCapture PinnedCapture(OutcomeState& s, OutcomeGroupSnapshot& g, const std::string& text,
                                        std::string fetchedAt) {
  portable::ExternalCapture c;
  c.ID = s.PutObject("blob", text);
  c.Source = "websearch:" + text;
  c.Title = "Results for " + text;
  c.FetchedAt = std::move(fetchedAt);
  c.Via = "web_search";
  c.SizeBytes = static_cast<int64_t>(text.size());
  g.Captures.push_back(c);
  g.CaptureFileObjects[c.ID] = PutFileObject(s, text);
  return c;
}

std::vector<std::string> Collections(const std::vector<stateindex::CollectionChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.Collection);
  return out;
}

// A first version with two captures and a revision that keeps one of them and reads one more.
struct Submissions {
  OutcomeState s;
  OutcomeGroupSnapshot v1 = OutcomeVersion("outcome-1");
  OutcomeGroupSnapshot v2 = OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z");
  Submissions() {
    portable::ExternalCapture a = PinnedCapture(s, v1, "alpha", "2024-03-01T10:00:00Z");
    PinnedCapture(s, v1, "beta", "2024-03-01T11:00:00Z");
    v2.Captures.push_back(a);
    v2.CaptureFileObjects[a.ID] = v1.CaptureFileObjects[a.ID];
    PinnedCapture(s, v2, "gamma", "2024-03-02T09:00:00Z");
  }
  // Prepares on the current state and applies; the changes.
  std::vector<stateindex::CollectionChange> Submit(const OutcomeGroupSnapshot& g) {
    auto changes = s.Snapshot()->PrepareOutcomeGroup(s.Resolver(), g);
    EXPECT_TRUE(changes) << changes.error().Message();
    if (!changes) return {};
    s.PlaceAll(*changes);
    return *changes;
  }
};

TEST(PrepareOutcomeGroupTest, FirstVersionThenRevision) {
  Submissions t;
  auto first = t.Submit(t.v1);
  EXPECT_EQ(Collections(first), (std::vector<std::string>{"outcome_groups", "outcome_order", "capture_order",
                                                          "capture_order", "capture_order", "capture_order"}));
  for (const auto& c : first) EXPECT_EQ(c.ExpectedObjectID, "");
  const std::string rev1 = first[0].ObjectID;
  EXPECT_EQ(first[0].Key, "outcome-1");
  EXPECT_EQ(first[1].Key, *outcomeOrderKey(t.v1));
  auto record1 = stateindex::testing::RecordOfHex(t.s.index, rev1);
  ASSERT_TRUE(record1);
  EXPECT_EQ(record1->Kind, "outcome_group");
  OutcomeGroupSnapshot stored;
  ASSERT_TRUE(portable::DecodeStrict(record1->Data, stored));
  EXPECT_EQ(testing::EncodedGroup(stored), testing::EncodedGroup(t.v1));
  EXPECT_EQ(Message(t.s.Snapshot()->validateOutcomeGroupRecord("outcome-1", t.s.Resolver())), "ok");

  // The revision reads one capture of its parent again: only the new one gets capture records.
  auto second = t.Submit(t.v2);
  EXPECT_EQ(Collections(second), (std::vector<std::string>{"outcome_groups", "outcome_order", "capture_order",
                                                           "capture_order", "outcome_revisions"}));
  const std::string rev2 = second[0].ObjectID;
  const auto& parentIndex = second.back();
  EXPECT_EQ(parentIndex.Key, "outcome-2");
  auto indexRecord = stateindex::testing::RecordOfHex(t.s.index, parentIndex.ObjectID);
  ASSERT_TRUE(indexRecord);
  EXPECT_EQ(indexRecord->Kind, "outcome_revision");
  EXPECT_EQ(indexRecord->Data, *portable::EncodeCanonical(OutcomeRevisionSnapshot{"outcome-2", {"outcome-1"}}));
  EXPECT_EQ(indexRecord->Objects, std::vector<std::string>{rev2});
  // Every other record of the version refers to its group record.
  for (size_t i = 1; i < second.size(); ++i) {
    EXPECT_EQ(stateindex::testing::RecordOfHex(t.s.index, second[i].ObjectID)->Objects, std::vector<std::string>{rev2})
        << i;
  }
  // The group record's objects: the shared pinned text is named by the capture and reached through the parent too,
  // yet listed once; the parent revision joins them; all sorted.
  std::vector<std::string> want = {rev1};
  for (const auto& pinned : t.v2.CaptureFileObjects) want.push_back(pinned.second);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stateindex::testing::RecordOfHex(t.s.index, rev2)->Objects, want);
  auto snap = t.s.Snapshot();
  EXPECT_EQ(Message(snap->validateOutcomeGroupRecord("outcome-2", t.s.Resolver())), "ok");
  EXPECT_EQ(Message(snap->validateOutcomeGroupRecord("outcome-1", t.s.Resolver())), "ok");
}

TEST(PrepareOutcomeGroupTest, Refusals) {
  Submissions t;
  t.Submit(t.v1);
  t.Submit(t.v2);
  auto snap = t.s.Snapshot();
  const std::string rootBefore = t.s.root;

  OutcomeGroupSnapshot again = t.v2;
  OutcomeGroupSnapshot otherDelivery = OutcomeVersion("outcome-1");
  otherDelivery.DeliveryID = "delivery-2";
  OutcomeGroupSnapshot fork = OutcomeVersion("outcome-3", {"outcome-1"}, "2024-03-17T00:00:00Z");
  OutcomeGroupSnapshot badID = OutcomeVersion("bad id/");
  OutcomeGroupSnapshot orphan = OutcomeVersion("outcome-4", {"outcome-9"});
  OutcomeGroupSnapshot unpinned = OutcomeVersion("outcome-5");
  unpinned.Captures = t.v1.Captures;
  struct Case {
    const char* name;
    const OutcomeGroupSnapshot* group;
    std::string want;
  } cases[] = {
      {"same identity", &again, "Outcome identity already exists in Doveza history"},
      {"identity of another delivery's Outcome", &otherDelivery, "Outcome identity already exists in Doveza history"},
      {"revising a version already revised", &fork,
       "a newer Outcome revision is available; compare before submitting"},
      {"invalid identity", &badID, "invalid Outcome identity"},
      {"missing parent", &orphan, "Outcome parent must exist in the same record"},
      {"capture without its pinned text", &unpinned, "capture objects differ from captures"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(snap->PrepareOutcomeGroup(t.s.Resolver(), *c.group)), c.want) << c.name;
  }
  EXPECT_EQ(t.s.root, rootBefore);

  // The current version can be revised.
  OutcomeGroupSnapshot v3 = OutcomeVersion("outcome-3", {"outcome-2"}, "2024-03-17T00:00:00Z");
  auto third = t.Submit(v3);
  EXPECT_EQ(Collections(third), (std::vector<std::string>{"outcome_groups", "outcome_order", "outcome_revisions"}));
}

TEST(ValidateOutcomeGroupRecordTest, CommittedStateMustHoldWhatTheGroupNeeds) {
  struct Case {
    const char* name;
    std::function<void(Submissions&)> build;
    std::string id;
    std::string want;
  } cases[] = {
      {"absent", [](Submissions&) {}, "outcome-7", "missing Outcome"},
      {"invalid identity", [](Submissions&) {}, "bad id/", "invalid Outcome identity"},
      {"group record without the parent revision",
       [](Submissions& t) {
         t.Submit(t.v1);
         // The fixture names the parents' revisions it knows; forget the parent's.
         t.s.revisions.erase("outcome-1");
         t.s.Submit(OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z"));
       },
       "outcome-2", "record omits a required immutable object reference"},
      {"no parent index record",
       [](Submissions& t) {
         t.Submit(t.v1);
         t.s.Submit(OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z"));
         t.s.Set(kOutcomeRevisionsCollection, "outcome-2", "");
       },
       "outcome-2", "missing Outcome parent index"},
      {"no chronological entry", [](Submissions& t) { t.s.Submit(OutcomeVersion("outcome-1"), false); },
       "outcome-1", "missing Outcome chronological index"},
      {"no capture records",
       [](Submissions& t) {
         OutcomeGroupSnapshot g = t.v1;
         t.s.Submit(g);
       },
       "outcome-1", "missing capture index record"},
  };
  for (const Case& c : cases) {
    Submissions t;
    c.build(t);
    EXPECT_EQ(Message(t.s.Snapshot()->validateOutcomeGroupRecord(c.id, t.s.Resolver())), c.want) << c.name;
  }
}

}  // namespace groups_test
}  // namespace quillomar::store
