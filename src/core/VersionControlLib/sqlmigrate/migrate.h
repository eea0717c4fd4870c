// The migration runner: brings a SQLite database to the schema this program expects.
//
// Each database carries a Plan built at start from SQL files embedded in the program. Run applies every step not
// yet recorded in "schema_migrations", initialises a new database from the plan's Schema, refuses a database that a
// newer program wrote (without touching it), copies an existing database aside before upgrading it and keeps that
// copy until a later process finds the database current, and fails a migration that leaves new foreign-key
// violations behind. Several processes may run one plan on one database at once: the work happens under the
// database's write lock (BEGIN IMMEDIATE) after a second inspection, so only one of them applies the steps.
//
// Usually called from the Prepare function of the SQLite pool:
//
//   static const sqlmigrate::Plan plan{.Name = "sync state database",
//                                      .Steps = sqlmigrate::MustLoad(kSyncStateFiles, "migrations"),
//                                      .AdoptUnversioned = true};
//   sqlitepool::Database{.DSN = dsn, .Path = path,
//                        .Prepare = [](const Context& ctx, sqlitepool::DB& db) { return plan.Run(ctx, db); }};
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::sqlmigrate {

// Anything that runs queries with a Context: a database handle, a single connection or a transaction.
using Querier = sqlitepool::Querier;

// One migration.
struct Step {
  // Its identity and its place in the order: the embedded file name without ".sql".
  std::string Version;
  // The statements of the step, run as one script.
  std::string SQL;
  // When set, runs instead of SQL, on the migration's connection inside its transaction.
  std::function<Status(const Context& ctx, sqlitepool::Conn& conn)> Apply;
};

// What Inspect found.
struct Inspection {
  bool New = false;           // empty (or adopted): the whole plan applies
  std::vector<Step> Pending;  // the steps not yet applied, in plan order (for a new database: all but the
                              // baseline versions, which the initialisation records as applied)
};

struct Plan {
  // The label of messages; "database" when empty.
  std::string Name;
  // The complete current schema, used only to initialise a new database; may be empty.
  std::string Schema;
  // The versions Schema already contains: recorded as applied when Schema initialises a database.
  std::vector<std::string> BaselineVersions;
  std::vector<Step> Steps;
  // A database with tables but no "schema_migrations" counts as new: every step runs over its tables.
  bool AdoptUnversioned = false;

  // Reads which steps the database lacks. A database that records a version this plan does not know, lacks a
  // baseline version, or has tables but no "schema_migrations" (unless adopted) is refused with
  // "<label>: newer_format: made by a newer Quillomar; update Quillomar (existing data was not changed)".
  Result<Inspection> Inspect(const Context& ctx, Querier& q) const;
  // Brings the database up to date on one dedicated connection of `db`.
  Status Run(const Context& ctx, sqlitepool::DB& db) const;
};

// "newer_format: made by a newer Quillomar; update Quillomar (existing data was not changed)"; callers recognise it
// through the label's wrapping with Is.
const Error& ErrNewerFormat();

// A file embedded in the program: its path inside the embedded set ("migrations/001_init.sql") and its text.
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Data;
};
using EmbeddedFS = std::span<const EmbeddedFile>;

// The steps of the ".sql" files directly inside `dir` of the set, sorted by version in byte order. A missing
// directory fails with "failed to read migrations: %w".
Result<std::vector<Step>> Load(EmbeddedFS files, std::string_view dir);
// Load for program start: a failure ends the program with the message on standard error.
std::vector<Step> MustLoad(EmbeddedFS files, std::string_view dir);

}  // namespace quillomar::sqlmigrate
