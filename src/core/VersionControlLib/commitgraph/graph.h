// The commit graph: the derived table `commit_graph` of a Doveza's version-index.db that lists, for each Doveza
// commit the local projection has taken in, its parents and its generation number (1 for a root, else 1 + the
// largest parent generation). Ancestry tests, merge bases and commits-since queries consult it through a
// one-operation reader instead of reading and decoding a commit object per step, and fall back to commit objects
// wherever it has no answer.
//
// The table is a cache: commit objects stay the source of truth, and losing rows (or the table) only makes queries
// slower. Hence readers never fail: anything they cannot answer is "not found", and an empty or missing table gives
// no reader at all. Rows are written in the transaction that projects the commit, parents before children; a commit
// whose parent has no row gets none either, and a row is never updated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::layout {
struct StorageLayout;
}

namespace quillomar::commitgraph {

// What a lookup read.
struct commitGraphEntry {
  std::vector<objects::ObjectId> Parents;  // in commit order
  int64_t Generation = 0;                  // at least 1

  friend bool operator==(const commitGraphEntry&, const commitGraphEntry&) = default;
};

// The reader the ancestry, merge-base and commits-since walks receive. A walk given no reader works from commit
// objects alone.
class commitGraph {
 public:
  virtual ~commitGraph() = default;
  // The parents and generation of a commit, or nothing when the graph cannot answer (no row, a malformed row: a
  // parent that is not 64 hexadecimal digits or a generation below 1, a database failure, a cancelled context).
  // Never an error. Parents are stored separated by white space, as text that is parsed here.
  virtual std::optional<commitGraphEntry> LookupCommit(const Context& ctx, const objects::ObjectId& id) const = 0;
};

struct openedCommitGraph;

// The reader over one database handle. The reader that openCommitGraph of a layout makes for one query runs all its
// lookups inside one read transaction held on its private connection until it is released: a deep query makes tens
// of thousands of lookups, and taking and giving back the database's read lock around each of them cost several
// times the lookup itself. The query therefore reads one snapshot of the table: rows committed after its first
// lookup are not seen until the next query. Such a reader belongs to the task that opened it.
class sqlCommitGraph final : public commitGraph {
 public:
  explicit sqlCommitGraph(sqlitepool::DB db) : db_(std::move(db)) {}
  std::optional<commitGraphEntry> LookupCommit(const Context& ctx, const objects::ObjectId& id) const override;

 private:
  friend openedCommitGraph openCommitGraph(const Context& ctx, const layout::StorageLayout& layout);
  struct heldRead;

  mutable sqlitepool::DB db_;
  // The query reader's read transaction; emptied by its release function, after which lookups answer nothing.
  std::shared_ptr<heldRead> held_;
};

// A reader over `db`, or none when the table is missing, empty or unreadable: an empty table disables the graph
// rather than answering "not found" for every commit.
std::shared_ptr<commitGraph> commitGraphFromDB(const Context& ctx, sqlitepool::DB db);

// A reader, or none, with the function that gives back what was opened for it. The release function is always set
// and must be called once the caller is done with the reader, also when there is none (then it does nothing).
struct openedCommitGraph {
  std::shared_ptr<commitGraph> graph;
  std::function<void()> release;
};

// The sync workspace's own read-only view of the local database named by the layout's VersionIndexDB: a handle of
// its own with one connection, outside the shared pool, on "file:" + the escaped path + "?mode=ro&_busy_timeout=5000"
// (no pragmas, no migrations), so it can read while the repository's connection writes. No database path, no file,
// an open failure or no reader from commitGraphFromDB all give no reader, never a failure.
openedCommitGraph openCommitGraph(const Context& ctx, const layout::StorageLayout& layout);
// The repository's reader over its own open database (Repository.db); its release function does nothing. It shares
// the repository's single connection, so lookups must not be made while a transaction of that handle is open (they
// would wait for the connection until their context ends).
openedCommitGraph openCommitGraph(const Context& ctx, const sqlitepool::DB& repositoryDB);

// Writes the row of a commit inside the caller's open transaction, after checking that the table exists (if not:
// success, nothing written) and that every parent has a row (if one has not: success, nothing written; the commit
// stays out of the graph). A second insertion of the same commit keeps the first row. Database failures are
// returned for the caller to roll back.
Status insertCommitGraphTx(const Context& ctx, sqlitepool::Querier& tx, std::string_view id,
                           std::span<const std::string> parents);
// insertCommitGraphTx in a transaction of its own on the repository database, for a commit that was projected
// without its row. Every way out without a commit rolls back; the first failure is returned.
Status rebuildCommitGraphEntry(const Context& ctx, sqlitepool::DB& repositoryDB, std::string_view id,
                               std::span<const std::string> parents);
// Whether the table exists.
Result<bool> commitGraphTable(const Context& ctx, sqlitepool::Querier& db);
// Whether the commit has a row.
Result<bool> hasCommitGraphEntry(const Context& ctx, sqlitepool::Querier& db, std::string_view id);

}  // namespace quillomar::commitgraph
