// Opening, resuming, closing and finishing traversal journals.
#include "core/VersionControlLib/traversal/traversal.h"

#include <algorithm>
#include <utility>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::traversal {

namespace traversal_open_detail {

// The schema this journal owns. Created with IF NOT EXISTS so that a resumed journal keeps its rows.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS traversal_identity ("
    "id INTEGER PRIMARY KEY CHECK(id=1), identity BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS traversal_nodes ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL UNIQUE, "
    "done INTEGER NOT NULL DEFAULT 0 CHECK(done IN(0,1)));"
    "CREATE TABLE IF NOT EXISTS traversal_stats ("
    "id INTEGER PRIMARY KEY CHECK(id=1), discovered INTEGER NOT NULL, completed INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS traversal_pending ON traversal_nodes(done, sequence);"
    "INSERT OR IGNORE INTO traversal_stats(id, discovered, completed) VALUES(1, 0, 0);";

std::string DSN(std::string_view path, bool persistent) {
  std::string dsn = "file:" + sqlitepool::URIPath(path);
  // Query journals are thrown away, so they trade durability for speed. A persistent journal has one connection
  // behind its lock file and syncs every commit, so its log frames may go down gathered, one write per commit instead
  // of two per page.
  dsn += persistent ? "?_busy_timeout=5000&_journal_mode=WAL&_synchronous=FULL&_txlock=immediate&_coalesce_writes=1"
                    : "?_busy_timeout=5000&_journal_mode=MEMORY&_synchronous=OFF&_txlock=immediate";
  if (persistent) dsn += "&_page_size=" + std::to_string(journalPageBytes);
  return dsn;
}

}  // namespace traversal_open_detail

bool validTraversalID(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string journalIdentity(std::string_view ns, std::span<const std::string> sortedRoots) {
  std::string out = "{\"namespace\":";
  json::AppendQuoted(out, ns, true);
  out += ",\"roots\":[";
  for (size_t i = 0; i < sortedRoots.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, sortedRoots[i], true);
  }
  out += "]}";
  return out;
}

std::string journalFileName(std::string_view identity) { return Sha256Hex(identity) + std::string(JournalSuffix); }

Result<ObjectTraversal> openTraversalAt(const Context& ctx, std::string_view dir, std::string_view ns,
                                        std::span<const std::string> roots, bool persistent) {
  using namespace traversal_open_detail;
  if (ns.empty() || ns.size() > maximumTraversalNamespaceBytes) return Failf("invalid object traversal namespace");
  std::vector<std::string> sorted;
  sorted.reserve(roots.size());
  for (const std::string& root : roots) {
    if (!validTraversalID(root)) return Failf("invalid object traversal root");
    sorted.push_back(root);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  const std::string identity = journalIdentity(ns, sorted);
  const std::string path = platform::JoinPath(dir, journalFileName(identity));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(dir, 0700));

  auto release = filelock::Try(path + std::string(JournalLockSuffix));
  if (!release) return Failf("acquire object traversal lock: %w", release.error());
  // From here on every failure gives the lock back before returning.
  ObjectTraversal t;
  t.path_ = path;
  t.release_ = std::move(*release);
  auto failed = [&t](Error err) -> Result<ObjectTraversal> {
    if (!t.closed_) (void)t.closeDatabase();
    t.closed_ = true;
    (void)t.release_();
    return Fail(std::move(err));
  };

  auto info = platform::Lstat(path);
  if (info) {
    if (!info->IsRegular()) return failed(Error("object traversal journal is not a regular file"));
    if (!persistent) return failed(Error("query traversal requires a fresh journal"));
  } else if (!IsNotFound(info.error())) {
    return failed(info.error());
  }

  auto db = sqlitepool::OpenDirect(ctx, DSN(path, persistent));
  if (!db) return failed(db.error());
  t.handle_ = std::move(*db);
  t.handle_.SetMaxOpenConns(1);
  t.handle_.SetMaxIdleConns(1);
  auto conn = t.handle_.Conn(ctx);
  if (!conn) {
    (void)t.handle_.Close();
    return failed(conn.error());
  }
  t.conn_ = std::move(*conn);
  t.closed_ = false;
  if (persistent) {
    // A step rewrites pages of the id index all over the file, and the next steps dirty most of them again. With
    // SQLite's usual interval (1,000 pages) such a page is copied back into the database at nearly every checkpoint;
    // a longer interval copies it back once for many steps. Every commit is still flushed to the log.
    // A journal resumed from an older version may have pages of another size: the interval is kept in bytes.
    int64_t pageBytes = 0;
    auto got = t.conn_.QueryRowContext(ctx, "PRAGMA page_size").Scan(pageBytes);
    if (!got) return failed(got.error());
    if (pageBytes <= 0) pageBytes = journalPageBytes;
    auto r = t.conn_.ExecContext(ctx, "PRAGMA wal_autocheckpoint=" + std::to_string(journalCheckpointBytes / pageBytes));
    if (!r) return failed(r.error());
    // Each step inserts ids all over the id index. With SQLite's usual cache (2 MiB) most of the index pages a step
    // needs are read again from the files, and a step's own dirty pages overflow into the log before it commits; a
    // bounded cache of a few tens of MiB keeps a large walk's index in memory.
    r = t.conn_.ExecContext(ctx, "PRAGMA cache_size=-" + std::to_string(journalCacheKiB));
    if (!r) return failed(r.error());
  }
  if (auto st = t.initialize(ctx, identity, sorted); !st) return failed(st.error());
  return t;
}

Result<ObjectTraversal> OpenObjectTraversal(const Context& ctx, const layout::StorageLayout& layout,
                                            std::string_view ns, std::span<const std::string> roots) {
  return openTraversalAt(ctx, platform::JoinPath(layout.LocalRoot, TraversalDirName), ns, roots, true);
}

Status ObjectTraversal::initialize(const Context& ctx, std::string_view identity,
                                   std::span<const std::string> roots) {
  using namespace traversal_open_detail;
  auto tx = conn_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  QUILLOMAR_TRY(tx->ExecContext(ctx, kSchema));
  QUILLOMAR_TRY(tx->ExecContext(ctx, "INSERT OR IGNORE INTO traversal_identity(id, identity) VALUES(1, ?)",
                                sqlitepool::AsBlob(identity)));
  sqlitepool::Bytes stored;
  QUILLOMAR_TRY(tx->QueryRowContext(ctx, "SELECT identity FROM traversal_identity WHERE id=1").Scan(stored));
  if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != identity) {
    return Failf("object traversal journal identity mismatch");
  }
  auto added = enqueueTraversal(ctx, *tx, std::vector<std::string_view>(roots.begin(), roots.end()));
  if (!added) return Fail(added.error());
  if (*added > 0) {
    QUILLOMAR_TRY(tx->ExecContext(ctx, "UPDATE traversal_stats SET discovered = discovered + ? WHERE id=1", *added));
  }
  return tx->Commit();
}

Result<ObjectTraversalProgress> ObjectTraversal::readProgress(const Context& ctx) {
  ObjectTraversalProgress p;
  QUILLOMAR_TRY(conn_.QueryRowContext(ctx, "SELECT discovered, completed FROM traversal_stats WHERE id=1")
                    .Scan(p.Discovered, p.Completed));
  p.Done = p.Completed == p.Discovered;
  return p;
}

Status ObjectTraversal::closeDatabase() {
  Status connErr = Ok();
  if (auto st = conn_.Close(); !st && !Is(st.error(), sqlitepool::ErrConnDone())) connErr = st;
  auto dbErr = handle_.Close();
  if (!connErr) return connErr;
  return dbErr;
}

ObjectTraversal::ObjectTraversal(ObjectTraversal&& other) noexcept
    : handle_(std::move(other.handle_)),
      conn_(std::move(other.conn_)),
      path_(std::move(other.path_)),
      release_(std::move(other.release_)),
      closed_(other.closed_),
      committed_(std::move(other.committed_)) {
  other.closed_ = true;
  other.release_ = nullptr;
  other.committed_.clear();
}

ObjectTraversal& ObjectTraversal::operator=(ObjectTraversal&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::move(other.handle_);
    conn_ = std::move(other.conn_);
    path_ = std::move(other.path_);
    release_ = std::move(other.release_);
    closed_ = other.closed_;
    committed_ = std::move(other.committed_);
    other.closed_ = true;
    other.release_ = nullptr;
    other.committed_.clear();
  }
  return *this;
}

ObjectTraversal::~ObjectTraversal() { (void)Close(); }

Status ObjectTraversal::Close() {
  if (closed_) return Ok();
  closed_ = true;
  committed_.clear();
  std::vector<Error> errs;
  if (auto st = closeDatabase(); !st) errs.push_back(st.error());
  if (release_) {
    if (auto st = release_(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Join(std::move(errs)));
}

Status ObjectTraversal::Finish(const Context& ctx) {
  auto progress = readProgress(ctx);
  if (!progress) return Fail(progress.error());
  if (progress->Discovered - progress->Completed != 0) return Failf("object traversal is not complete");
  // The journal is removed right after closing, so copying its log into the database on the way out is wasted: up to
  // a whole checkpoint interval of writes and a sync of the database file.
  QUILLOMAR_TRY(conn_.SkipCheckpointOnClose());
  QUILLOMAR_TRY(closeDatabase());
  closed_ = true;
  committed_.clear();
  std::vector<Error> errs;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto st = platform::Remove(path_ + suffix);
    if (!st && !IsNotFound(st.error())) {
      errs.push_back(st.error());
      break;
    }
  }
  if (release_) {
    if (auto st = release_(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Join(std::move(errs)));
}

}  // namespace quillomar::traversal
