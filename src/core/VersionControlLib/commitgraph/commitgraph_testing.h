// A small stand-in for the repository database in tests of the commit graph and of the history code built on it:
// the `commit_graph` table as its migration makes it, and a `commits` table reduced to what a projection writes
// beside it, on a WAL database opened directly like the repository's (one connection, immediate transactions).
#pragma once

#include <string>
#include <string_view>

#include "core/VersionControlLib/commitgraph/schema.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::commitgraph::commitgraph_testing {

inline constexpr std::string_view kCommitsTable =
    "CREATE TABLE IF NOT EXISTS commits (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  parent_id TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT ''\n"
    ");\n";

// Opens (creating) a test repository database at `path`; with `withGraph` false the commit_graph table is left out.
inline Result<sqlitepool::DB> OpenTestRepositoryDB(const Context& ctx, std::string_view path, bool withGraph = true) {
  auto db = sqlitepool::OpenDirect(ctx, "file:" + sqlitepool::URIPath(path) +
                                            "?_busy_timeout=5000&_journal_mode=WAL&_synchronous=FULL&"
                                            "_foreign_keys=1&_txlock=immediate");
  if (!db) return db;
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  auto r = db->ExecContext(ctx, kCommitsTable);
  if (!r) return Fail(r.error());
  if (withGraph) {
    r = db->ExecContext(ctx, CommitGraphMigrationSQL());
    if (!r) return Fail(r.error());
  }
  return db;
}

}  // namespace quillomar::commitgraph::commitgraph_testing
