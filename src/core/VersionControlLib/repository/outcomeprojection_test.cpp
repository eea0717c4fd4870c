#include "core/VersionControlLib/repository/outcomeprojection.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace outcomeprojection_test {

const Context& bg = Context::Background();
const std::string commitA(64, 'a');
const std::string commitB(64, 'b');

// A stand-in state root: the id of a name.
objects::ObjectId idNamed(std::string_view name) { return objects::ObjectId(Sha256Of(name)); }

SubmittedOutcomeRow row(std::string id, std::string order, std::string status, std::string author,
                        std::vector<std::string> reviewers = {}, bool superseded = false) {
  SubmittedOutcomeRow r;
  r.OutcomeID = std::move(id);
  r.OrderKey = std::move(order);
  r.RevisionID = "rev-" + r.OutcomeID;
  r.Status = std::move(status);
  r.AuthorID = std::move(author);
  r.ReviewerIDs = std::move(reviewers);
  r.Superseded = superseded;
  r.Value = "{\"id\":\"" + r.OutcomeID + "\"}";
  return r;
}

// Queries with one field set.
SubmittedOutcomeQuery query(std::string SubmittedOutcomeQuery::*field, std::string value) {
  SubmittedOutcomeQuery q;
  q.*field = std::move(value);
  return q;
}
SubmittedOutcomeQuery withSuperseded() {
  SubmittedOutcomeQuery q;
  q.IncludeSuperseded = true;
  return q;
}

class OutcomeProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path("doc"));
    auto opened = OpenRepositoryWithMode(bg, dir.Path("doc"), dir.Path("home"), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo = std::move(*opened);
    for (const auto& id : {commitA, commitB}) {
      ASSERT_TRUE(repo.db.ExecContext(bg,
                                      "INSERT INTO commits (id, mode, kind, created_at) VALUES (?, 'controlled', "
                                      "'user_commit', '2025-03-01T09:30:00.000000000Z')",
                                      id));
    }
    setHead(commitA);
  }
  void TearDown() override { (void)repo.Close(); }

  void setHead(const std::string& id) {
    auto tx = repo.db.BeginTx(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(updateRefTx(bg, *tx, "HEAD", objects::ObjectIdOfCheckedText(id), Time::Now()));
    ASSERT_TRUE(tx->Commit());
  }

  StateProjectionBase baseAt(const std::string& commit, int64_t version = 1) {
    return StateProjectionBase{version, objects::ParseObjectId(commit), idNamed("root-" + commit.substr(0, 4))};
  }

  // A rebuild at HEAD commitA with no base expected.
  SubmittedOutcomeUpdate rebuild(std::vector<SubmittedOutcomeRow> rows) {
    SubmittedOutcomeUpdate u;
    u.Next = baseAt(commitA);
    u.Rebuild = true;
    u.Rows = std::move(rows);
    return u;
  }

  Status read(const std::function<Status(SubmittedOutcomeSnapshot&)>& fn) {
    return ReadSubmittedOutcomes(bg, repo, fn);
  }

  std::map<std::string, SubmittedTagCount> counts() {
    std::map<std::string, SubmittedTagCount> out;
    EXPECT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
      auto c = s.TagCounts();
      if (!c) return Fail(c.error());
      out = *c;
      return Ok();
    }));
    return out;
  }

  testing::TempDir dir{"outcomeprojection"};
  Repository repo;
};

TEST_F(OutcomeProjection, TagCountsFollowRebuildsAndRemovals) {
  auto a = row("A", "0001", "pending_review", "ann");
  a.Tags = {"x", "x", "y"};
  a.Keys = {{"root", "d1", 0}, {"path", "p/q", 1}, {"path", "p/q", 0}};
  auto b = row("B", "0002", "completed", "ann", {}, true);
  b.Tags = {"x"};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({a, b})));

  using C = SubmittedTagCount;
  EXPECT_EQ(counts(), (std::map<std::string, C>{{"x", C{2, 1, 0}}, {"y", C{1, 1, 0}}}));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_EQ(s.Head, objects::ParseObjectId(commitA));
    EXPECT_TRUE(s.Found);
    EXPECT_EQ(s.Base, baseAt(commitA));
    std::vector<SubmittedOutcomeRow> seen;
    QUILLOMAR_TRY(s.EachKeyed([&](const SubmittedOutcomeRow& r) -> Status {
      seen.push_back(r);
      return Ok();
    }));
    EXPECT_EQ(seen.size(), 2u);
    if (seen.size() == 2) {
      // Repeated tags are stored once; keys come back by kind, key, position.
      EXPECT_EQ(seen[0].Tags, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(seen[0].Keys,
                (std::vector<SubmittedOutcomeKey>{{"path", "p/q", 0}, {"path", "p/q", 1}, {"root", "d1", 0}}));
      EXPECT_EQ(seen[0].Value, a.Value);
      EXPECT_EQ(seen[1].Tags, (std::vector<std::string>{"x"}));
      EXPECT_TRUE(seen[1].Superseded);
    }
    auto all = s.Tags(true);
    auto current = s.Tags(false);
    EXPECT_EQ(*all, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*current, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*s.KeyMatches("path", "p/q"),
              (std::vector<SubmittedOutcomeKeyMatch>{{"A", 0}, {"A", 1}}));
    return Ok();
  }));

  // Removing B leaves x held by A alone; removing A too leaves no counts at all.
  SubmittedOutcomeUpdate removeB;
  removeB.Expected = baseAt(commitA);
  removeB.ExpectedFound = true;
  removeB.Next = baseAt(commitA, 2);
  removeB.Remove = {"B", "missing"};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, removeB));
  EXPECT_EQ(counts(), (std::map<std::string, C>{{"x", C{1, 1, 0}}, {"y", C{1, 1, 0}}}));

  SubmittedOutcomeUpdate removeA;
  removeA.Expected = baseAt(commitA, 2);
  removeA.ExpectedFound = true;
  removeA.Next = baseAt(commitA, 2);
  removeA.Remove = {"A"};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, removeA));
  EXPECT_TRUE(counts().empty());
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_EQ(*s.Count(withSuperseded()), 0);
    EXPECT_TRUE(s.KeyMatches("path", "p/q")->empty());
    return Ok();
  }));
}

TEST_F(OutcomeProjection, UpdatesThatNoLongerMatchChangeNothing) {
  auto a = row("A", "0001", "pending_review", "ann");
  a.Tags = {"x"};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({a})));

  auto b = row("B", "0002", "pending_review", "bob");
  b.Tags = {"x"};
  struct Case {
    const char* name;
    std::function<void(SubmittedOutcomeUpdate&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"next is not HEAD", [&](SubmittedOutcomeUpdate& u) { u.Next = baseAt(commitB); }, "state projection moved"},
      {"base exists but none expected", [&](SubmittedOutcomeUpdate& u) { u.ExpectedFound = false; },
       "state projection moved"},
      {"other base expected", [&](SubmittedOutcomeUpdate& u) { u.Expected.StateRoot = idNamed("elsewhere"); },
       "state projection moved"},
      {"other version expected", [&](SubmittedOutcomeUpdate& u) { u.Expected.Version = 7; },
       "state projection moved"},
      {"outcome already present",
       [&](SubmittedOutcomeUpdate& u) { u.Rows.push_back(row("A", "0009", "completed", "ann")); }, nullptr},
      {"order key taken", [&](SubmittedOutcomeUpdate& u) { u.Rows.push_back(row("C", "0001", "completed", "ann")); },
       nullptr},
      {"removal without a count",
       [&](SubmittedOutcomeUpdate& u) {
         u.Remove = {"A"};
         ASSERT_TRUE(repo.db.ExecContext(bg, "DELETE FROM submitted_tag_counts WHERE tag = 'x'"));
       },
       "tag \"x\" has no count to take from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmittedOutcomeUpdate u;
    u.Expected = baseAt(commitA);
    u.ExpectedFound = true;
    u.Next = baseAt(commitA, 2);
    u.Rows = {b};
    u.SharedTags = {{"preset", {"z"}, false}};
    c.change(u);
    auto st = UpdateSubmittedOutcomes(bg, repo, u);
    ASSERT_FALSE(st);
    if (c.message != nullptr) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
    if (c.message != nullptr && std::string_view(c.message) == "state projection moved") {
      EXPECT_TRUE(Is(st.error(), ErrStateProjectionMoved()));
    }
    // Nothing of the update is visible: one row, the old base, no shared tags.
    ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
      EXPECT_EQ(s.Base, baseAt(commitA));
      EXPECT_EQ(*s.Count(withSuperseded()), 1);
      EXPECT_TRUE(s.SharedTags()->empty());
      return Ok();
    }));
    ASSERT_TRUE(repo.db.ExecContext(
        bg, "INSERT OR IGNORE INTO submitted_tag_counts (tag, outcomes, current, shared) VALUES ('x', 1, 1, 0)"));
  }

  // No HEAD row at all: moved, whatever the update says.
  ASSERT_TRUE(repo.db.ExecContext(bg, "DELETE FROM refs WHERE name = 'HEAD'"));
  SubmittedOutcomeUpdate u = rebuild({});
  u.Expected = baseAt(commitA);
  u.ExpectedFound = true;
  auto st = UpdateSubmittedOutcomes(bg, repo, u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStateProjectionMoved()));

  // A moved HEAD: the base is still there for readers to compare, but an update computed for it is refused.
  setHead(commitB);
  st = UpdateSubmittedOutcomes(bg, repo, u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStateProjectionMoved()));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_EQ(s.Head, objects::ParseObjectId(commitB));
    EXPECT_NE(s.Head, s.Base.SourceCommitID);
    return Ok();
  }));
}

TEST_F(OutcomeProjection, QueriesMatchWholeReviewerIdentities) {
  auto r1 = row("R1", "01", "pending_review", "ann", {"ab"});
  auto r2 = row("R2", "02", "pending_review", "ann", {"x", "b"});
  auto r3 = row("R3", "03", "pending_review", "ann", {"a%"});
  auto r4 = row("R4", "04", "changes_requested", "b", {"ann"});
  auto r5 = row("R5", "05", "completed", "b");
  auto r6 = row("R6", "06", "pending_review", "b", {"ann"}, true);  // superseded
  auto r7 = row("R7", "07", "completed", "zed");
  r7.Failed = true;
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({r1, r2, r3, r4, r5, r6, r7})));

  auto ids = [](const Result<std::vector<SubmittedOutcomeRow>>& rows) {
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.OutcomeID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  using Q = SubmittedOutcomeQuery;
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    struct Case {
      const char* name;
      SubmittedOutcomeQuery query;
      V want;  // failed rows (R7) always match
    };
    const std::vector<Case> cases = {
        {"everything current", {}, V{"R1", "R2", "R3", "R4", "R5", "R7"}},
        {"with superseded", withSuperseded(), V{"R1", "R2", "R3", "R4", "R5", "R6", "R7"}},
        {"reviewer b is not ab", query(&Q::ReviewerID, "b"), V{"R2", "R7"}},
        {"reviewer a% is no pattern", query(&Q::ReviewerID, "a%"), V{"R3", "R7"}},
        {"reviewer _b matches nothing", query(&Q::ReviewerID, "_b"), V{"R7"}},
        {"author", query(&Q::AuthorID, "b"), V{"R4", "R5", "R7"}},
        {"status keeps failed rows", query(&Q::Status, "pending_review"), V{"R1", "R2", "R3", "R7"}},
        {"attention for ann", query(&Q::AttentionFor, "ann"), V{"R7"}},
        {"attention for b", query(&Q::AttentionFor, "b"), V{"R2", "R4", "R7"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ids(s.Page("", 100, c.query)), c.want);
      EXPECT_EQ(*s.Count(c.query), static_cast<int64_t>(c.want.size()));
    }
    EXPECT_EQ(s.Page("", 100, {})->at(1).ReviewerIDs, (V{"x", "b"}));

    // Attention of b: reviews R2, revises R4, completed R5; of ann: waiting on R1, R2, R3 (R6 is superseded).
    EXPECT_EQ(*s.Attention("b"), (SubmittedOutcomeAttention{1, 1, 0, 1}));
    EXPECT_EQ(*s.Attention("ann"), (SubmittedOutcomeAttention{0, 0, 3, 0}));
    EXPECT_EQ(*s.Attention("a"), (SubmittedOutcomeAttention{}));
    EXPECT_EQ(*s.FailedRows(), 1);

    // Paging by order key.
    auto zero = s.Page("", 0, {});
    EXPECT_FALSE(zero);
    if (!zero) {
      EXPECT_EQ(zero.error().Message(), "invalid submitted Outcome page");
    }
    auto first = s.Page("", 2, query(&Q::Status, "pending_review"));
    EXPECT_EQ(ids(first), (V{"R1", "R2"}));
    EXPECT_EQ(ids(s.Page(first->back().OrderKey, 2, query(&Q::Status, "pending_review"))), (V{"R3", "R7"}));
    EXPECT_EQ(ids(s.Page("07", 2, {})), V{});

    EXPECT_EQ(ids(s.Rows({"R5", "nope", "R1", "R5"})), (V{"R1", "R5", "R5"}));
    return Ok();
  }));
}

TEST_F(OutcomeProjection, ChainsCountEarlierVersionsAndSendBacks) {
  auto older = row("V1", "01", "changes_requested", "ann", {"bob"}, true);
  older.SentBack = true;
  older.Keys = {{"root", "d1", 0}, {"root", "d1", 1}};
  auto done = row("V2", "02", "completed", "ann");
  done.Keys = {{"root", "d1", 0}};
  auto broken = row("V3", "03", "completed", "ann");
  broken.Failed = true;
  broken.Keys = {{"root", "d1", 0}};
  auto pending = row("P1", "04", "pending_review", "ann", {"bob"});
  pending.Keys = {{"root", "d2", 0}};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({older, done, broken, pending})));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_TRUE(s.Chains("root", {})->empty());
    auto chains = s.Chains("root", {"d1", "d2", "d3", "d1"});
    EXPECT_TRUE(chains);
    EXPECT_EQ(*chains, (std::map<std::string, SubmittedOutcomeChain>{{"d1", {3, 2}}}));
    EXPECT_TRUE(s.Chains("path", {"d1"})->empty());
    return Ok();
  }));
}

TEST_F(OutcomeProjection, SharedSourcesReplaceTheirTags) {
  auto a = row("A", "01", "completed", "ann", {}, true);
  a.Tags = {"old"};
  auto u = rebuild({a});
  u.SharedTags = {{"preset", {"p", "q", "p"}, false}, {"app", {"ignored"}, true}};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, u));
  using C = SubmittedTagCount;
  EXPECT_EQ(counts(), (std::map<std::string, C>{{"old", C{1, 0, 0}}, {"p", C{0, 0, 1}}, {"q", C{0, 0, 1}}}));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_EQ(*s.FailedSharedSources(), 1);
    EXPECT_EQ(*s.SharedTags(), (std::map<std::string, std::vector<std::string>>{{"preset", {"p", "q"}}}));
    EXPECT_EQ(*s.Tags(false), (std::vector<std::string>{"p", "q"}));  // "old" is only on a superseded version
    EXPECT_EQ(*s.Tags(true), (std::vector<std::string>{"old", "p", "q"}));
    return Ok();
  }));

  // The failed source comes back with tags; the preset is listed without any and disappears.
  SubmittedOutcomeUpdate next;
  next.Expected = baseAt(commitA);
  next.ExpectedFound = true;
  next.Next = baseAt(commitA);
  next.SharedTags = {{"app", {"q"}, false}, {"preset", {}, false}};
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, next));
  EXPECT_EQ(counts(), (std::map<std::string, C>{{"old", C{1, 0, 0}}, {"q", C{0, 0, 1}}}));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_EQ(*s.FailedSharedSources(), 0);
    EXPECT_EQ(*s.SharedTags(), (std::map<std::string, std::vector<std::string>>{{"app", {"q"}}}));
    return Ok();
  }));
}

TEST_F(OutcomeProjection, DiscardDeletesOnlyTheSameBase) {
  ASSERT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({row("A", "01", "completed", "ann")})));
  auto other = baseAt(commitA);
  other.StateRoot = idNamed("another root");
  ASSERT_TRUE(DiscardSubmittedOutcomes(bg, repo, other));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_TRUE(s.Found);
    return Ok();
  }));
  ASSERT_TRUE(DiscardSubmittedOutcomes(bg, repo, baseAt(commitA)));
  ASSERT_TRUE(read([&](SubmittedOutcomeSnapshot& s) -> Status {
    EXPECT_FALSE(s.Found);
    EXPECT_EQ(*s.Count({}), 1);  // the rows stay; the next reader rebuilds
    return Ok();
  }));
  // With no base, an update expecting one is refused and a rebuild goes through.
  SubmittedOutcomeUpdate stale;
  stale.Expected = baseAt(commitA);
  stale.ExpectedFound = true;
  stale.Next = baseAt(commitA);
  EXPECT_TRUE(Is(UpdateSubmittedOutcomes(bg, repo, stale).error(), ErrStateProjectionMoved()));
  EXPECT_TRUE(UpdateSubmittedOutcomes(bg, repo, rebuild({})));
}

TEST_F(OutcomeProjection, ReadTransactionGivesUpAConnectionItCannotRollBack) {
  auto diag = sqlitepool::RegisterDiagnostics(dir.path());
  auto opens = [&] { return diag->Read().Opens; };
  const Error broken("reader failed");

  // A failing reader: its error comes back and the connection is kept.
  auto st = readTransaction(bg, repo, [&](sqlitepool::Conn&) -> Status { return Fail(broken); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));
  ASSERT_TRUE(readTransaction(bg, repo, [](sqlitepool::Conn&) { return Ok(); }));
  EXPECT_EQ(opens(), 0);

  // A reader that ends the transaction itself makes the closing rollback fail: that error is the result and the
  // connection is not reused.
  st = readTransaction(bg, repo, [](sqlitepool::Conn& c) -> Status {
    auto r = c.ExecContext(bg, "ROLLBACK");
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no transaction is active"), std::string::npos) << st.error().Message();
  ASSERT_TRUE(readTransaction(bg, repo, [](sqlitepool::Conn& c) -> Status {
    EXPECT_TRUE(c.InTransaction());
    return Ok();
  }));
  EXPECT_EQ(opens(), 1);

  // The reader's own error wins over the rollback's.
  st = readTransaction(bg, repo, [&](sqlitepool::Conn& c) -> Status {
    (void)c.ExecContext(bg, "ROLLBACK");
    return Fail(broken);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));

  // A cancelled context still rolls back: the next reader gets a clean connection.
  auto cancellable = WithCancel(bg);
  CancelFunc& cancel = cancellable.second;
  st = readTransaction(cancellable.first, repo, [&](sqlitepool::Conn&) -> Status {
    cancel();
    return Ok();
  });
  EXPECT_TRUE(st);
  ASSERT_TRUE(readTransaction(bg, repo, [](sqlitepool::Conn&) { return Ok(); }));
}

TEST(StateProjectionFault, RegisteredPerLocalRootAndStage) {
  const Error injected("injected");
  EXPECT_TRUE(stateProjectionFault("/x/local", "rows"));
  SetStateProjectionFaultForTesting("/x/local/", "rows", [&]() -> Status { return Fail(injected); });
  auto st = stateProjectionFault("/x/local", "rows");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), injected));
  EXPECT_TRUE(stateProjectionFault("/x/local", "commit"));
  EXPECT_TRUE(stateProjectionFault("/x/other", "rows"));
  SetStateProjectionFaultForTesting("/x/local", "rows", nullptr);
  EXPECT_TRUE(stateProjectionFault("/x/local", "rows"));
}

}  // namespace outcomeprojection_test
}  // namespace quillomar::repository
