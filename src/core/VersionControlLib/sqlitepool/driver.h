// The driver level below the database handle: connection strings, one open SQLite connection, and the connector
// that a handle takes its connections from (the process-wide pool, or a direct opener that owns its connections).
// Only this module's sources and tests include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillomar::sqlitepool {

// How a transaction begins on a connection (the `_txlock` option).
enum class TxLock { kDeferred, kImmediate, kExclusive };

// A connection string taken apart. The driver options are applied by the opener after the connection is open;
// only the SQLite URI parameters the system uses ("mode=ro", "immutable=1") stay in the URI.
struct ConnOptions {
  std::string uri;  // what sqlite3_open_v2 receives
  int busyTimeoutMs = 5000;
  int foreignKeys = -1;     // -1: leave as SQLite has it, 0 off, 1 on
  std::string journalMode;  // lower case; empty: leave as is
  std::string synchronous;  // upper case; empty: leave as is
  int pageSize = 0;         // bytes of a page of a database this connection creates; 0: SQLite's default
  TxLock txLock = TxLock::kDeferred;
  bool readOnly = false;
  bool immutable = false;
  // `_coalesce_writes=1`: open through the file layer that gathers consecutive writes (coalescingVFS); refused
  // unless `_synchronous` is FULL or EXTRA.
  bool coalesceWrites = false;
};

// The name of the file layer that gathers the consecutive writes of a database and its log into one write each
// (registered with SQLite on the first call), or nullptr when SQLite has no default layer to build it on. Only for a
// database with one connection at a time that syncs its commits (coalesce.cpp).
const char* coalescingVFS();

// Parses a "file:" connection string. Unknown options and values outside the declared set are refused, so that
// nothing of the string reaches a PRAGMA text or SQLite unchecked.
Result<ConnOptions> ParseDSN(std::string_view dsn);

// Counters a test registers for a directory (see RegisterDiagnostics in pool.h).
struct DiagnosticCounters {
  std::atomic<int64_t> statements{0};
  std::atomic<int64_t> rows{0};
  std::atomic<int64_t> opens{0};
  std::atomic<int64_t> connections{0};
};

// A prepared statement a connection keeps for the next call with the same SQL text.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  uint64_t lastUse = 0;  // the connection's use counter when last handed out (the least recent goes first)
  bool inUse = false;    // handed out to a running call or an open Rows: a second user prepares its own
};

// One open SQLite connection. The pool derives its bookkeeping from this; destruction closes the connection.
struct DriverConn {
  DriverConn() = default;
  DriverConn(const DriverConn&) = delete;
  DriverConn& operator=(const DriverConn&) = delete;
  virtual ~DriverConn();

  sqlite3* db = nullptr;
  TxLock txLock = TxLock::kDeferred;
  int busyTimeoutMs = 0;
  // Set while the Context of the running call is done: the progress and busy handlers then stop the statement.
  std::atomic<bool> interrupted{false};
  // Set while a registered diagnostics directory covers this connection's file.
  std::shared_ptr<DiagnosticCounters> diag;
  // Prepared statements by SQL text, at most kStmtCacheSize; finalized when the connection is closed. Parsing
  // the SQL again costs more than most of the statements the system runs.
  static constexpr size_t kStmtCacheSize = 64;
  std::map<std::string, CachedStmt, std::less<>> stmtCache;
  uint64_t stmtUses = 0;
  // Set when its user can no longer vouch for the connection's state (a failed rollback): it is closed when given
  // back, never reused.
  bool discarded = false;

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool InTransaction() const;
};

// Opens a connection and applies the driver options. A journal mode that SQLite does not confirm fails the open.
Result<std::unique_ptr<DriverConn>> OpenDriverConn(const ConnOptions& options);
// Fills `conn` (allocated by the caller, possibly a derived type) the same way.
Status OpenDriverConnInto(const ConnOptions& options, DriverConn& conn);

// Where a database handle gets its connections and where it gives them back.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<DriverConn*> Connect(const Context& ctx) = 0;
  // The handle is done with the connection: the connector keeps it for reuse or closes it.
  virtual void Release(DriverConn* conn) = 0;
};

// A connector that opens a new connection each time and closes what comes back.
std::shared_ptr<Connector> NewDirectConnector(ConnOptions options);

}  // namespace quillomar::sqlitepool
