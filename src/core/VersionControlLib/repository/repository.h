// The Repository: the handle through which features read and change one Doveza's history. It binds the Doveza's
// storage layout, the object store of its shared directory ".quillomar" and its local index database
// "version-index.db" (in the local root under the program's home), opened for one operation and closed at its end.
//
// The index database is a local, derived read model of the shared history (projected commits and file versions,
// the local copies of the Files refs, caches and projections); it is never synced and never a source of truth. Its
// schema is the thirteen embedded migrations in "migrations/" (their digests are pinned in "migrations.lock": a
// released file is never edited; a change takes a new migration). The migrations run when the SQLite pool opens a
// fresh connection for the database; the cheap schema check runs at every open.
//
// The handle extends the chunked-content part (chunking::Repository: the Doveza path, the database, the object store
// and the per-operation chunk scratch), so the chunked store's operations are the handle's own. A handle is used by
// one task at a time; a copy shares the database handle and only the original is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/VersionControlLib/sqlmigrate/migrate.h"
#include "core/base/context.h"
#include "core/base/releaser.h"
#include "core/base/result.h"

namespace quillomar::repository {

// The identity of the Doveza as its manifest states it.
struct Config {
  int64_t Version = 0;  // formatVersion
  std::string FolderID;
  std::string Mode;
  std::string CreatedAt;
};

// The file rows of one commit already in memory, by normalized path. They are kept in the shape a Save compares
// with, so that handing them to it moves them instead of copying every row.
struct commitFileRows {
  std::string commitID;
  filetree::FileVersionMap rows;
};

// The rows of one commit kept on a handle, exactly as the index database gives them for that commit id (a commit's
// rows never change once written, so the id alone says whether they still hold). With `followProjection` set, a
// projection through the handle that writes a child of that commit leaves the child's rows here instead, or empties
// the cache when it cannot say them exactly.
//
// A copy of the handle starts with an empty cache and assigning a copy empties it: handles are copied freely (a
// narrowed store, a lent workspace), and each such copy would otherwise copy every row of the Doveza.
struct fileRowsCache : commitFileRows {
  bool followProjection = false;

  fileRowsCache() = default;
  fileRowsCache(commitFileRows rows) : commitFileRows(std::move(rows)) {}  // NOLINT: a cache filled from rows
  fileRowsCache(const fileRowsCache&) : commitFileRows() {}
  fileRowsCache(fileRowsCache&&) = default;
  fileRowsCache& operator=(const fileRowsCache& other) {
    if (this != &other) clear();
    return *this;
  }
  fileRowsCache& operator=(fileRowsCache&&) = default;
  fileRowsCache& operator=(commitFileRows rows) {
    commitFileRows::operator=(std::move(rows));
    return *this;
  }
  void clear() {
    commitID.clear();
    rows.clear();
    followProjection = false;
  }
  bool holds(std::string_view id) const { return !commitID.empty() && commitID == id; }
};

struct Repository : chunking::Repository {
  std::string vcPath;     // the shared directory (layout.SharedRoot)
  std::string localPath;  // the Doveza's local root (layout.LocalRoot)
  ::quillomar::repository::Config config;
  layout::StorageLayout layout;
  // The rows of the commit a Save on this handle last published, so that the next Save reads none for its parent;
  // a Save also lends its parent's rows to the projection of its new commit through it.
  fileRowsCache knownFileRows;
  // Destroys what a Save on this handle built and no longer reads, off the Save's path. Copies of the handle share
  // it; its thread is joined when the last of them goes. None (a handle not opened here): destroyed in place.
  std::shared_ptr<Releaser> releaser;

  // Fault-injection points of the Parts that name them; a handle opened here never sets them.
  std::function<Status(const filetree::File&)> beforeStoreSelectedManifest;
  std::function<Status()> beforePublishSelectedCommit;
  std::function<Status()> afterRevertCompletion;
  std::function<Status(std::string_view path)> beforeDiscardWrite;
  std::function<Status(std::string_view path)> durabilityBarrier;

  // Returns the database connection to the pool. A handle without a database gives no error.
  Status Close();
  layout::StorageLayout Layout() const { return layout; }
  ::quillomar::repository::Config Config() const { return config; }
  // The local home: the parent of the "folders" directory that holds the local root.
  std::string localHome() const;
  // The layout's local root.
  std::string LocalRoot() const { return localPath; }

  // The Doveza's workspace mutation lock (".workspace-mutation.lock" under "locks/refs" of the local root), waiting
  // at most 120 seconds ("another Doveza change is already in progress"): the first form under a context that never
  // ends, the second no longer than `ctx` allows. A handle that was never opened gives "repository is not open".
  Result<filelock::ReleaseFunc> AcquireWorkspaceMutationLock() const;
  Result<filelock::ReleaseFunc> AcquireWorkspaceMutationLockContext(const Context& ctx) const;
};

// Opens an existing Doveza for reading and changing; its storage layout must exist.
Result<Repository> OpenRepository(const Context& ctx, std::string_view folderPath, std::string_view localHome);
// The same, but initialises the storage layout with `mode` when the Doveza has none, and refuses a Doveza made with
// another mode: "history store mode mismatch: existing=%s requested=%s".
Result<Repository> OpenRepositoryWithMode(const Context& ctx, std::string_view folderPath,
                                          std::string_view localHome, std::string_view mode);
// A read-only open that waits at most 50 ms for a busy database and neither converts the journal nor migrates;
// when the index needs either it falls back to OpenRepository.
Result<Repository> OpenRepositoryForRead(const Context& ctx, std::string_view folderPath,
                                         std::string_view localHome);

// "the folder history index needs preparing": only from the read-only open, which OpenRepositoryForRead answers by
// a full open.
const Error& errHistoryIndexNeedsPreparing();

// The embedded migration set ("migrations/NNN_name.sql").
sqlmigrate::EmbeddedFS repositoryMigrationsFS();
// The plan of the repository database: name "Doveza repository", the thirteen steps, an unversioned database with
// tables counted as fresh, backups before upgrades.
const sqlmigrate::Plan& repositoryMigrationPlan();
// How many steps the set has and the version of the last; "failed to read repository migrations" when empty.
struct MigrationTarget {
  int64_t count = 0;
  std::string last;
};
Result<MigrationTarget> repositoryMigrationTarget();

// The preparing steps the pool runs before it pools connections for the database: the full form requires WAL
// ("failed to open folder history database in WAL mode: %q %v") and migrates; the read-only form only checks the
// journal (errHistoryIndexNeedsPreparing when it is not WAL).
Status prepareRepositoryDatabase(const Context& ctx, sqlitepool::DB& db);
Status checkRepositoryJournal(const Context& ctx, sqlitepool::DB& db);
// The schema is current when schema_migrations has exactly the target's count and last version. The read-only
// check answers anything else with errHistoryIndexNeedsPreparing; the full check migrates.
Status checkRepositorySchemaCurrent(const Context& ctx, sqlitepool::DB& db);
Status checkRepositorySchema(const Context& ctx, sqlitepool::DB& db);
Status runRepositoryMigrations(sqlitepool::DB& db);

}  // namespace quillomar::repository
