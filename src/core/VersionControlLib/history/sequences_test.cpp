#include "core/VersionControlLib/history/sequences.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/commitgraph/commitgraph_testing.h"
#include "core/VersionControlLib/history/history_testing.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace sequences_test {

using history_testing::FakeHistory;
using history_testing::FakeWorkspace;
using history_testing::GraphDB;
using history_testing::ID;
using history_testing::OID;

const Context kCtx = Context::Background();

std::vector<std::string> IDs(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(ID(n));
  return out;
}

TEST(CommitsAfter, ListsTheLineOldestFirst) {
  // 1..3 in a line, 4 off 1, 5 merges 3 and 4, then 6..7 on 5.
  FakeHistory h;
  h.Line(1, 3);
  h.Add(ID(4), {ID(1)});
  h.Add(ID(5), {ID(3), ID(4)});
  h.Line(6, 7, ID(5));
  h.Line(20, 21);
  FakeWorkspace ws(h);
  struct Case {
    std::string base, tip;  // an empty base: none
    std::vector<std::string> want;
    std::string wantErr;
  };
  const Case cases[] = {
      {ID(3), ID(3), {}, ""},
      {"", ID(3), IDs({1, 2, 3}), ""},
      {ID(1), ID(3), IDs({2, 3}), ""},
      {ID(5), ID(7), IDs({6, 7}), ""},  // a merge as base is fine
      {ID(1), ID(7), {}, "linear replay cannot flatten a merge commit"},
      {ID(20), ID(3), {}, "commit history is disconnected from integrated base"},
  };
  for (const Case& c : cases) {
    std::optional<objects::ObjectId> base;
    if (!c.base.empty()) base = objects::ObjectIdOfCheckedText(c.base);
    auto r = CommitsAfter(Context::Background(), ws, base, objects::ObjectIdOfCheckedText(c.tip));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(objects::ObjectIdsHex(*r), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }
}

// A repository handle over a test database.
repository::Repository Repo(const sqlitepool::DB& db) {
  repository::Repository r;
  r.db = db;
  return r;
}

struct Seen {
  std::vector<std::pair<std::string, int64_t>> commits;
  CommitsSinceVisitor Visitor() {
    return [this](const objects::ObjectId& id, int64_t generation, const commit::SharedCommit&) -> Status {
      commits.emplace_back(id.Hex(), generation);
      return Ok();
    };
  }
};

TEST(VisitCommitsSince, VisitsNewestFirstWithGenerations) {
  testing::TempDir dir("commits-since");
  // 1 <- 2 <- 3; 2 <- 4 (4 sorts after 3 at equal generation); 5 merges 3 and 4.
  FakeHistory h;
  h.Line(1, 3);
  h.Add(ID(4), {ID(2)});
  h.Add(ID(5), {ID(3), ID(4)});
  h.Add(ID(6), {ID(1)});
  auto db = GraphDB(dir.Path("version-index.db"), h, IDs({1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(db) << db.error().Message();
  using Want = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    std::string base;
    Want want;
  };
  const Case cases[] = {
      {ID(2), {{ID(5), 4}, {ID(3), 3}, {ID(4), 3}}},
      {ID(6), {{ID(5), 4}, {ID(3), 3}, {ID(4), 3}, {ID(2), 2}}},  // a base off the tip's history
      {"", {{ID(5), 4}, {ID(3), 3}, {ID(4), 3}, {ID(2), 2}, {ID(1), 1}}},  // breadth first from the tip
      {ID(5), {}},
  };
  for (const Case& c : cases) {
    Seen s;
    std::optional<objects::ObjectId> base;
    if (!c.base.empty()) base = objects::ObjectIdOfCheckedText(c.base);
    ASSERT_TRUE(VisitCommitsSince(kCtx, Repo(*db), h.Reader(), base, OID(5), s.Visitor()));
    EXPECT_EQ(s.commits, c.want);
  }
}

TEST(VisitCommitsSince, NeedsAUsableGraph) {
  testing::TempDir dir("commits-since");
  FakeHistory h;
  h.Line(1, 3);
  for (bool withTable : {false, true}) {
    auto db = commitgraph::commitgraph_testing::OpenTestRepositoryDB(
        kCtx, dir.Path(withTable ? "empty.db" : "missing.db"), withTable);
    ASSERT_TRUE(db);
    Seen s;
    auto st = VisitCommitsSince(kCtx, Repo(*db), h.Reader(), OID(1), OID(3), s.Visitor());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCommitGraphUnavailable()));
    EXPECT_EQ(st.error().Message(), "commit graph unavailable");
    EXPECT_TRUE(s.commits.empty());
  }
  auto db = GraphDB(dir.Path("version-index.db"), h, IDs({1, 2, 3}));
  ASSERT_TRUE(db);
  EXPECT_EQ(VisitCommitsSince(kCtx, Repo(*db), h.Reader(), std::nullopt, OID(3), nullptr).error().Message(),
            "invalid commits-since query");
  const CommitsSinceVisitor failing = [](const objects::ObjectId&, int64_t, const commit::SharedCommit&) -> Status {
    return Fail(Error("visitor stopped here"));
  };
  EXPECT_EQ(VisitCommitsSince(kCtx, Repo(*db), h.Reader(), OID(1), OID(3), failing).error().Message(),
            "visitor stopped here");
}

}  // namespace sequences_test
}  // namespace quillomar::history
