// The project's database API over SQLite: a database handle that takes connections as it needs them (DB), one
// dedicated connection (Conn), a transaction (Tx), and the rows of a query (Rows, Row).
//
// Statements are always prepared, and values only ever reach them as bound parameters: pass them as the trailing
// arguments of ExecContext / QueryContext / QueryRowContext, one per "?" in order. Never build SQL text from input.
//
//   auto db = sqlitepool::Open(ctx, {.DSN = dsn, .Path = path});
//   QUILLOMAR_TRY(db->ExecContext(ctx, "INSERT INTO t(name, size) VALUES(?, ?)", name, int64_t{42}));
//   std::string got;
//   QUILLOMAR_TRY(db->QueryRowContext(ctx, "SELECT name FROM t WHERE size = ?", 42).Scan(got));
//
// Values bind as: integers and bool -> INTEGER, float/double -> REAL, strings -> TEXT, Bytes/BlobView -> BLOB,
// nullptr / std::nullopt / an empty optional -> NULL. Scanning converts SQLite's storage classes into int64_t, int,
// bool, double, std::string, Bytes, Value, or an optional of one of them; NULL scans only into an optional, a Value
// or Ignore.
//
// A DB is a cheap handle (copies share one state) and is safe to use from several threads; a Conn, Tx or Rows is
// used by one task at a time. Every call that may block takes a Context: a cancelled context interrupts the running
// statement and the call returns the context's error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::sqlitepool {

using Bytes = std::vector<uint8_t>;

// An owned SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

// Bytes to bind as a BLOB without copying them first.
struct BlobView {
  std::span<const uint8_t> bytes;
};
inline BlobView AsBlob(std::string_view s) {
  return BlobView{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())};
}

// One bound parameter: a view of the caller's value, valid for the duration of the call.
class Arg {
 public:
  enum class Type { kNull, kInt, kUint, kReal, kText, kBlob };

  Arg() = default;
  Arg(std::nullptr_t) {}       // NOLINT: implicit by design
  Arg(std::nullopt_t) {}       // NOLINT
  Arg(std::monostate) {}       // NOLINT
  Arg(bool b) : type_(Type::kInt), int_(b ? 1 : 0) {}  // NOLINT
  Arg(char) = delete;          // a char is neither clearly a number nor a text
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : type_(Type::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : type_(Type::kUint), uint_(static_cast<uint64_t>(v)) {}  // NOLINT
  Arg(double v) : type_(Type::kReal), real_(v) {}                    // NOLINT
  Arg(float v) : type_(Type::kReal), real_(v) {}                     // NOLINT
  Arg(std::string_view s) : type_(Type::kText), text_(s) {}          // NOLINT
  Arg(const std::string& s) : type_(Type::kText), text_(s) {}        // NOLINT
  Arg(const char* s) : type_(s ? Type::kText : Type::kNull), text_(s ? s : "") {}  // NOLINT
  Arg(const Bytes& b) : type_(Type::kBlob), blob_(b.data(), b.size()) {}          // NOLINT
  Arg(BlobView b) : type_(Type::kBlob), blob_(b.bytes) {}                          // NOLINT
  Arg(const Value& v);  // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}  // NOLINT

  Type type() const { return type_; }
  int64_t Int() const { return int_; }
  uint64_t Uint() const { return uint_; }
  double Real() const { return real_; }
  std::string_view Text() const { return text_; }
  std::span<const uint8_t> Blob() const { return blob_; }

 private:
  Type type_ = Type::kNull;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double real_ = 0;
  std::string_view text_;
  std::span<const uint8_t> blob_;
};

// A scan destination that takes any value and keeps none.
struct Ignore {};

// Where Scan stores one column.
class ScanDest {
 public:
  enum class Type {
    kInt64, kInt, kBool, kDouble, kText, kBlob, kValue, kIgnore,
    kOptInt64, kOptInt, kOptBool, kOptDouble, kOptText, kOptBlob,
  };
  ScanDest(int64_t& v) : type_(Type::kInt64), ptr_(&v) {}                       // NOLINT
  ScanDest(int& v) : type_(Type::kInt), ptr_(&v) {}                             // NOLINT
  ScanDest(bool& v) : type_(Type::kBool), ptr_(&v) {}                           // NOLINT
  ScanDest(double& v) : type_(Type::kDouble), ptr_(&v) {}                       // NOLINT
  ScanDest(std::string& v) : type_(Type::kText), ptr_(&v) {}                    // NOLINT
  ScanDest(Bytes& v) : type_(Type::kBlob), ptr_(&v) {}                          // NOLINT
  ScanDest(Value& v) : type_(Type::kValue), ptr_(&v) {}                         // NOLINT
  ScanDest(Ignore& v) : type_(Type::kIgnore), ptr_(&v) {}                       // NOLINT
  ScanDest(std::optional<int64_t>& v) : type_(Type::kOptInt64), ptr_(&v) {}     // NOLINT
  ScanDest(std::optional<int>& v) : type_(Type::kOptInt), ptr_(&v) {}           // NOLINT
  ScanDest(std::optional<bool>& v) : type_(Type::kOptBool), ptr_(&v) {}         // NOLINT
  ScanDest(std::optional<double>& v) : type_(Type::kOptDouble), ptr_(&v) {}     // NOLINT
  ScanDest(std::optional<std::string>& v) : type_(Type::kOptText), ptr_(&v) {}  // NOLINT
  ScanDest(std::optional<Bytes>& v) : type_(Type::kOptBlob), ptr_(&v) {}        // NOLINT

  Type type() const { return type_; }
  void* ptr() const { return ptr_; }

 private:
  Type type_;
  void* ptr_;
};

struct ExecResult {
  int64_t RowsAffected = 0;  // rows changed by the last statement run
  int64_t LastInsertId = 0;  // rowid of the last row inserted on the connection
};

// Fixed failures callers test with Is.
const Error& ErrNoRows();      // "sql: no rows in result set"
const Error& ErrTxDone();      // "sql: transaction has already been committed or rolled back"
const Error& ErrConnDone();    // "sql: connection is already closed"
const Error& ErrDBClosed();    // "sql: database is closed"

// The SQLite result code of a failure that came from SQLite, attached to its Error.
struct SQLiteErrorDetail : ErrorDetail {
  int code = 0;          // primary result code (SQLITE_BUSY = 5, SQLITE_CONSTRAINT = 19, ...)
  int extendedCode = 0;  // extended result code
};
// The primary SQLite result code found in err, or 0.
int SQLiteCode(const Error& err);
bool IsBusy(const Error& err);        // SQLITE_BUSY or SQLITE_LOCKED
bool IsConstraint(const Error& err);  // SQLITE_CONSTRAINT

class LeaseState;

// The rows of a query. Next() steps to the following row; Scan reads the current one. The statement (and, for a
// query run on a DB, its connection) is held until Close() or destruction.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row: false at the end or after a failure (Err() tells which). The statement runs on the
  // first call.
  bool Next();
  // The failure met by Next, if any.
  Status Err() const;
  std::vector<std::string> Columns() const;
  template <class... A>
  Status Scan(A&... dests) {
    std::array<ScanDest, sizeof...(A)> list{ScanDest(dests)...};
    return ScanDests(list);
  }
  Status ScanDests(std::span<const ScanDest> dests);
  // Finishes the statement and gives the connection back. Returns the failure met by Next, if any.
  Status Close();

  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The first row of a query, read by Scan: ErrNoRows when there is none.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... A>
  Status Scan(A&... dests) {
    std::array<ScanDest, sizeof...(A)> list{ScanDest(dests)...};
    return ScanDests(list);
  }
  Status ScanDests(std::span<const ScanDest> dests);
  // The failure of the query itself, if any (without reading a row).
  Status Err() const;

 private:
  Result<Rows> rows_;
};

// Anything that runs statements: a DB, a Conn or a Tx.
class Querier {
 public:
  virtual ~Querier() = default;

  template <class... A>
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return ExecArgs(ctx, query, list);
  }
  template <class... A>
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return QueryArgs(ctx, query, list);
  }
  template <class... A>
  Row QueryRowContext(const Context& ctx, std::string_view query, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return Row(QueryArgs(ctx, query, list));
  }

  // Runs every statement of `query` in order; the arguments are taken by the statements' parameters in turn. The
  // result describes the last statement.
  virtual Result<ExecResult> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) = 0;
  // Prepares one statement (a second statement in `query` is refused) and returns its rows.
  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) = 0;
};

class Tx;

// One dedicated connection of a DB, until Close() (or destruction) gives it back.
class Conn : public Querier {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  // Begins a transaction on this connection (BEGIN IMMEDIATE when the connection string says _txlock=immediate).
  Result<Tx> BeginTx(const Context& ctx);
  // Whether SQLite has a transaction open on the connection.
  bool InTransaction() const;
  // Gives the connection back to its DB (a connection with a transaction still open is closed, not reused).
  Status Close();
  // Gives the connection up: it is closed instead of going back for reuse (for a connection whose state is unknown).
  Status Discard();
  // Lets the last connection of a WAL database close without first copying the log into the database, for a caller
  // that removes the database and its log right after closing it.
  Status SkipCheckpointOnClose();

  explicit Conn(std::shared_ptr<LeaseState> lease);

 private:
  std::shared_ptr<LeaseState> lease_;
};

// A transaction. Destroying it without Commit rolls it back.
class Tx : public Querier {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Status Commit();
  Status Rollback();
  // Sets the connection's page cache limit (`PRAGMA cache_size`: KiB when negative, pages otherwise). Like Commit
  // and Rollback it is not the caller's to cancel: it is how a transaction that widened the cache gives the pooled
  // connection its usual limit back, also when the caller's work was cancelled.
  Status SetPageCacheSize(int64_t size);

  // The lease is shared with the Conn the transaction was begun on, if any; a Tx begun on a DB gives its
  // connection back when it ends.
  explicit Tx(std::shared_ptr<LeaseState> lease);

 private:
  Status Finish(bool commit);
  std::shared_ptr<LeaseState> lease_;
};

class Connector;
struct DBState;

// A database handle: takes a connection from its connector for each statement, query, Conn or Tx, and gives it
// back when done. Connections a pool-backed handle is done with go straight back to the process-wide pool.
class DB : public Querier {
 public:
  DB();
  ~DB() override;
  DB(const DB&);
  DB& operator=(const DB&);
  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Tx> BeginTx(const Context& ctx);
  // A dedicated connection (the way to run several statements on one connection without a Tx).
  Result<sqlitepool::Conn> Conn(const Context& ctx);
  // Takes a connection and gives it back: surfaces an opening failure.
  Status PingContext(const Context& ctx);

  // At most n connections in use at once (0: no limit). A caller that needs one more waits, bounded by its Context.
  void SetMaxOpenConns(int n);
  // At most n connections kept by this handle between uses (0: every connection goes back to the connector).
  void SetMaxIdleConns(int n);
  int OpenConnections() const;

  // Closes the handle: idle connections go back at once, those in use when they are returned. Later calls fail
  // with ErrDBClosed.
  Status Close();

  DB(std::shared_ptr<Connector> connector, int maxIdle);

 private:
  std::shared_ptr<DBState> state_;
};

// Opens a handle outside the process-wide pool, with connections of its own (two kept idle unless changed). One
// connection is opened at once so that a bad connection string or file fails here.
Result<DB> OpenDirect(const Context& ctx, std::string_view dsn);

}  // namespace quillomar::sqlitepool
