#include "core/PortableContractLib/store/outcomeorder.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/base/base64.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace outcomeorder_test {

using portable::testing::Outcome;
using testing::OutcomeState;
using testing::OutcomeVersion;

std::string GroupOf(std::string_view submittedAt) {
  auto key = outcomeOrderKey(OutcomeVersion("outcome-1", {}, std::string(submittedAt)));
  return key ? key->substr(8, 32) : key.error().Message();
}

std::string Cursor(std::string_view json) {
  return Base64Encode(json, Base64Options{Base64Alphabet::kURL, false});
}

}  // namespace outcomeorder_test

using namespace outcomeorder_test;

TEST(OutcomeOrder, KeyIsTheComplementedUTCInstant) {
  struct Case {
    const char* submittedAt;
    const char* group;
  };
  const Case cases[] = {
      {"2024-03-15T12:34:56.123456789Z", "79759684876543876543210000000000"},
      {"2024-03-15T14:34:56.123456789+02:00", "79759684876543876543210000000000"},
      {"2024-03-15T12:34:56Z", "79759684876543999999999000000000"},
      {"2024-03-15T12:34:56.5Z", "79759684876543499999999000000000"},
      {"2024-03-15T00:30:00-01:00", "79759684986999999999999000000000"},  // the UTC day moves on
  };
  for (const Case& c : cases) EXPECT_EQ(GroupOf(c.submittedAt), c.group) << c.submittedAt;

  // One nanosecond later sorts first.
  EXPECT_LT(GroupOf("2024-03-15T12:34:56.000000002Z"), GroupOf("2024-03-15T12:34:56.000000001Z"));

  auto key = outcomeOrderKey(OutcomeVersion("outcome-1"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 104u);
  EXPECT_EQ(*key, "ordered:79759684876543876543210000000000" + Sha256Hex("outcome-1"));
  EXPECT_EQ(*OutcomeFolderOrder(OutcomeVersion("outcome-1")), *key);

  EXPECT_EQ(GroupOf("2024-03-15 12:34:56Z"), "invalid RFC 3339 time: \"2024-03-15 12:34:56Z\"");
}

TEST(OutcomeOrder, CursorText) {
  auto text = FolderOutcomeCursor("root-1", "ordered:abc");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, Cursor(R"({"root":"root-1","after":"ordered:abc"})"));
  auto back = ParseFolderOutcomeCursor(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Root, "root-1");
  EXPECT_EQ(back->After, "ordered:abc");

  EXPECT_EQ(Outcome(FolderOutcomeCursor("root-1", "")), "invalid Doveza Outcome order");
  const std::string bad[] = {
      "not base64!",
      Base64Encode(std::string_view(R"({"root":"r","after":"ab"})")),  // padded
      Cursor(R"({"root":"r"})"),
      Cursor(R"({"root":"r","after":""})"),
      Cursor(R"({"root":"r","after":"a","more":1})"),
      Cursor(R"({"root":"r","after":"a"} {})"),
      Cursor("[]"),
  };
  for (const std::string& c : bad) {
    EXPECT_EQ(Outcome(ParseFolderOutcomeCursor(c)), "invalid or different Doveza Outcome cursor") << c;
  }
}

TEST(OutcomeOrder, PreparedEntry) {
  OutcomeState f;
  const std::string revision = f.Submit(OutcomeVersion("outcome-1"), false);
  auto s = f.Snapshot();
  auto change = s->prepareOutcomeOrder(revision, OutcomeVersion("outcome-1"));
  ASSERT_TRUE(change.has_value()) << Outcome(change);
  EXPECT_EQ(change->Collection, "outcome_order");
  EXPECT_EQ(change->Key, *outcomeOrderKey(OutcomeVersion("outcome-1")));
  EXPECT_EQ(change->ExpectedObjectID, "");
  auto record = stateindex::testing::RecordOfHex(f.index, change->ObjectID);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Kind, "outcome_order");
  EXPECT_EQ(record->Objects, std::vector<std::string>{revision});
  EXPECT_EQ(record->Data, "{\"id\":\"" + change->Key + "\",\"outcomeId\":\"outcome-1\"}");

  EXPECT_EQ(Outcome(s->prepareOutcomeOrder(revision, OutcomeVersion("outcome-1", {}, "yesterday"))),
            "invalid RFC 3339 time: \"yesterday\"");

  // Applied, the entry checks out.
  f.PlaceAll({*change});
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(change->Key)), "ok");
}

TEST(OutcomeOrder, EntryChecks) {
  OutcomeState f;
  f.Submit(OutcomeVersion("outcome-1"));
  const std::string key = *outcomeOrderKey(OutcomeVersion("outcome-1"));
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(key)), "ok");

  const std::string otherTimeKey = *outcomeOrderKey(OutcomeVersion("outcome-1", {}, "2025-01-01T00:00:00Z"));
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(otherTimeKey)), "missing Outcome chronological index");

  // An entry under another submission time than the group's.
  f.Put(kOutcomeOrderCollection, kOutcomeOrderKind, otherTimeKey,
        "{\"id\":\"" + otherTimeKey + "\",\"outcomeId\":\"outcome-1\"}", {f.revisions["outcome-1"]});
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(otherTimeKey)),
            "Outcome chronological index has incorrect time or identity");

  // An entry naming an Outcome without a group.
  const std::string ghostKey = *outcomeOrderKey(OutcomeVersion("outcome-9"));
  f.Put(kOutcomeOrderCollection, kOutcomeOrderKind, ghostKey, "{\"id\":\"" + ghostKey + "\",\"outcomeId\":\"outcome-9\"}",
        {f.revisions["outcome-1"]});
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(ghostKey)), "Outcome chronological index has no group");

  // An entry of another kind or with undeclared members.
  f.Put(kOutcomeOrderCollection, kOutcomeGroupKind, ghostKey, "{\"id\":\"" + ghostKey + "\",\"outcomeId\":\"x\"}");
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(ghostKey)), "unexpected outcome_order record kind");

  // The group record replaced by another object: the entry no longer names the current revision.
  OutcomeGroupSnapshot edited = OutcomeVersion("outcome-1");
  edited.Title = "rewritten";
  f.Put(kOutcomeGroupsCollection, kOutcomeGroupKind, "outcome-1", testing::EncodedGroup(edited));
  EXPECT_EQ(Outcome(f.Snapshot()->validateOutcomeOrder(key)), "record omits a required immutable object reference");
}

TEST(OutcomeOrder, PagesNewestFirst) {
  OutcomeState f;
  auto empty = f.Snapshot()->FolderOutcomeGroups("", 10);
  ASSERT_TRUE(empty.has_value()) << Outcome(empty);
  EXPECT_TRUE(empty->Values.empty());
  EXPECT_EQ(empty->Next, "");
  EXPECT_EQ(empty->Scanned, 0u);

  f.Submit({OutcomeVersion("o-a", {}, "2024-03-15T10:00:00Z"), OutcomeVersion("o-b", {}, "2024-03-15T12:00:00Z"),
            OutcomeVersion("o-c", {}, "2024-03-15T11:00:00+02:00"), OutcomeVersion("o-d", {}, "2024-03-16T00:00:00Z"),
            OutcomeVersion("o-e", {}, "2024-03-14T23:59:59.999999999Z")});
  auto s = f.Snapshot();
  std::vector<std::string> listed;
  std::string cursor;
  int pages = 0;
  do {
    auto page = s->FolderOutcomeGroups(cursor, 2);
    ASSERT_TRUE(page.has_value()) << Outcome(page);
    EXPECT_EQ(page->Scanned, page->Values.size());
    for (const OutcomeGroupSnapshot& g : page->Values) listed.push_back(g.ID);
    if (!page->Next.empty()) {
      auto parsed = ParseFolderOutcomeCursor(page->Next);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->Root, f.root);
      EXPECT_EQ(parsed->After, *outcomeOrderKey(page->Values.back()));
    }
    cursor = page->Next;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(listed, (std::vector<std::string>{"o-d", "o-b", "o-a", "o-c", "o-e"}));
  EXPECT_EQ(pages, 3);

  // A page that ends exactly at the oldest Outcome has no continuation.
  auto whole = s->FolderOutcomeGroups("", 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Values.size(), 5u);
  EXPECT_EQ(whole->Next, "");

  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{501}}) {
    EXPECT_EQ(Outcome(s->FolderOutcomeGroups("", limit)), "invalid Outcome page size") << limit;
  }
  EXPECT_TRUE(s->FolderOutcomeGroups("", 1).has_value());
  EXPECT_TRUE(s->FolderOutcomeGroups("", 500).has_value());

  // Cursors of another root, and of this root naming no entry.
  const std::string oldRoot = f.root;
  auto first = s->FolderOutcomeGroups("", 1);
  f.Submit(OutcomeVersion("o-f", {}, "2024-03-17T00:00:00Z"));
  EXPECT_EQ(Outcome(f.Snapshot()->FolderOutcomeGroups(first->Next, 1)), "invalid or different Doveza Outcome cursor");
  const std::string nowhere =
      *FolderOutcomeCursor(f.root, *outcomeOrderKey(OutcomeVersion("o-x", {}, "2024-03-15T10:00:00Z")));
  EXPECT_EQ(Outcome(f.Snapshot()->FolderOutcomeGroups(nowhere, 1)),
            "invalid Doveza Outcome continuation: missing Outcome chronological index");
  EXPECT_NE(oldRoot, f.root);
}

TEST(OutcomeOrder, PageStopsAtABrokenEntry) {
  OutcomeState f;
  f.Submit({OutcomeVersion("o-a", {}, "2024-03-15T10:00:00Z"), OutcomeVersion("o-b", {}, "2024-03-15T12:00:00Z")});
  OutcomeGroupSnapshot edited = OutcomeVersion("o-a", {}, "2024-03-15T10:00:00Z");
  edited.Title = "rewritten";
  f.Put(kOutcomeGroupsCollection, kOutcomeGroupKind, "o-a", testing::EncodedGroup(edited));
  EXPECT_EQ(Outcome(f.Snapshot()->FolderOutcomeGroups("", 10)), "record omits a required immutable object reference");
  EXPECT_TRUE(f.Snapshot()->FolderOutcomeGroups("", 1).has_value());  // the newest entry is still sound
}

}  // namespace quillomar::store
