#include "core/VersionControlLib/repository/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace repository_test {

const Context& bg = Context::Background();

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> AppliedVersions(sqlitepool::Querier& q) {
  std::vector<std::string> out;
  auto rows = q.QueryContext(bg, "SELECT version FROM schema_migrations ORDER BY version");
  if (!rows) return out;
  while (rows->Next()) {
    std::string v;
    if (rows->Scan(v)) out.push_back(v);
  }
  return out;
}

// A direct connection to a database file, outside the pool.
sqlitepool::DB OpenRaw(const std::string& path) {
  auto db = sqlitepool::OpenDirect(bg, "file:" + sqlitepool::URIPath(path) + "?_foreign_keys=1&_txlock=immediate");
  if (!db) std::abort();
  db->SetMaxOpenConns(1);
  return *db;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void TearDown() override { sqlitepool::CloseUnder(dir_.Path("")); }

  // A Doveza made by a first open, then closed and its pooled connections retired.
  layout::StorageLayout MakeDoveza() {
    auto repo = OpenRepositoryWithMode(bg, folder_, home_, "controlled");
    if (!repo) std::abort();
    layout::StorageLayout l = repo->Layout();
    (void)repo->Close();
    sqlitepool::CloseUnder(l.LocalRoot);
    return l;
  }
  // An initialised Doveza whose index database holds exactly the first `steps` migrations (none: no database).
  layout::StorageLayout MakeDovezaAtStep(size_t steps) {
    auto init = layout::InitializeStorageLayout(folder_, home_, "controlled");
    if (!init) std::abort();
    if (steps > 0) {
      sqlitepool::DB db = OpenRaw(init->layout.VersionIndexDB);
      sqlmigrate::Plan plan;
      plan.Name = "Doveza repository";
      plan.Steps.assign(repositoryMigrationPlan().Steps.begin(), repositoryMigrationPlan().Steps.begin() + steps);
      if (!plan.Run(bg, db)) std::abort();
      if (!db.ExecContext(bg, "PRAGMA journal_mode = WAL")) std::abort();
      (void)db.Close();
    }
    return init->layout;
  }

  testing::TempDir dir_;
  std::string folder_ = dir_.Path("doc");
  std::string home_ = dir_.Path("home");
};

TEST_F(RepositoryTest, NewDovezaGetsItsLocalRootAndEveryMigration) {
  auto repo = OpenRepositoryWithMode(bg, folder_, home_, "controlled");
  ASSERT_TRUE(repo) << repo.error().Message();
  const layout::StorageLayout l = repo->Layout();
  EXPECT_EQ(repo->folderPath, folder_);
  EXPECT_EQ(repo->vcPath, folder_ + "/.quillomar");
  EXPECT_EQ(repo->localPath, l.LocalRoot);
  EXPECT_EQ(repo->localHome(), home_);
  EXPECT_EQ(repo->Config().Version, 1);
  EXPECT_EQ(repo->Config().Mode, "controlled");
  EXPECT_EQ(repo->Config().FolderID, l.Manifest.FolderID);
  EXPECT_EQ(repo->Config().CreatedAt, l.Manifest.CreatedAt);

  struct stat st {};
  ASSERT_EQ(::stat(l.LocalRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto versions = AppliedVersions(repo->db);
  ASSERT_EQ(versions.size(), 13u);
  EXPECT_EQ(versions.front(), "001_create_repository_schema");
  EXPECT_EQ(versions.back(), "013_submitted_outcome_chains");
  std::string mode;
  ASSERT_TRUE(repo->db.QueryRowContext(bg, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  ASSERT_TRUE(repo->Close());

  // Opening again finds the schema current and runs nothing.
  auto again = OpenRepository(bg, folder_, home_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(AppliedVersions(again->db).size(), 13u);
  ASSERT_TRUE(again->Close());
}

TEST_F(RepositoryTest, FinalSchemaServesDeltaRowsThroughTheView) {
  auto repo = OpenRepositoryWithMode(bg, folder_, home_, "controlled");
  ASSERT_TRUE(repo) << repo.error().Message();
  auto& db = repo->db;
  // "base" owns complete rows; "delta" owns the differences from "base"; "alias" reuses the rows of "delta".
  for (std::string_view sql : {
           "INSERT INTO commits (id, mode, kind, created_at) VALUES ('base', 'controlled', 'user_commit', 't')",
           "INSERT INTO commits (id, mode, kind, created_at, file_rows_base_id)"
           " VALUES ('delta', 'controlled', 'user_commit', 't', 'base')",
           "INSERT INTO commits (id, mode, kind, created_at, file_rows_commit_id)"
           " VALUES ('alias', 'controlled', 'soft_commit', 't', 'delta')",
           "INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, metadata_json)"
           " VALUES ('b1', 'base', 'a.txt', 'a.txt', 'Text', 1, ''), ('b2', 'base', 'b.txt', 'b.txt', 'Text', 1, ''),"
           " ('d1', 'delta', 'a.txt', 'a.txt', 'Text', 2, ''), ('d2', 'delta', 'c.txt', 'c.txt', 'Text', 3, '')",
       }) {
    ASSERT_TRUE(db.ExecContext(bg, sql)) << sql;
  }
  auto rows = db.QueryContext(bg, "SELECT commit_id || ':' || id FROM commit_file_rows ORDER BY 1");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string v;
    ASSERT_TRUE(rows->Scan(v));
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"alias:b2", "alias:d1", "alias:d2", "base:b1", "base:b2", "delta:b2",
                                           "delta:d1", "delta:d2"}));
  // The last migration's column and the stat index table exist.
  EXPECT_TRUE(db.ExecContext(bg,
                             "INSERT INTO submitted_outcome_rows (outcome_id, order_key, revision_id, status,"
                             " author_id, reviewer_id, superseded, failed, value_json, sent_back)"
                             " VALUES ('o', 'k', 'r', 's', 'a', 'v', 0, 0, '{}', 1)"));
  EXPECT_TRUE(db.ExecContext(bg, "INSERT INTO file_stat_index VALUES ('a.txt', 1, 2, 3, 4, 'h', 5)"));
  ASSERT_TRUE(repo->Close());
}

TEST_F(RepositoryTest, UnversionedFirstMigrationTablesAreAdoptedWithoutBackup) {
  const layout::StorageLayout l = MakeDovezaAtStep(0);
  {
    sqlitepool::DB db = OpenRaw(l.VersionIndexDB);
    ASSERT_TRUE(db.ExecContext(bg, repositoryMigrationPlan().Steps.front().SQL));
    ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO commits (id, mode, kind, created_at)"
                                   " VALUES ('c1', 'controlled', 'user_commit', 't')"));
    ASSERT_TRUE(db.Close());
  }
  auto repo = OpenRepository(bg, folder_, home_);
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(AppliedVersions(repo->db).size(), 13u);
  int64_t commits = 0;
  ASSERT_TRUE(repo->db.QueryRowContext(bg, "SELECT COUNT(*) FROM commits").Scan(commits));
  EXPECT_EQ(commits, 1);
  ASSERT_TRUE(repo->Close());
  for (const auto& e : std::filesystem::directory_iterator(l.LocalRoot)) {
    EXPECT_EQ(e.path().filename().string().find(".pre-"), std::string::npos) << e.path();
  }
}

TEST_F(RepositoryTest, DatabaseOfANewerProgramIsRefusedUnchanged) {
  const layout::StorageLayout l = MakeDoveza();
  {
    sqlitepool::DB db = OpenRaw(l.VersionIndexDB);
    ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO schema_migrations (version) VALUES ('014_from_the_future')"));
    ASSERT_TRUE(db.Close());
  }
  const std::string before = ReadAll(l.VersionIndexDB);
  auto repo = OpenRepository(bg, folder_, home_);
  ASSERT_FALSE(repo);
  EXPECT_TRUE(Is(repo.error(), sqlmigrate::ErrNewerFormat())) << repo.error().Message();
  EXPECT_NE(repo.error().Message().find("Doveza repository: newer_format: made by a newer Quillomar; update Quillomar "
                                        "(existing data was not changed)"),
            std::string::npos)
      << repo.error().Message();
  sqlitepool::CloseUnder(l.LocalRoot);
  EXPECT_EQ(ReadAll(l.VersionIndexDB), before);
}

TEST_F(RepositoryTest, ReadOnlyOpenFallsBackWhenTheIndexNeedsPreparing) {
  // Missing the last migration; and no database at all.
  for (size_t steps : {12u, 0u}) {
    SCOPED_TRACE(steps);
    std::filesystem::remove_all(dir_.Path(""));
    std::filesystem::create_directories(dir_.Path(""));
    MakeDovezaAtStep(steps);
    auto repo = OpenRepositoryForRead(bg, folder_, home_);
    ASSERT_TRUE(repo) << repo.error().Message();
    const auto versions = AppliedVersions(repo->db);
    ASSERT_EQ(versions.size(), 13u);
    EXPECT_EQ(versions.back(), "013_submitted_outcome_chains");
    ASSERT_TRUE(repo->Close());
    sqlitepool::CloseUnder(dir_.Path(""));
  }
}

TEST_F(RepositoryTest, ReadOnlyOpenSucceedsWhileAWriterHoldsTheLock) {
  const layout::StorageLayout l = MakeDoveza();
  sqlitepool::DB writer = OpenRaw(l.VersionIndexDB);
  auto tx = writer.BeginTx(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecContext(bg, "INSERT INTO commits (id, mode, kind, created_at)"
                                  " VALUES ('w', 'controlled', 'user_commit', 't')"));
  auto repo = OpenRepositoryForRead(bg, folder_, home_);
  ASSERT_TRUE(repo) << repo.error().Message();
  int64_t commits = -1;
  ASSERT_TRUE(repo->db.QueryRowContext(bg, "SELECT COUNT(*) FROM commits").Scan(commits));
  EXPECT_EQ(commits, 0);
  ASSERT_TRUE(repo->Close());
  ASSERT_TRUE(tx->Rollback());
  ASSERT_TRUE(writer.Close());
}

TEST_F(RepositoryTest, RefusalsBeforeTheDatabase) {
  auto adapted = OpenRepositoryWithMode(bg, folder_, home_, "adapted");
  ASSERT_FALSE(adapted);
  EXPECT_EQ(adapted.error().Message(), "unsupported history mode \"adapted\"; only controlled Folders are supported");
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_FALSE(std::filesystem::exists(home_));

  auto missing = OpenRepository(bg, folder_, home_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();

  Repository none;
  EXPECT_TRUE(none.Close());
}

TEST_F(RepositoryTest, LocalRootThatCannotBeCreated) {
  MakeDoveza();
  std::filesystem::remove_all(home_);
  std::ofstream(home_) << "a file where the home should be";
  auto repo = OpenRepository(bg, folder_, home_);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Message().rfind("failed to create local history directory: ", 0), 0u)
      << repo.error().Message();
}

TEST(RepositoryMigrations, TargetAndLockList) {
  auto target = repositoryMigrationTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->count, 13);
  EXPECT_EQ(target->last, "013_submitted_outcome_chains");

  const std::string lock = ReadAll(std::string(QUILLOMAR_REPOSITORY_SOURCE_DIR) + "/migrations.lock");
  std::string want = "# Released schema files: never edit or remove a recorded file; add a new migration.\n";
  std::vector<sqlmigrate::EmbeddedFile> files(repositoryMigrationsFS().begin(), repositoryMigrationsFS().end());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  for (const auto& f : files) want += std::string(f.Path) + " " + Sha256Hex(f.Data) + "\n";
  EXPECT_EQ(lock, want) << "a released migration changed, or a new one is missing from migrations.lock";
  EXPECT_EQ(files.size(), 13u);
}

}  // namespace repository_test
}  // namespace quillomar::repository
