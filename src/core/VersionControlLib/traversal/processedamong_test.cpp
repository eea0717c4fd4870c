// Membership of many ids at once: each answer must be the one ContainsProcessed gives for that id, across the
// boundaries of the queries it is split into.
#include "core/VersionControlLib/traversal/processedamong.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/traversal/traversal_testing.h"
#include "testing/tempdir.h"

namespace quillomar::traversal {
namespace processedamong_test {

using traversal_testing::Graph;
using traversal_testing::ID;
using traversal_testing::OID;
using traversal_testing::RunToEnd;

const Context kCtx = Context::Background();

TEST(ProcessedAmong, AnswersAsContainsProcessedForEveryId) {
  // A walk that processes ids 1..1200 (root 1 names 2..1200) and leaves 5000..5099 discovered but pending.
  testing::TempDir dir;
  Graph g;
  std::vector<uint64_t> below;
  for (uint64_t i = 2; i <= 1200; ++i) below.push_back(i);
  g.Add(1, below);
  auto opened = openTraversalAt(kCtx, dir.path(), "ns", std::vector<std::string>{ID(1)}, true);
  ASSERT_TRUE(opened) << opened.error().Message();
  ObjectTraversal t = std::move(*opened);
  ASSERT_TRUE(RunToEnd(kCtx, t, 256, g.Visitor()));
  std::vector<std::string> pending;
  for (uint64_t i = 5000; i < 5100; ++i) pending.push_back(ID(i));
  ASSERT_TRUE(t.enqueueAll(kCtx, pending));

  struct Case {
    std::string label;
    std::vector<uint64_t> ids;
  };
  std::vector<Case> cases = {{"none", {}}, {"one processed", {7}}, {"one unknown", {99999}}, {"one pending", {5003}}};
  // Sizes around the query chunk, mixing processed, pending and unknown ids, with repeats.
  for (size_t n :
       {processedAmongChunk - 1, processedAmongChunk, processedAmongChunk + 1, 3 * processedAmongChunk + 7}) {
    Case c{"mixed " + std::to_string(n), {}};
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = i * 37 % 1300;
      c.ids.push_back(i % 3 == 0 ? 1 + k : i % 3 == 1 ? 5000 + k % 100 : 20000 + k);
    }
    c.ids.push_back(c.ids.front());
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    std::vector<objects::ObjectId> ids;
    for (uint64_t i : c.ids) ids.push_back(OID(i));
    auto got = processedAmong(kCtx, t, ids);
    ASSERT_TRUE(got) << c.label << ": " << got.error().Message();
    ASSERT_EQ(got->size(), ids.size()) << c.label;
    size_t wrong = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto want = t.ContainsProcessed(kCtx, ids[i]);
      ASSERT_TRUE(want) << c.label;
      if ((*got)[i] != *want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.label;
  }

  ASSERT_TRUE(t.Close());
  const std::vector<objects::ObjectId> one = {OID(7)};
  auto closed = processedAmong(kCtx, t, one);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "invalid traversal membership request");
}

}  // namespace processedamong_test
}  // namespace quillomar::traversal
