#include "core/VersionControlLib/history/graphmemo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/history/history_testing.h"

namespace quillomar::history {
namespace graphmemo_test {

using commitgraph::commitGraphEntry;
using history_testing::ID;
using history_testing::OID;

const Context kCtx = Context::Background();

// A graph in memory that counts what it is asked.
class countingGraph final : public commitgraph::commitGraph {
 public:
  std::map<std::string, commitGraphEntry> rows;
  mutable std::map<std::string, int> asked;
  mutable int total = 0;

  std::optional<commitGraphEntry> LookupCommit(const Context& ctx, const objects::ObjectId& id) const override {
    ++asked[id.Hex()];
    ++total;
    if (ctx.Err()) return std::nullopt;
    auto it = rows.find(id.Hex());
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
};

// An entry with parents given as the text of their ids.
commitGraphEntry Entry(const std::vector<std::string>& parents, int64_t generation) {
  commitGraphEntry e;
  e.Generation = generation;
  for (const auto& p : parents) e.Parents.push_back(objects::ObjectIdOfCheckedText(p));
  return e;
}

TEST(GraphMemo, AnswersAsTheGraphAndAsksItOnce) {
  auto graph = std::make_shared<countingGraph>();
  graph->rows[ID(1)] = {{}, 1};
  graph->rows[ID(2)] = Entry({ID(1)}, 2);
  graph->rows[ID(3)] = Entry({ID(2), ID(1)}, 3);
  auto memo = withGraphMemo(graph);
  ASSERT_NE(memo, graph);
  EXPECT_EQ(withGraphMemo(memo), memo);
  EXPECT_EQ(withGraphMemo(nullptr), nullptr);

  struct Case {
    std::string id;
    std::optional<commitGraphEntry> want;
  };
  const std::vector<Case> cases = {
      {ID(3), Entry({ID(2), ID(1)}, 3)},
      {ID(1), Entry({}, 1)},
      {ID(9), std::nullopt},  // not in the graph: remembered as such too
      {ID(2), Entry({ID(1)}, 2)},  // numbered before as a parent, asked only now
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(memo->LookupCommit(kCtx, objects::ObjectIdOfCheckedText(c.id)), c.want) << c.id.substr(60);
    }
  }
  for (const Case& c : cases) EXPECT_EQ(graph->asked[c.id], 1) << c.id.substr(60);

  // The numbered form gives the same answers.
  auto numbered = memoOf(memo);
  ASSERT_EQ(numbered.get(), memo.get());
  const uint32_t three = numbered->find(ID(3));
  ASSERT_NE(three, commitIDs::none);
  auto l = numbered->lookup(kCtx, three);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->generation, 3);
  ASSERT_EQ(l->parentCount, 2u);
  EXPECT_EQ(numbered->id(l->parents[0]), ID(2));
  EXPECT_EQ(numbered->id(l->parents[1]), ID(1));
  EXPECT_FALSE(numbered->lookup(kCtx, numbered->number(ID(9))));
  EXPECT_EQ(graph->total, 4);
}

TEST(GraphMemo, CancelledLookupsAnswerNothingAndAreNotRemembered) {
  auto graph = std::make_shared<countingGraph>();
  graph->rows[ID(1)] = {{}, 1};
  auto memo = withGraphMemo(graph);
  auto [cancelled, cancel] = WithCancel(kCtx);
  cancel();
  EXPECT_EQ(memo->LookupCommit(cancelled, OID(1)), std::nullopt);
  EXPECT_EQ(memo->LookupCommit(kCtx, OID(1)), Entry({}, 1));
  // Remembered now, but a cancelled context still answers nothing.
  EXPECT_EQ(memo->LookupCommit(cancelled, OID(1)), std::nullopt);

  // Without a graph nothing is found; the memo only numbers commits.
  auto none = memoOf(nullptr);
  EXPECT_EQ(none->LookupCommit(kCtx, OID(1)), std::nullopt);
  EXPECT_FALSE(none->lookup(kCtx, none->number(ID(1))));
}

// Rows are keyed by stored ids: text that spells none (an upper-case parent in an old commit) is never asked about,
// while the id its digits spell is.
TEST(GraphMemo, TextThatSpellsNoStoredIdHasNoRow) {
  auto graph = std::make_shared<countingGraph>();
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  graph->rows[lower] = {{}, 1};
  auto memo = memoOf(graph);
  const uint32_t text = memo->number(upper);
  const uint32_t id = memo->number(lower);
  EXPECT_NE(text, id);
  EXPECT_FALSE(memo->lookup(kCtx, text));
  EXPECT_FALSE(lookupCommitText(kCtx, *memo, upper));
  EXPECT_EQ(graph->total, 0);
  auto l = memo->lookup(kCtx, id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->generation, 1);
  EXPECT_EQ(lookupCommitText(kCtx, *memo, lower), Entry({}, 1));
  EXPECT_EQ(graph->asked, (std::map<std::string, int>{{lower, 1}}));
}

TEST(GraphMemo, PastItsBoundOnlyTheLatestAnswerIsKept) {
  auto graph = std::make_shared<countingGraph>();
  const int count = static_cast<int>(maximumGraphMemo) + 10;
  for (int i = 1; i <= count; ++i) graph->rows[ID(i)] = {{}, 1};
  auto memo = memoOf(graph);
  for (int i = 1; i <= count; ++i) ASSERT_TRUE(memo->LookupCommit(kCtx, OID(i))) << i;
  const size_t numbered = memo->size();
  EXPECT_EQ(numbered, maximumGraphMemo);  // commits past the bound are not numbered either

  graph->asked.clear();
  EXPECT_TRUE(memo->LookupCommit(kCtx, OID(1)));          // remembered
  EXPECT_TRUE(memo->LookupCommit(kCtx, OID(count)));      // the latest answer
  EXPECT_TRUE(memo->LookupCommit(kCtx, OID(count - 1)));  // past the bound: asked again...
  EXPECT_TRUE(memo->LookupCommit(kCtx, OID(count - 1)));  // ...then answered from the latest answer
  EXPECT_FALSE(memo->LookupCommit(kCtx, OID(count + 1)));
  EXPECT_FALSE(memo->LookupCommit(kCtx, OID(count + 1)));
  EXPECT_TRUE(memo->LookupCommit(kCtx, OID(count)));  // asked again: only the latest answer is kept
  EXPECT_EQ(graph->asked, (std::map<std::string, int>{{ID(count - 1), 1}, {ID(count + 1), 1}, {ID(count), 1}}));
  EXPECT_EQ(memo->size(), numbered);
}

}  // namespace graphmemo_test
}  // namespace quillomar::history
