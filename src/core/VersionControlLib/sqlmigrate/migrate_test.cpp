#include "core/VersionControlLib/sqlmigrate/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::sqlmigrate {
namespace migrate_test {

using sqlitepool::DB;

constexpr const char* kNewer =
    "newer_format: made by a newer Quillomar; update Quillomar (existing data was not changed)";

const EmbeddedFile kFiles[] = {
    {"migrations/002_second.sql", "CREATE TABLE two(x);"},
    {"migrations/001_first.sql", "CREATE TABLE one(x);"},
    {"migrations/README.md", "not a step"},
    {"migrations/old/003_nested.sql", "a subdirectory, not a step"},
    {"migrations.lock", "Released schema files: never edit or remove a recorded file; add a new migration."},
    {"schema.sql", "CREATE TABLE one(x); CREATE TABLE two(x);"},
};

TEST(Load, ReadsTheSQLFilesOfTheDirectoryInVersionOrder) {
  auto steps = Load(kFiles, "migrations");
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].Version, "001_first");
  EXPECT_EQ((*steps)[0].SQL, "CREATE TABLE one(x);");
  EXPECT_EQ((*steps)[1].Version, "002_second");
  EXPECT_FALSE((*steps)[1].Apply);

  auto nested = Load(kFiles, "migrations/old");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->size(), 1u);

  auto missing = Load(kFiles, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to read migrations: open nope: file does not exist");
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(LoadDeathTest, MustLoadStopsTheProgram) {
  EXPECT_DEATH(MustLoad(kFiles, "nope"), "failed to read migrations");
}

// ---- fixture: a database file in a temporary directory, opened through the pool ----

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("repo.db");
    dsn_ = "file:" + sqlitepool::URIPath(path_) + "?_journal_mode=WAL&_foreign_keys=1&_synchronous=FULL";
  }
  void TearDown() override { sqlitepool::CloseUnder(dir_.path()); }

  // Opens the database through the pool with `plan` run by Prepare.
  Result<DB> OpenWith(const Plan& plan) {
    return sqlitepool::Open(ctx_, sqlitepool::Database{
                                      dsn_, path_, [&plan](const Context& ctx, DB& db) { return plan.Run(ctx, db); }});
  }
  // Runs `plan` once on a handle of its own and closes every connection to the file afterwards.
  Status RunOnce(const Plan& plan) {
    auto db = sqlitepool::OpenDirect(ctx_, dsn_);
    if (!db) return Fail(db.error());
    db->SetMaxOpenConns(1);
    auto st = plan.Run(ctx_, *db);
    (void)db->Close();
    return st;
  }
  // Plain SQL on a handle of its own (setting up a database, reading what a run left).
  void Exec(const std::string& sql) {
    auto db = sqlitepool::OpenDirect(ctx_, dsn_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto r = db->ExecContext(ctx_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  std::vector<std::string> Strings(const std::string& query, const std::string& path = "") {
    std::vector<std::string> out;
    auto db = sqlitepool::OpenDirect(ctx_, path.empty() ? dsn_ : "file:" + sqlitepool::URIPath(path));
    EXPECT_TRUE(db.has_value());
    if (!db) return out;
    auto rows = db->QueryContext(ctx_, query);
    EXPECT_TRUE(rows.has_value()) << query << ": " << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s));
      out.push_back(s);
    }
    EXPECT_TRUE(rows->Err());
    return out;
  }
  std::vector<std::string> Applied() { return Strings("SELECT version FROM schema_migrations ORDER BY version"); }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string n = e.path().filename();
      if (!n.ends_with("-wal") && !n.ends_with("-shm")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static Step S(std::string version, std::string sql) { return Step{std::move(version), std::move(sql), nullptr}; }

  // The repository plan of these tests: steps 001-003 released, 004 and 005 new.
  static Plan RepositoryPlan(size_t steps) {
    Plan p;
    p.Name = "Doveza repository";
    p.AdoptUnversioned = true;
    const Step all[] = {
        S("001_files", "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL)"),
        S("002_versions",
          "CREATE TABLE versions(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL REFERENCES files(id))"),
        S("003_path_index_and_commit_summaries", "CREATE INDEX files_path ON files(path)"),
        S("004_file_rows_alias", "ALTER TABLE files ADD COLUMN alias TEXT"),
        S("005_alias_index", "CREATE INDEX files_alias ON files(alias)"),
    };
    for (size_t i = 0; i < steps; ++i) p.Steps.push_back(all[i]);
    return p;
  }

  testing::TempDir dir_{"quillomar-migrate-test"};
  Context ctx_ = Context::Background();
  std::string path_;
  std::string dsn_;
};

TEST_F(MigrateTest, NewDatabaseUnderASchemaRecordsBaselineAndSteps) {
  Plan plan;
  plan.Name = "Doveza state database";
  plan.Schema = "CREATE TABLE state(id INTEGER PRIMARY KEY CHECK (id = 1), v TEXT);";
  plan.BaselineVersions = {"001_init", "002_state"};
  plan.Steps = {S("001_init", "CREATE TABLE never_run(x)"), S("002_state", "CREATE TABLE never_run_either(x)"),
                S("003_more", "ALTER TABLE state ADD COLUMN w TEXT")};
  auto db = OpenWith(plan);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001_init", "002_state", "003_more"}));
  EXPECT_EQ(Strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"schema_migrations", "state"}));
  EXPECT_EQ(Strings("SELECT name FROM pragma_table_info('state') ORDER BY cid"),
            (std::vector<std::string>{"id", "v", "w"}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db"}));  // no backup for a new database
  // applied_at comes from the column default.
  EXPECT_EQ(Strings("SELECT DISTINCT typeof(applied_at) FROM schema_migrations"), (std::vector<std::string>{"text"}));
}

TEST_F(MigrateTest, NewDatabaseWithAnEmptyPlanGetsTheTable) {
  ASSERT_TRUE(RunOnce(Plan{}));
  EXPECT_EQ(Strings("SELECT name FROM sqlite_master WHERE type = 'table'"),
            (std::vector<std::string>{"schema_migrations"}));
  EXPECT_TRUE(Applied().empty());
}

TEST_F(MigrateTest, RefusedDatabasesKeepEveryByte) {
  struct Case {
    const char* name;
    Plan plan;
    std::string setup;
  };
  Plan state;
  state.Name = "Doveza state database";
  state.Schema = "CREATE TABLE state(x);";
  state.BaselineVersions = {"001_init"};
  state.Steps = {S("001_init", ""), S("002_more", "CREATE TABLE more(x)")};
  const std::string table =
      "CREATE TABLE schema_migrations(version TEXT PRIMARY KEY, applied_at DATETIME NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP);";
  const Case cases[] = {
      {"unknown version", RepositoryPlan(3),
       table + "INSERT INTO schema_migrations(version) VALUES('001_files'), ('099_from_the_future');"},
      {"missing baseline", state, table + "CREATE TABLE state(x); INSERT INTO schema_migrations(version) VALUES('002_more');"},
      {"null version", RepositoryPlan(3), table + "INSERT INTO schema_migrations(version) VALUES(NULL);"},
      {"tables without schema_migrations", state, "CREATE TABLE stray(x); INSERT INTO stray VALUES(1);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Exec(c.setup);  // the handle is closed again: the file holds everything, the WAL is gone
    const std::string before = ReadBytes(path_);
    const auto filesBefore = Files();

    auto db = OpenWith(c.plan);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Message(), c.plan.Name + ": " + kNewer);
    EXPECT_TRUE(Is(db.error(), ErrNewerFormat()));
    EXPECT_EQ(FindCode(db.error()), "newer_format");
    auto direct = RunOnce(c.plan);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().Message(), c.plan.Name + ": " + kNewer);

    sqlitepool::CloseUnder(dir_.path());
    EXPECT_EQ(ReadBytes(path_), before);
    EXPECT_EQ(Files(), filesBefore);
  }
}

TEST_F(MigrateTest, UnversionedTablesAreAdoptedWithoutABackup) {
  Exec("CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL); INSERT INTO files(path) VALUES('a')");
  Plan plan = RepositoryPlan(3);
  plan.Steps[0].SQL = "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, path TEXT NOT NULL)";
  ASSERT_TRUE(RunOnce(plan));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001_files", "002_versions", "003_path_index_and_commit_summaries"}));
  EXPECT_EQ(Strings("SELECT path FROM files"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db"}));
}

TEST_F(MigrateTest, InMemoryDatabaseNeedsNoFile) {
  auto db = sqlitepool::OpenDirect(ctx_, "file::memory:?_foreign_keys=1");
  ASSERT_TRUE(db.has_value());
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(RepositoryPlan(3).Run(ctx_, *db));
  auto again = RepositoryPlan(5).Run(ctx_, *db);
  ASSERT_TRUE(again) << again.error().Message();
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx_, "SELECT count(*) FROM schema_migrations").Scan(n));
  EXPECT_EQ(n, 5);
}

TEST_F(MigrateTest, AFailingStepRollsBackTheWholeRun) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));
  Exec("INSERT INTO files(path) VALUES('kept')");
  Plan plan = RepositoryPlan(5);
  plan.Steps[4].SQL = "CREATE INDEX files_alias ON no_such_table(alias)";
  auto st = RunOnce(plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to apply Doveza repository migration 005_alias_index: no such table: main.no_such_table");
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001_files", "002_versions", "003_path_index_and_commit_summaries"}));
  EXPECT_EQ(Strings("SELECT name FROM pragma_table_info('files') ORDER BY cid"),
            (std::vector<std::string>{"id", "path"}));  // 004 was rolled back too
  // The copy made before the run stays; no temporary copy is left.
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db", "repo.db.pre-004_file_rows_alias.bak"}));
}

TEST_F(MigrateTest, StepsThatBreakForeignKeysFail) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));
  // A violation that existed before the run does not count.
  Exec("PRAGMA foreign_keys=OFF; INSERT INTO versions(id, file_id) VALUES(7, 70)");
  Plan plan = RepositoryPlan(4);
  plan.Steps[3].SQL = "INSERT INTO versions(id, file_id) VALUES(3, 30), (1, 10)";
  auto st = RunOnce(plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Doveza repository migrations broke foreign keys: versions row 1 references a missing files; "
            "versions row 3 references a missing files");
  EXPECT_EQ(Strings("SELECT id FROM versions"), (std::vector<std::string>{"7"}));

  Plan harmless = RepositoryPlan(4);
  ASSERT_TRUE(RunOnce(harmless));
  EXPECT_EQ(Applied().size(), 4u);
}

TEST_F(MigrateTest, ForeignKeyEnforcementIsRestoredAfterARun) {
  auto db = sqlitepool::OpenDirect(ctx_, dsn_);
  ASSERT_TRUE(db.has_value());
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(RepositoryPlan(5).Run(ctx_, *db));
  int64_t fk = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx_, "PRAGMA foreign_keys").Scan(fk));
  EXPECT_EQ(fk, 1);
}

TEST_F(MigrateTest, ApplyRunsInsteadOfSQL) {
  Plan plan = RepositoryPlan(1);
  plan.Steps.push_back(Step{"002_custom", "THIS IS NOT SQL", [](const Context& ctx, sqlitepool::Conn& c) -> Status {
                              QUILLOMAR_TRY(c.ExecContext(ctx, "INSERT INTO files(path) VALUES(?)", "from apply"));
                              return Ok();
                            }});
  ASSERT_TRUE(RunOnce(plan));
  EXPECT_EQ(Strings("SELECT path FROM files"), (std::vector<std::string>{"from apply"}));
}

// Runs `fn` in a forked child and returns its exit status (0 when fn returned true).
template <class F>
int InChild(F fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(MigrateTest, TheBackupIsKeptUntilANewProcessFindsTheDatabaseCurrent) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));  // new: no backup, and this process has not seen it current
  Exec("INSERT INTO files(path) VALUES('before')");
  const std::string kept = "repo.db.pre-004_file_rows_alias.bak";

  // Process 1 upgrades; a second run there finds the database current and keeps the copy.
  ASSERT_EQ(InChild([&] {
              auto first = OpenWith(RepositoryPlan(5));
              if (!first) return false;
              sqlitepool::CloseUnder(dir_.path());
              auto second = OpenWith(RepositoryPlan(5));
              return second.has_value() && std::filesystem::exists(dir_.Path(kept));
            }),
            0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db", kept}));
  EXPECT_EQ(Applied().size(), 5u);
  // The kept copy is the database as it was before the upgrade.
  EXPECT_EQ(Strings("SELECT version FROM schema_migrations ORDER BY version", dir_.Path(kept)),
            (std::vector<std::string>{"001_files", "002_versions", "003_path_index_and_commit_summaries"}));
  EXPECT_EQ(Strings("SELECT path FROM files", dir_.Path(kept)), (std::vector<std::string>{"before"}));

  // Process 2 finds it current and deletes the copy.
  ASSERT_EQ(InChild([&] { return OpenWith(RepositoryPlan(5)).has_value(); }), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db"}));
}

TEST_F(MigrateTest, AnUpgradeReplacesAnOlderKeptBackup) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));
  ASSERT_EQ(InChild([&] { return RunOnce(RepositoryPlan(4)).has_value(); }), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db", "repo.db.pre-004_file_rows_alias.bak"}));
  ASSERT_EQ(InChild([&] { return RunOnce(RepositoryPlan(5)).has_value(); }), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"repo.db", "repo.db.pre-005_alias_index.bak"}));
}

TEST_F(MigrateTest, StaleTemporaryCopiesAreDeletedYoungOnesLeft) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));
  auto age = [&](const std::string& name, std::chrono::minutes minutes) {
    const std::string p = dir_.Path(name);
    std::ofstream(p) << "partial";
    const auto t = std::chrono::system_clock::now() - minutes;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  };
  age("repo.db.pre-123.bak.tmp", std::chrono::minutes(120));
  age("repo.db.pre-456.bak.tmp", std::chrono::minutes(10));
  age("repo.db.pre-002_versions.bak", std::chrono::minutes(10));
  age("other.db.pre-789.bak.tmp", std::chrono::minutes(120));  // another database's: left alone
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));  // current, and the first such run of this process for the file
  EXPECT_EQ(Files(), (std::vector<std::string>{"other.db.pre-789.bak.tmp", "repo.db", "repo.db.pre-456.bak.tmp"}));
}

TEST_F(MigrateTest, TwoProcessesRunOnePlan) {
  ASSERT_TRUE(RunOnce(RepositoryPlan(3)));
  Exec("CREATE TABLE runs(step TEXT)");
  Plan plan = RepositoryPlan(5);
  plan.Steps[3].SQL += "; INSERT INTO runs VALUES('004')";
  plan.Steps[4].SQL += "; INSERT INTO runs VALUES('005')";
  sqlitepool::CloseUnder(dir_.path());

  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) _exit(3);  // released when the parent closes its end
      auto db = OpenWith(plan);
      if (!db) {
        std::fprintf(stderr, "child: %s\n", db.error().Message().c_str());
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Strings("SELECT step FROM runs ORDER BY step"), (std::vector<std::string>{"004", "005"}));
  EXPECT_EQ(Applied().size(), 5u);
  // One kept copy at most (the slower process may find the database current and, being a new process for it,
  // delete the copy), and no temporary copy left behind.
  const auto files = Files();
  EXPECT_TRUE(files == std::vector<std::string>{"repo.db"} ||
              files == (std::vector<std::string>{"repo.db", "repo.db.pre-004_file_rows_alias.bak"}))
      << ::testing::PrintToString(files);
}

}  // namespace migrate_test
}  // namespace quillomar::sqlmigrate
