#include <gtest/gtest.h>

#include <cstdio>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace outcomehistory_test {

using portable::testing::Outcome;
using testing::OutcomeState;
using testing::OutcomeVersion;
using Ids = std::vector<std::string>;

std::string Version(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "v%05d", n);
  return name;
}

// Versions [from, to) of one linear history rooted at v00000.
std::vector<OutcomeGroupSnapshot> Chain(int from, int to) {
  std::vector<OutcomeGroupSnapshot> out;
  for (int i = from; i < to; ++i) {
    out.push_back(OutcomeVersion(Version(i), i == 0 ? Ids{} : Ids{Version(i - 1)}));
  }
  return out;
}

}  // namespace outcomehistory_test

using namespace outcomehistory_test;

TEST(OutcomeHistories, RootsAndLeaves) {
  OutcomeState f;
  f.Submit({OutcomeVersion("h1"), OutcomeVersion("h2", {"h1"}), OutcomeVersion("h3b", {"h2"}),
            OutcomeVersion("h3a", {"h2"}), OutcomeVersion("orphan", {"gone"})});
  auto s = f.Snapshot();
  EXPECT_EQ(*s->HistoryRoot("h1"), "h1");
  EXPECT_EQ(*s->HistoryRoot("h3a"), "h1");
  EXPECT_EQ(Outcome(s->HistoryRoot("orphan")), "Outcome gone is missing");
  EXPECT_EQ(Outcome(s->HistoryRoot("nobody")), "Outcome nobody is missing");
  EXPECT_EQ(Outcome(s->HistoryRoot("bad id/")), "invalid Outcome identity");

  EXPECT_EQ(*s->HistoryLeaves("h1"), (Ids{"h3a", "h3b"}));
  EXPECT_EQ(*s->HistoryLeaves("h3b"), Ids{"h3b"});

  // A merge joins the branches again: one current version, reached by two paths.
  f.Submit(OutcomeVersion("h4", {"h3a", "h3b"}));
  EXPECT_EQ(*f.Snapshot()->HistoryLeaves("h1"), Ids{"h4"});
}

TEST(OutcomeHistories, ChangedHistoriesCountOnlyNewVersions) {
  OutcomeState f;
  f.Submit({OutcomeVersion("h1"), OutcomeVersion("h2", {"h1"}), OutcomeVersion("k1")});
  const std::string base = f.root;
  f.Submit({OutcomeVersion("h3", {"h2"}), OutcomeVersion("g1"), OutcomeVersion("g2", {"g1"})});
  f.Put(kOutcomeDecisionsCollection, kOutcomeDecisionKind, "k1", R"({"id":"k1"})");
  auto changed = f.Snapshot()->ChangedHistories(Context::Background(), base);
  ASSERT_TRUE(changed.has_value()) << Outcome(changed);
  EXPECT_EQ(*changed, (Ids{"g1", "h1"}));
  EXPECT_TRUE(f.Snapshot()->ChangedHistories(Context::Background(), f.root)->empty());
}

TEST(OutcomeHistories, LongHistories) {
  OutcomeState f;
  f.index.store = "outcomehistory-test-long";  // a cache scope keeps index nodes decoded between reads
  f.Submit(Chain(0, 10000), false);
  auto tenThousand = f.Snapshot();
  f.Submit(Chain(10000, 10001), false);
  auto tenThousandOne = f.Snapshot();
  f.Submit(Chain(10001, 10002), false);
  auto tenThousandTwo = f.Snapshot();

  // The roots walk visits at most 10000 distinct Outcomes.
  EXPECT_EQ(*tenThousand->OutcomeRoots(Version(9999)), Ids{Version(0)});
  EXPECT_EQ(Outcome(tenThousandOne->OutcomeRoots(Version(10000))), "Outcome revision ancestry exceeds limit");

  // The first-parent walk reads the given version and up to 10000 ancestors.
  EXPECT_EQ(*tenThousandOne->HistoryRoot(Version(10000)), Version(0));
  EXPECT_EQ(Outcome(tenThousandTwo->HistoryRoot(Version(10001))), "Outcome revision history is too deep");

  // The successor walk accepts 10000 versions.
  EXPECT_EQ(*tenThousand->HistoryLeaves(Version(0)), Ids{Version(9999)});
  EXPECT_EQ(Outcome(tenThousandOne->HistoryLeaves(Version(0))), "Outcome revision history is too large");
}

}  // namespace quillomar::store
