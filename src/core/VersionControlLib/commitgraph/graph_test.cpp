#include "core/VersionControlLib/commitgraph/graph.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/VersionControlLib/commitgraph/commitgraph_testing.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/layout/layout.h"
#include "testing/tempdir.h"

namespace quillomar::commitgraph {
namespace graph_test {

using commitgraph_testing::OpenTestRepositoryDB;

const Context kCtx = Context::Background();

std::string ID(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

objects::ObjectId OID(int n) { return objects::ObjectIdOfCheckedText(ID(n)); }

// An entry with parents given as the hexadecimal text of their ids.
commitGraphEntry Entry(const std::vector<std::string>& parents, int64_t generation) {
  commitGraphEntry e;
  e.Generation = generation;
  for (const auto& p : parents) {
    auto id = objects::ParseObjectId(p);
    if (!id) ADD_FAILURE() << "not an id: " << p;
    e.Parents.push_back(id.value_or(objects::ObjectId{}));
  }
  return e;
}

sqlitepool::DB MustOpen(const std::string& path, bool withGraph = true) {
  auto db = OpenTestRepositoryDB(kCtx, path, withGraph);
  if (!db) ADD_FAILURE() << db.error().Message();
  return db ? *db : sqlitepool::DB();
}

// Projects a commit the way the repository does: its commits row and its graph row in one transaction.
Status Project(sqlitepool::DB& db, const std::string& id, std::vector<std::string> parents) {
  auto tx = db.BeginTx(kCtx);
  if (!tx) return Fail(tx.error());
  std::optional<std::string> first;
  if (!parents.empty()) first = parents.front();
  QUILLOMAR_TRY(tx->ExecContext(kCtx, "INSERT INTO commits(id, parent_id) VALUES(?, ?)", id, first));
  QUILLOMAR_TRY(insertCommitGraphTx(kCtx, *tx, id, parents));
  return tx->Commit();
}

struct Row {
  std::string parents;
  int64_t generation = 0;
  bool operator==(const Row&) const = default;
};

std::optional<Row> ReadRow(sqlitepool::DB& db, const std::string& id) {
  Row r;
  auto st = db.QueryRowContext(kCtx, "SELECT parents, generation FROM commit_graph WHERE commit_id=?", id)
                .Scan(r.parents, r.generation);
  if (!st) return std::nullopt;
  return r;
}

TEST(CommitGraphWrite, GenerationsFollowTheLongestParentLine) {
  testing::TempDir dir;
  sqlitepool::DB db = MustOpen(dir.Path("version-index.db"));
  // A line 1..7 and a separate line 11..13; 20 merges 13 (generation 3) and 7 (generation 7).
  ASSERT_TRUE(Project(db, ID(1), {}));
  for (int i = 2; i <= 7; ++i) ASSERT_TRUE(Project(db, ID(i), {ID(i - 1)}));
  ASSERT_TRUE(Project(db, ID(11), {}));
  ASSERT_TRUE(Project(db, ID(12), {ID(11)}));
  ASSERT_TRUE(Project(db, ID(13), {ID(12)}));
  ASSERT_TRUE(Project(db, ID(20), {ID(13), ID(7)}));

  struct Case {
    int id;
    Row want;
  };
  const std::vector<Case> cases = {
      {1, {"", 1}},
      {2, {ID(1), 2}},
      {7, {ID(6), 7}},
      {13, {ID(12), 3}},
      {20, {ID(13) + " " + ID(7), 8}},  // a merge of generations 3 and 7
  };
  for (const Case& c : cases) EXPECT_EQ(ReadRow(db, ID(c.id)), c.want) << c.id;

  // A second insertion keeps the first row.
  ASSERT_TRUE(rebuildCommitGraphEntry(kCtx, db, ID(20), std::vector<std::string>{ID(1)}));
  EXPECT_EQ(ReadRow(db, ID(20)), (Row{ID(13) + " " + ID(7), 8}));

  auto reader = openCommitGraph(kCtx, db);
  ASSERT_TRUE(reader.graph);
  EXPECT_EQ(reader.graph->LookupCommit(kCtx, OID(20)), Entry({ID(13), ID(7)}, 8));
  EXPECT_EQ(reader.graph->LookupCommit(kCtx, OID(1)), Entry({}, 1));
  EXPECT_EQ(reader.graph->LookupCommit(kCtx, OID(99)), std::nullopt);
  reader.release();
  // The repository's reader uses the repository's handle, which its release leaves open.
  EXPECT_EQ(reader.graph->LookupCommit(kCtx, OID(2)), Entry({ID(1)}, 2));
}

TEST(CommitGraphWrite, MissingParentRowLeavesTheCommitOutUntilRebuilt) {
  testing::TempDir dir;
  sqlitepool::DB db = MustOpen(dir.Path("version-index.db"));
  ASSERT_TRUE(Project(db, ID(1), {}));
  // 2's parent 3 is not in the graph: success, no row, but the commits row is there.
  ASSERT_TRUE(Project(db, ID(2), {ID(1), ID(3)}));
  EXPECT_EQ(ReadRow(db, ID(2)), std::nullopt);
  auto has = hasCommitGraphEntry(kCtx, db, ID(2));
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  int64_t commits = 0;
  ASSERT_TRUE(db.QueryRowContext(kCtx, "SELECT COUNT(*) FROM commits").Scan(commits));
  EXPECT_EQ(commits, 2);

  ASSERT_TRUE(Project(db, ID(3), {ID(1)}));
  ASSERT_TRUE(rebuildCommitGraphEntry(kCtx, db, ID(2), std::vector<std::string>{ID(1), ID(3)}));
  EXPECT_EQ(ReadRow(db, ID(2)), (Row{ID(1) + " " + ID(3), 3}));
  has = hasCommitGraphEntry(kCtx, db, ID(2));
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

TEST(CommitGraphWrite, RowsGoWithTheCallersTransaction) {
  testing::TempDir dir;
  sqlitepool::DB db = MustOpen(dir.Path("version-index.db"));
  {
    auto tx = db.BeginTx(kCtx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecContext(kCtx, "INSERT INTO commits(id) VALUES(?)", ID(1)));
    ASSERT_TRUE(insertCommitGraphTx(kCtx, *tx, ID(1), {}));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(ReadRow(db, ID(1)), std::nullopt);
  // A database failure inside the transaction is returned for the caller to roll back.
  auto tx = db.BeginTx(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecContext(kCtx, "DROP TABLE commit_graph; CREATE TABLE commit_graph(commit_id TEXT)"));
  auto st = insertCommitGraphTx(kCtx, *tx, ID(1), std::vector<std::string>{ID(0)});
  EXPECT_FALSE(st);
}

TEST(CommitGraphWrite, WithoutTheTableNothingIsWritten) {
  testing::TempDir dir;
  sqlitepool::DB db = MustOpen(dir.Path("version-index.db"), false);
  auto table = commitGraphTable(kCtx, db);
  ASSERT_TRUE(table);
  EXPECT_FALSE(*table);
  EXPECT_TRUE(Project(db, ID(1), {}));
  EXPECT_TRUE(rebuildCommitGraphEntry(kCtx, db, ID(1), {}));
  EXPECT_FALSE(hasCommitGraphEntry(kCtx, db, ID(1)));  // a database failure: no such table
  EXPECT_EQ(openCommitGraph(kCtx, db).graph, nullptr);
  table = commitGraphTable(kCtx, db);
  ASSERT_TRUE(table);
  EXPECT_FALSE(*table);
}

TEST(CommitGraphRead, MalformedRowsReadAsNotFound) {
  testing::TempDir dir;
  sqlitepool::DB db = MustOpen(dir.Path("version-index.db"), false);
  // A table without the constraints, so that damaged rows can be stored.
  ASSERT_TRUE(db.ExecContext(kCtx, "CREATE TABLE commit_graph(commit_id TEXT PRIMARY KEY, parents, generation)"));
  const std::string upper(64, 'A');
  struct Case {
    std::string name;
    sqlitepool::Value parents;
    sqlitepool::Value generation;
    std::optional<commitGraphEntry> want;
  };
  const std::vector<Case> cases = {
      {"root", std::string(""), int64_t{1}, Entry({}, 1)},
      {"runs of white space", std::string("\t" + ID(1) + " \n " + ID(2) + "  "), int64_t{5},
       Entry({ID(1), ID(2)}, 5)},
      // The id those digits spell (no projection writes a parent so: an upper-case parent has no row to point at).
      {"upper-case parent", upper, int64_t{2}, Entry({upper}, 2)},
      {"63 digits", ID(1).substr(1), int64_t{2}, std::nullopt},
      {"one bad of two", std::string(ID(1) + " " + ID(2) + "g"), int64_t{2}, std::nullopt},
      {"two as stored", std::string(ID(1) + " " + ID(2)), int64_t{3}, Entry({ID(1), ID(2)}, 3)},
      {"stored shape, second not hexadecimal", std::string(ID(1) + " " + ID(2).substr(1) + "g"), int64_t{3},
       std::nullopt},
      {"stored shape, tab between", std::string(ID(1) + "\t" + ID(2)), int64_t{3}, Entry({ID(1), ID(2)}, 3)},
      {"comma separated", std::string(ID(1) + "," + ID(2)), int64_t{2}, std::nullopt},
      {"generation 0", std::string(""), int64_t{0}, std::nullopt},
      {"negative generation", std::string(""), int64_t{-4}, std::nullopt},
      {"text generation", std::string(""), std::string("x"), std::nullopt},
      {"null parents", std::monostate{}, int64_t{1}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(db.ExecContext(kCtx, "INSERT INTO commit_graph VALUES(?, ?, ?)", ID(100 + static_cast<int>(i)),
                               cases[i].parents, cases[i].generation));
  }
  auto graph = commitGraphFromDB(kCtx, db);
  ASSERT_TRUE(graph);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(graph->LookupCommit(kCtx, OID(100 + static_cast<int>(i))), cases[i].want) << cases[i].name;
  }
  // A cancelled lookup is "not found" too.
  auto [cancelled, cancel] = WithCancel(kCtx);
  cancel();
  EXPECT_EQ(graph->LookupCommit(cancelled, OID(100)), std::nullopt);
}

TEST(CommitGraphRead, EmptyOrMissingTableGivesNoReader) {
  testing::TempDir dir;
  sqlitepool::DB none = MustOpen(dir.Path("none.db"), false);
  EXPECT_EQ(commitGraphFromDB(kCtx, none), nullptr);
  sqlitepool::DB empty = MustOpen(dir.Path("empty.db"));
  EXPECT_EQ(commitGraphFromDB(kCtx, empty), nullptr);
  ASSERT_TRUE(Project(empty, ID(1), {}));
  EXPECT_NE(commitGraphFromDB(kCtx, empty), nullptr);
}

class fakeWorkspace final : public SyncWorkspace {
 public:
  layout::StorageLayout layout;
  const layout::StorageLayout& Layout() const override { return layout; }
  Result<commit::SharedCommit> Commit(const Context&, const objects::ObjectId&) const override {
    return Failf("not here");
  }
  Result<std::map<objects::ObjectId, std::vector<NamedReference>>> NamedReferences(
      const Context&, std::span<const objects::ObjectId>) const override {
    return Failf("not here");
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context&, const objects::ObjectId&) const override {
    return Failf("not here");
  }
};

TEST(CommitGraphOpen, WorkspaceReaderNeverFailsItsCaller) {
  testing::TempDir dir;
  fakeWorkspace ws;
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const std::string&)> prepare;
  };
  const std::vector<Case> cases = {
      {"no database path", "", nullptr},
      {"no file", dir.Path("missing.db"), nullptr},
      {"not a database", dir.Path("text.db"), [&](const std::string&) { dir.WriteText("text.db", "hello"); }},
      {"no table", dir.Path("notable.db"), [](const std::string& p) { (void)MustOpen(p, false).Close(); }},
      {"empty table", dir.Path("empty.db"), [](const std::string& p) { (void)MustOpen(p).Close(); }},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare(c.path);
    ws.layout.VersionIndexDB = c.path;
    openedCommitGraph g = openCommitGraph(kCtx, ws);
    EXPECT_EQ(g.graph, nullptr) << c.name;
    ASSERT_TRUE(g.release) << c.name;
    g.release();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.db")));
}

TEST(CommitGraphOpen, WorkspaceReaderReadsBesideTheRepositoryWriter) {
  testing::TempDir dir;
  // Characters that mean something in a URI stay part of the path.
  const std::string local = dir.Path("local ?#%2F&x");
  std::filesystem::create_directories(local);
  fakeWorkspace ws;
  ws.layout.LocalRoot = local;
  ws.layout.VersionIndexDB = local + "/version-index.db";
  sqlitepool::DB repo = MustOpen(ws.layout.VersionIndexDB);
  ASSERT_TRUE(Project(repo, ID(1), {}));

  openedCommitGraph g = openCommitGraph(kCtx, ws);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(1)), Entry({}, 1));
  // The repository writes while the reader is open, and neither waits for the other. The reader serves one query:
  // it keeps the snapshot of its first read, and the next reader sees the committed row.
  {
    auto tx = repo.BeginTx(kCtx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertCommitGraphTx(kCtx, *tx, ID(2), std::vector<std::string>{ID(1)}));
    EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(2)), std::nullopt);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(2)), std::nullopt);
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(1)), Entry({}, 1));
  g.release();
  // Released: the private handle is closed and the reader answers nothing.
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(1)), std::nullopt);
  g = openCommitGraph(kCtx, ws);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(2)), Entry({ID(1)}, 2));
  // A cancelled lookup is "not found", and the reader still answers the next one.
  auto [cancelled, cancel] = WithCancel(kCtx);
  cancel();
  EXPECT_EQ(g.graph->LookupCommit(cancelled, OID(2)), std::nullopt);
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(2)), Entry({ID(1)}, 2));
  g.release();

  // With the repository closed (its WAL files gone), the read-only view still opens.
  ASSERT_TRUE(repo.Close());
  ASSERT_FALSE(std::filesystem::exists(ws.layout.VersionIndexDB + "-wal"));
  g = openCommitGraph(kCtx, ws);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.graph->LookupCommit(kCtx, OID(2)), Entry({ID(1)}, 2));
  g.release();

  // The workspace's traversal journals lie under its local root.
  auto t = OpenObjectTraversal(kCtx, ws, "cleanup-live", std::vector<std::string>{ID(1)});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(std::filesystem::path(t->path()).parent_path(), local + "/object-traversals");
}

}  // namespace graph_test
}  // namespace quillomar::commitgraph
