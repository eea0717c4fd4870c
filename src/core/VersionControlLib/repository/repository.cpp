#include "core/VersionControlLib/repository/repository.h"

#include <optional>
#include <utility>

#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/repair.h"
#include "core/VersionControlLib/repository/undoaside.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "platform/fs.h"

namespace quillomar::repository {

namespace repository_cpp {

// The two ways of opening: the initialising form carries the requested mode, the read-only form a flag.
struct OpenRequest {
  std::optional<std::string> mode;
  bool readOnly = false;
};

std::string DSN(std::string_view path, bool readOnly) {
  // The read-only form leaves the journal mode alone so that its preparing step can tell a database that still
  // needs converting; the full form converts it.
  std::string dsn = "file:" + sqlitepool::URIPath(path);
  if (readOnly) return dsn + "?_busy_timeout=50&_foreign_keys=1&_synchronous=FULL&_txlock=immediate";
  return dsn + "?_busy_timeout=5000&_foreign_keys=1&_journal_mode=WAL&_synchronous=FULL&_txlock=immediate";
}

Result<Repository> openRepository(const Context& ctx, std::string_view folderPath, std::string_view localHome,
                                  const OpenRequest& request) {
  // Resolving the layout settles the ref transactions an interrupted process left; the settler lives above layout.
  refs::InstallRefTransactionSettler();
  // The projection rebuilds a damaged OBSERVED through the history repair.
  InstallDamagedObservedRebuilder();
  layout::StorageLayout l;
  bool created = false;
  if (request.mode) {
    QUILLOMAR_TRY(layout::validateMode(*request.mode));
    auto init = layout::InitializeStorageLayout(folderPath, localHome, *request.mode);
    if (!init) return Fail(init.error());
    l = std::move(init->layout);
    created = init->created;
  } else {
    auto resolved = layout::ResolveStorageLayout(folderPath, localHome);
    if (!resolved) return Fail(resolved.error());
    l = std::move(*resolved);
  }

  Config config{l.Manifest.FormatVersion, l.Manifest.FolderID, l.Manifest.Mode, l.Manifest.CreatedAt};
  if (request.mode && !created && config.Mode != *request.mode) {
    return Failf("history store mode mismatch: existing=%s requested=%s", config.Mode, *request.mode);
  }
  if (auto st = platform::MkdirAll(l.LocalRoot, 0700); !st) {
    return Failf("failed to create local history directory: %w", st.error());
  }

  sqlitepool::Database database;
  database.DSN = DSN(l.VersionIndexDB, request.readOnly);
  database.Path = l.VersionIndexDB;
  database.Prepare = request.readOnly ? checkRepositoryJournal : prepareRepositoryDatabase;
  auto db = sqlitepool::Open(ctx, database);
  if (!db) return Failf("failed to open folder history database: %w", db.error());
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);

  auto schema = request.readOnly ? checkRepositorySchemaCurrent(ctx, *db) : checkRepositorySchema(ctx, *db);
  if (!schema) {
    (void)db->Close();
    return Fail(schema.error());
  }

  Repository repo;
  repo.releaser = std::make_shared<Releaser>();
  repo.folderPath = l.FolderRoot;
  repo.vcPath = l.SharedRoot;
  repo.localPath = l.LocalRoot;
  repo.db = std::move(*db);
  repo.config = std::move(config);
  repo.objects = objects::NewFolderObjectStore(l);
  repo.layout = std::move(l);
  // The projection follows the shared Files refs at every open. A read-only open that meets a busy or locked
  // database keeps the projection as it stood rather than failing.
  if (auto synced = syncFileProjectionFromShared(ctx, repo); !synced) {
    if (!request.readOnly || !sqlitepool::IsBusy(synced.error())) {
      (void)repo.Close();
      return Fail(synced.error());
    }
  }
  // A writable open puts back what an interrupted Undo left aside; it never waits for the lock and its result does
  // not stop the open.
  if (!request.readOnly) (void)recoverUndoAsides(repo);
  return repo;
}

bool IsCurrent(const Context& ctx, sqlitepool::DB& db, const MigrationTarget& target) {
  int64_t count = 0;
  std::optional<std::string> last;
  auto st = db.QueryRowContext(ctx, "SELECT COUNT(*), MAX(version) FROM schema_migrations").Scan(count, last);
  return st && count == target.count && last && *last == target.last;
}

}  // namespace repository_cpp

const Error& errHistoryIndexNeedsPreparing() {
  static const Error err = NewSentinel("the folder history index needs preparing");
  return err;
}

const sqlmigrate::Plan& repositoryMigrationPlan() {
  static const sqlmigrate::Plan plan = [] {
    sqlmigrate::Plan p;
    p.Name = "Doveza repository";
    p.Steps = sqlmigrate::MustLoad(repositoryMigrationsFS(), "migrations");
    p.AdoptUnversioned = true;
    return p;
  }();
  return plan;
}

Result<MigrationTarget> repositoryMigrationTarget() {
  static const MigrationTarget target = [] {
    MigrationTarget t;
    const auto& steps = repositoryMigrationPlan().Steps;
    t.count = static_cast<int64_t>(steps.size());
    if (!steps.empty()) t.last = steps.back().Version;
    return t;
  }();
  if (target.count == 0) return Failf("failed to read repository migrations");
  return target;
}

Status runRepositoryMigrations(sqlitepool::DB& db) {
  return repositoryMigrationPlan().Run(Context::Background(), db);
}

Status prepareRepositoryDatabase(const Context& ctx, sqlitepool::DB& db) {
  std::string mode;
  auto st = db.QueryRowContext(ctx, "PRAGMA journal_mode").Scan(mode);
  if (!st || mode != "wal") {
    if (st) return Failf("failed to open folder history database in WAL mode: %q %v", mode, "<nil>");
    return Failf("failed to open folder history database in WAL mode: %q %v", mode, st.error());
  }
  return runRepositoryMigrations(db);
}

Status checkRepositoryJournal(const Context& ctx, sqlitepool::DB& db) {
  std::string mode;
  QUILLOMAR_TRY(db.QueryRowContext(ctx, "PRAGMA journal_mode").Scan(mode));
  if (mode != "wal") return Fail(errHistoryIndexNeedsPreparing());
  return Ok();
}

Status checkRepositorySchemaCurrent(const Context& ctx, sqlitepool::DB& db) {
  auto target = repositoryMigrationTarget();
  if (!target) return Fail(target.error());
  if (!repository_cpp::IsCurrent(ctx, db, *target)) return Fail(errHistoryIndexNeedsPreparing());
  return Ok();
}

Status checkRepositorySchema(const Context& ctx, sqlitepool::DB& db) {
  auto target = repositoryMigrationTarget();
  if (!target) return Fail(target.error());
  if (repository_cpp::IsCurrent(ctx, db, *target)) return Ok();
  return runRepositoryMigrations(db);
}

Status Repository::Close() { return db.Close(); }

std::string Repository::localHome() const { return platform::DirName(platform::DirName(localPath)); }

Result<Repository> OpenRepository(const Context& ctx, std::string_view folderPath, std::string_view localHome) {
  return repository_cpp::openRepository(ctx, folderPath, localHome, {});
}

Result<Repository> OpenRepositoryWithMode(const Context& ctx, std::string_view folderPath,
                                          std::string_view localHome, std::string_view mode) {
  return repository_cpp::openRepository(ctx, folderPath, localHome, {std::string(mode), false});
}

Result<Repository> OpenRepositoryForRead(const Context& ctx, std::string_view folderPath,
                                         std::string_view localHome) {
  auto repo = repository_cpp::openRepository(ctx, folderPath, localHome, {std::nullopt, true});
  if (!repo && Is(repo.error(), errHistoryIndexNeedsPreparing())) return OpenRepository(ctx, folderPath, localHome);
  return repo;
}

}  // namespace quillomar::repository
