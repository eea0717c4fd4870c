// Outcome versions stored into a state fixture the way a submission stores them: the group record (with the Outcome
// revisions of its parents among its objects), its chronological entry and, for a revision, its parent index record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/store/outcomeorder.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/PortableContractLib/store/state_testing.h"

namespace quillomar::store::testing {

inline constexpr std::string_view kSubmittedAt = "2024-03-15T12:34:56.123456789Z";

// The smallest valid version: a description and no Items.
inline OutcomeGroupSnapshot OutcomeVersion(std::string id, std::vector<std::string> parents = {},
                                           std::string submittedAt = std::string(kSubmittedAt)) {
  OutcomeGroupSnapshot g;
  g.FormatVersion = 1;
  g.ID = std::move(id);
  g.DeliveryID = "delivery-1";
  g.Title = "Q3 report";
  g.Description = "Figures checked against the ledger";
  g.AuthorID = "user-1";
  g.SubmittedAt = std::move(submittedAt);
  g.ParentIDs = std::move(parents);
  return g;
}

inline std::string EncodedGroup(const OutcomeGroupSnapshot& g) {
  auto text = portable::EncodeCanonical(g);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

class OutcomeState : public StateFixture {
 public:
  using StateFixture::StateFixture;

  // Places many new records in one application (long histories would cost one trie rewrite per record otherwise).
  void PlaceAll(const std::vector<stateindex::CollectionChange>& changes) {
    stateindex::RecordCollections c(index, root);
    auto prepared = c.Prepare(changes);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
    auto next = stateindex::testing::ApplyHex(index, root, *prepared);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    root = *next;
  }

  // The group record object of a version whose parents are already stored; not placed.
  std::string GroupRecord(const OutcomeGroupSnapshot& g) {
    std::vector<std::string> objects;
    for (const std::string& parent : g.ParentIDs) {
      auto it = revisions.find(parent);
      if (it != revisions.end()) objects.push_back(it->second);
    }
    std::string id = PutRecord(kOutcomeGroupKind, g.ID, EncodedGroup(g), objects);
    revisions[g.ID] = id;
    return id;
  }
  std::string RevisionRecord(const OutcomeGroupSnapshot& g) {
    auto data = portable::EncodeCanonical(OutcomeRevisionSnapshot{g.ID, g.ParentIDs});
    return PutRecord(kOutcomeRevisionKind, g.ID, *data, {revisions[g.ID]});
  }
  // The chronological entry of a stored group: its key and record object.
  std::pair<std::string, std::string> OrderRecord(const OutcomeGroupSnapshot& g) {
    auto key = outcomeOrderKey(g);
    EXPECT_TRUE(key.has_value());
    auto data = portable::EncodeCanonical(OutcomeOrderRecord{*key, g.ID});
    return {*key, PutRecord(kOutcomeOrderKind, *key, *data, {revisions[g.ID]})};
  }

  // Stores versions in the given order (parents first): group, chronological entry and, for revisions, the parent
  // index record. Gives the Outcome revision of the last one.
  std::string Submit(const std::vector<OutcomeGroupSnapshot>& groups, bool withOrder = true) {
    std::vector<stateindex::CollectionChange> changes;
    std::string last;
    for (const OutcomeGroupSnapshot& g : groups) {
      last = GroupRecord(g);
      changes.push_back({std::string(kOutcomeGroupsCollection), g.ID, "", last});
      if (withOrder) {
        auto order = OrderRecord(g);
        changes.push_back({std::string(kOutcomeOrderCollection), order.first, "", order.second});
      }
      if (!g.ParentIDs.empty()) {
        changes.push_back({std::string(kOutcomeRevisionsCollection), g.ID, "", RevisionRecord(g)});
      }
    }
    PlaceAll(changes);
    return last;
  }
  std::string Submit(const OutcomeGroupSnapshot& g, bool withOrder = true) {
    return Submit(std::vector<OutcomeGroupSnapshot>{g}, withOrder);
  }

  // Outcome identity -> the object identity of its group record as last stored here.
  std::map<std::string, std::string> revisions;
};

}  // namespace quillomar::store::testing
