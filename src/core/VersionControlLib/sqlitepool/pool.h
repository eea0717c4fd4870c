// The process-wide pool of SQLite connections.
//
// Every handle opened with Open on the same connection string shares the pool's warm connections. The pool notices
// when the database file was replaced on disk (its device and inode changed, or it vanished) and stops handing out
// connections to the old file; and the code that replaces a Doveza's local data can fence that data off while it
// works.
//
// Connection strings are "file:" URIs: "file:" + URIPath(path) + "?" + options. The driver options `_busy_timeout`
// (milliseconds; 5000 when absent), `_foreign_keys` (1/on or 0/off), `_journal_mode` (the mode SQLite must confirm;
// the system always asks for WAL), `_synchronous` (the system always asks for FULL) and `_txlock` (immediate: every
// transaction begins with BEGIN IMMEDIATE) are applied by the opener to each new connection, and `_coalesce_writes=1`
// opens the file through a layer that hands consecutive writes down as one (it requires `_synchronous=FULL`; meant for
// a database with one connection at a time, such as a persistent traversal journal); "mode=ro" and
// "immutable=1" are the only parameters that reach SQLite. Anything else in the string is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::sqlitepool {

// One database as a caller describes it.
struct Database {
  // The connection string; also the pool key (two strings for the same file are two pool entries).
  std::string DSN;
  // The database file's path: identity checks, fences and CloseUnder use it.
  std::string Path;
  // Readies the file before connections are pooled for it (checks, migrations). It receives a handle of its own,
  // limited to one connection and outside the pool. Two tasks may run it at once for the same file.
  std::function<Status(const Context& ctx, DB& db)> Prepare;
};

// Takes one connection through the pool and returns it at once (so that opening and Prepare failures surface
// here), then returns a handle whose connections come from the pool. The handle keeps no idle connections of its
// own: each connection it is done with goes back to the pool.
Result<DB> Open(const Context& ctx, const Database& database);

// Runs once, whoever calls it.
using ReleaseFunc = std::function<void()>;

// Refuses, then retires, the connections to every file under `path` until the returned function runs. Fails with
// ErrBeingReplaced when a fence lies inside `path` or `path` inside a fence, and with ErrInUse while a connection
// to a file under it is handed out (including connections of retired files not yet given back).
Result<ReleaseFunc> Fence(std::string_view path);

// Retires every pool entry whose file lies under `path`: idle connections are closed now, those handed out when
// they come back.
void CloseUnder(std::string_view path);

// The path part of a "file:" URI for a file path. The characters that SQLite would read as the end of the path
// ("?", "#") or as an escape ("%") are percent-encoded, and a leading "//" keeps its second slash escaped so that
// it is not read as an authority. The result is ready to use after "file:"; do not escape it again.
std::string URIPath(std::string_view path);

// "this Doveza's local data is being replaced; try again"
const Error& ErrBeingReplaced();
// "this Doveza's local data is in use; try again when the current work finishes"
const Error& ErrInUse();

// Diagnostics for tests: while a registration for a directory exists, connections to files under it count their
// statements and rows, and the pool counts the connections it opens and hands out there.
struct Diagnostics {
  int64_t Statements = 0;
  int64_t Rows = 0;
  int64_t Opens = 0;        // new SQLite connections opened by the pool
  int64_t Connections = 0;  // connections handed out by the pool (new or reused)
};
class DiagnosticsRegistration {
 public:
  virtual ~DiagnosticsRegistration() = default;
  virtual Diagnostics Read() const = 0;
};
std::unique_ptr<DiagnosticsRegistration> RegisterDiagnostics(std::string_view dir);

// What the pool holds, for tests: idle connections in the whole pool and under one connection string, and the
// number of connections of the current generation of that string's entry (-1 when it has no entry).
struct PoolCounts {
  int idleTotal = 0;
  int idle = 0;
  int open = -1;
};
PoolCounts CountsFor(std::string_view dsn);

}  // namespace quillomar::sqlitepool
