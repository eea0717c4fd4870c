#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include <set>
#include <string>
#include <vector>

#include "core/PortableContractLib/store/captures.h"
#include "core/PortableContractLib/store/fileobjects_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace captureorder_test {

using testing::OutcomeState;
using testing::OutcomeVersion;
using testing::PutFileObject;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// A valid web capture whose id is the blob identity of its text.
portable::ExternalCapture WebCapture(OutcomeState& s, const std::string& text, std::string source,
                                     std::string fetchedAt) {
  portable::ExternalCapture c;
  c.ID = s.PutObject("blob", text);
  c.Source = std::move(source);
  c.Title = "Results for " + c.Source;
  c.FetchedAt = std::move(fetchedAt);
  c.Via = "web_search";
  c.SizeBytes = static_cast<int64_t>(text.size());
  return c;
}

struct Versions {
  OutcomeState s;
  portable::ExternalCapture a = WebCapture(s, "alpha", "websearch:alpha", "2024-03-01T10:00:00Z");
  portable::ExternalCapture b = WebCapture(s, "beta", "websearch:beta", "2024-03-01T11:00:00Z");
  portable::ExternalCapture c = WebCapture(s, "gamma", "websearch:gamma", "2024-03-02T09:00:00+02:00");
  OutcomeGroupSnapshot v1 = OutcomeVersion("outcome-1");
  OutcomeGroupSnapshot v2 = OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z");

  Versions() {
    v1.Captures = {a, b};
    // The child keeps one capture of its parent and reads a new one.
    v2.Captures = {a, c};
  }

  // Submits both versions with their capture records.
  void SubmitWithCaptures() {
    for (OutcomeGroupSnapshot* v : {&v1, &v2}) {
      s.Submit(*v);
      auto changes = s.Snapshot()->prepareCaptureOrder(s.revisions[v->ID], *v);
      ASSERT_TRUE(changes) << changes.error().Message();
      s.PlaceAll(*changes);
    }
  }
};

TEST(CaptureOrderTest, PreparesRecordsForNewCapturesOnly) {
  Versions t;
  t.s.Submit(t.v1);
  auto snap = t.s.Snapshot();
  auto changes = snap->prepareCaptureOrder(t.s.revisions["outcome-1"], t.v1);
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 4u);
  auto keysA = *captureOrderKeys("outcome-1", t.a);
  auto keysB = *captureOrderKeys("outcome-1", t.b);
  const std::vector<std::string> want = {keysA.SourceKey, keysA.PageKey, keysB.SourceKey, keysB.PageKey};
  for (size_t i = 0; i < changes->size(); ++i) {
    const auto& ch = (*changes)[i];
    EXPECT_EQ(ch.Collection, "capture_order");
    EXPECT_EQ(ch.Key, want[i]);
    EXPECT_EQ(ch.ExpectedObjectID, "");
    auto record = stateindex::testing::RecordOfHex(t.s.index, ch.ObjectID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Kind, "capture_order");
    EXPECT_EQ(record->Objects, std::vector<std::string>{t.s.revisions["outcome-1"]});
  }
  auto first = stateindex::testing::RecordOfHex(t.s.index, (*changes)[0].ObjectID);
  CaptureOrderRecord got;
  ASSERT_TRUE(portable::DecodeStrict(first->Data, got));
  const CaptureOrderRecord want0{keysA.SourceKey, "web",       "outcome-1",      "delivery-1",
                                 "Q3 report",     "2024-03-15T12:34:56.123456789Z", t.a.ID, "websearch:alpha",
                                 "Results for websearch:alpha", "", "2024-03-01T10:00:00Z"};
  EXPECT_TRUE(got == want0);
  t.s.PlaceAll(*changes);

  t.s.Submit(t.v2);
  auto child = t.s.Snapshot()->prepareCaptureOrder(t.s.revisions["outcome-2"], t.v2);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->size(), 2u);
  EXPECT_EQ((*child)[0].Key, captureOrderKeys("outcome-2", t.c)->SourceKey);

  // A version without captures reads nothing, not even a missing parent.
  OutcomeGroupSnapshot orphan = OutcomeVersion("outcome-3", {"outcome-gone"});
  auto none = t.s.Snapshot()->prepareCaptureOrder(std::string(64, 'a'), orphan);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  orphan.Captures = {t.c};
  EXPECT_EQ(Message(t.s.Snapshot()->prepareCaptureOrder(std::string(64, 'a'), orphan)),
            "Outcome parent outcome-gone is missing");
}

TEST(CaptureOrderTest, RecordsAgreeWithTheirVersions) {
  Versions t;
  t.SubmitWithCaptures();
  auto snap = t.s.Snapshot();
  EXPECT_EQ(Message(snap->validateCaptureOrders(t.v1)), "ok");
  EXPECT_EQ(Message(snap->validateCaptureOrders(t.v2)), "ok");
  const auto keysC = *captureOrderKeys("outcome-2", t.c);
  EXPECT_EQ(Message(snap->validateCaptureOrder(keysC.PageKey)), "ok");
  EXPECT_EQ(*snap->captureOrderOutcome(keysC.PageKey), "outcome-2");
  EXPECT_EQ(snap->captureOrders.Size(), 2u);

  // The records list newest first through the source pages.
  auto page = snap->SourceCaptures("web", "", 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Values.size(), 3u);
  EXPECT_EQ(page->Values[0].CaptureID, t.c.ID);
}

TEST(CaptureOrderTest, BrokenRecords) {
  struct Case {
    const char* name;
    // Changes the state after both versions were submitted with their records; gives the key to check.
    std::function<std::string(Versions&)> edit;
    std::string want;
  };
  auto put = [](Versions& t, const std::string& key, CaptureOrderRecord r, std::vector<std::string> objects) {
    t.s.Set(kCaptureOrderCollection, key, "");
    t.s.Put(kCaptureOrderCollection, kCaptureOrderKind, key, *portable::EncodeCanonical(r), std::move(objects));
  };
  auto stored = [](Versions& t, const std::string& key) {
    stateindex::RecordCollections c(t.s.index, t.s.root);
    auto got = c.Get(kCaptureOrderCollection, key);
    CaptureOrderRecord r;
    EXPECT_TRUE(portable::DecodeStrict(got->Record.Data, r));
    return r;
  };
  const Case cases[] = {
      {"missing record",
       [](Versions& t) {
         const std::string key = captureOrderKeys("outcome-1", t.b)->PageKey;
         t.s.Set(kCaptureOrderCollection, key, "");
         return key;
       },
       "missing capture index record"},
      {"without the group object",
       [&](Versions& t) {
         const std::string key = captureOrderKeys("outcome-1", t.a)->SourceKey;
         put(t, key, stored(t, key), {t.s.PutObject("blob", "unrelated")});
         return key;
       },
       "record omits a required immutable object reference"},
      {"another title",
       [&](Versions& t) {
         const std::string key = captureOrderKeys("outcome-1", t.a)->SourceKey;
         CaptureOrderRecord r = stored(t, key);
         r.Title = "Renamed";
         put(t, key, r, {t.s.revisions["outcome-1"]});
         return key;
       },
       "capture index record differs from its version"},
      {"a capture the child inherited",
       [&](Versions& t) {
         const std::string key = captureOrderKeys("outcome-2", t.a)->SourceKey;
         CaptureOrderRecord r = stored(t, captureOrderKeys("outcome-1", t.a)->SourceKey);
         r.ID = key;
         r.OutcomeID = "outcome-2";
         put(t, key, r, {t.s.revisions["outcome-2"]});
         return key;
       },
       "capture index names a capture its version did not newly read"},
      {"no such version",
       [&](Versions& t) {
         const std::string key = captureOrderKeys("outcome-9", t.a)->SourceKey;
         CaptureOrderRecord r = stored(t, captureOrderKeys("outcome-1", t.a)->SourceKey);
         r.ID = key;
         r.OutcomeID = "outcome-9";
         put(t, key, r, {t.s.revisions["outcome-1"]});
         return key;
       },
       "capture index names no version"},
      {"another kind",
       [&](Versions& t) {
         const std::string key = captureOrderKeys("outcome-1", t.a)->SourceKey;
         const CaptureOrderRecord r = stored(t, key);
         t.s.Set(kCaptureOrderCollection, key, "");
         t.s.Put(kCaptureOrderCollection, "outcome_order", key, *portable::EncodeCanonical(r),
                 {t.s.revisions["outcome-1"]});
         return key;
       },
       "unexpected capture_order record kind"},
  };
  for (const Case& c : cases) {
    Versions t;
    t.SubmitWithCaptures();
    const std::string key = c.edit(t);
    auto snap = t.s.Snapshot();
    EXPECT_EQ(Message(snap->validateCaptureOrder(key)), c.want) << c.name;
    if (c.want == "missing capture index record") {
      EXPECT_EQ(Message(snap->validateCaptureOrders(t.v1)), c.want) << c.name;
    }
  }
}

TEST(CaptureTextsTest, PinnedTextsOfAVersion) {
  Versions t;
  OutcomeGroupSnapshot g = t.v1;
  const std::string alpha = PutFileObject(t.s, "alpha");
  const std::string beta = PutFileObject(t.s, "beta");
  g.CaptureFileObjects = {{t.a.ID, alpha}, {t.b.ID, beta}};

  std::set<std::string> proved;
  EXPECT_EQ(Message(captureReferences(t.s.Resolver(), proved, g)), "ok");
  EXPECT_EQ(proved, (std::set<std::string>{alpha, beta}));
  // Proved objects are not read again.
  EXPECT_EQ(Message(captureReferences(nullptr, proved, g)), "ok");

  OutcomeGroupSnapshot extra = g;
  extra.CaptureFileObjects["other"] = alpha;
  std::set<std::string> none;
  EXPECT_EQ(Message(captureReferences(t.s.Resolver(), none, extra)), "capture objects differ from captures");
  EXPECT_TRUE(none.empty());
  OutcomeGroupSnapshot renamed = g;
  renamed.CaptureFileObjects.erase(t.b.ID);
  renamed.CaptureFileObjects["other"] = beta;
  EXPECT_EQ(Message(captureReferences(t.s.Resolver(), none, renamed)),
            "capture Results for websearch:beta has no pinned text");
  none.clear();
  OutcomeGroupSnapshot swapped = g;
  swapped.CaptureFileObjects = {{t.a.ID, beta}, {t.b.ID, alpha}};
  EXPECT_EQ(Message(captureReferences(t.s.Resolver(), none, swapped)),
            "capture text differs: Results for websearch:alpha");
  EXPECT_TRUE(none.empty());

  portable::ExternalCapture found;
  auto text = ReadOutcomeCaptureText(t.b.ID, t.s.Resolver(), g, &found);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "beta");
  EXPECT_EQ(found.Source, "websearch:beta");
  EXPECT_EQ(Message(ReadOutcomeCaptureText(std::string(64, 'f'), t.s.Resolver(), g)),
            "this version did not read that capture");
  found = {};
  EXPECT_EQ(Message(ReadOutcomeCaptureText(t.b.ID, t.s.Resolver(), renamed, &found)), "capture has no pinned text");
  EXPECT_EQ(found.ID, t.b.ID);
}

}  // namespace captureorder_test
}  // namespace quillomar::store
