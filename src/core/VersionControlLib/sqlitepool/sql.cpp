// The SQLite facade of the database API: the only file of the module that speaks the SQLite C API.
#define SQLITE_OMIT_DEPRECATED 1
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/VersionControlLib/sqlitepool/driver.h"
#include "core/VersionControlLib/sqlitepool/sql.h"

namespace quillomar::sqlitepool {

namespace sql_detail {

Error SQLiteFailure(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  auto detail = std::make_shared<SQLiteErrorDetail>();
  detail->code = rc & 0xff;
  detail->extendedCode = rc;
  return Error(msg != nullptr ? msg : "sqlite failure").WithDetail(std::move(detail));
}

// A failure of a running statement: the Context's error when the call was interrupted because the Context ended.
Error StatementFailure(const Context& ctx, sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) {
    if (auto err = ctx.Err()) return *err;
  }
  return SQLiteFailure(db, rc);
}

// Stops the statements of one connection when a Context ends, and stops touching the connection once the call is
// over (the cancelling thread may still be running the callback when the call returns).
class InterruptGuard {
 public:
  InterruptGuard() = default;
  InterruptGuard(const Context& ctx, DriverConn* conn) { Arm(ctx, conn); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  ~InterruptGuard() { Disarm(); }

  void Arm(const Context& ctx, DriverConn* conn) {
    Disarm();
    conn_ = conn;
    conn->interrupted.store(false, std::memory_order_relaxed);
    target_ = std::make_shared<Target>();
    target_->conn = conn;
    reg_ = ctx.OnCancel([target = target_] {
      std::lock_guard lock(target->mu);
      if (target->conn != nullptr) {
        target->conn->interrupted.store(true, std::memory_order_relaxed);
        sqlite3_interrupt(target->conn->db);
      }
    });
  }

  void Disarm() {
    if (!target_) return;
    reg_.Stop();
    {
      std::lock_guard lock(target_->mu);
      target_->conn = nullptr;
    }
    target_.reset();
    conn_->interrupted.store(false, std::memory_order_relaxed);
    conn_ = nullptr;
  }

 private:
  struct Target {
    std::mutex mu;
    DriverConn* conn = nullptr;
  };
  DriverConn* conn_ = nullptr;
  std::shared_ptr<Target> target_;
  CancelRegistration reg_;
};

// Called by SQLite every few hundred virtual machine steps: a non-zero answer stops the statement.
int ProgressHandler(void* arg) {
  return static_cast<DriverConn*>(arg)->interrupted.load(std::memory_order_relaxed) ? 1 : 0;
}

// The busy timeout, waiting in short steps so that an ended Context stops the wait promptly.
int BusyHandler(void* arg, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
  auto* conn = static_cast<DriverConn*>(arg);
  if (conn->interrupted.load(std::memory_order_relaxed)) return 0;
  const int n = static_cast<int>(std::size(kDelays));
  int spent = 0;
  int delay = 0;
  if (count < n) {
    delay = kDelays[count];
    for (int i = 0; i < count; ++i) spent += kDelays[i];
  } else {
    for (int d : kDelays) spent += d;
    spent += (count - n) * 50;
    delay = 50;
  }
  if (spent >= conn->busyTimeoutMs) return 0;
  delay = std::min(delay, conn->busyTimeoutMs - spent);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return conn->interrupted.load(std::memory_order_relaxed) ? 0 : 1;
}

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  ~Stmt() { Reset(); }
  void Reset() {
    if (s_ != nullptr) sqlite3_finalize(s_);
    s_ = nullptr;
  }
  sqlite3_stmt* get() const { return s_; }
  sqlite3_stmt* release() {
    auto* s = s_;
    s_ = nullptr;
    return s;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The statement of one call: taken from the connection's cache (given back reset, without bindings, when the call
// is done) or prepared for this call alone (finalized when done).
class CallStmt {
 public:
  CallStmt() = default;
  CallStmt(const CallStmt&) = delete;
  CallStmt& operator=(const CallStmt&) = delete;
  ~CallStmt() { Release(); }

  sqlite3_stmt* get() const { return s_; }
  CachedStmt* entry() const { return entry_; }
  void Own(sqlite3_stmt* s) {
    Release();
    s_ = s;
  }
  void Borrow(CachedStmt* e) {
    Release();
    s_ = e->stmt;
    entry_ = e;
  }
  // Hands the statement over to the caller (see ReleaseStmt).
  void Detach() {
    s_ = nullptr;
    entry_ = nullptr;
  }
  void Release();

 private:
  sqlite3_stmt* s_ = nullptr;
  CachedStmt* entry_ = nullptr;
};

// Gives a statement back to its cache entry, or finalizes one of its own.
void ReleaseStmt(sqlite3_stmt* s, CachedStmt* entry) {
  if (s == nullptr) return;
  if (entry == nullptr) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  entry->inUse = false;
}

void CallStmt::Release() {
  ReleaseStmt(s_, entry_);
  Detach();
}

// The cached statement for `query`, marked in use; nullptr when there is none or it is in use already.
CachedStmt* TakeCached(DriverConn& c, std::string_view query) {
  auto it = c.stmtCache.find(query);
  if (it == c.stmtCache.end() || it->second.inUse) return nullptr;
  it->second.inUse = true;
  it->second.lastUse = ++c.stmtUses;
  return &it->second;
}

// Keeps a freshly prepared statement for `query`, marked in use, making room by finalizing the least recently
// used idle one. nullptr when the statement cannot be kept (the caller then owns it).
CachedStmt* KeepCached(DriverConn& c, std::string_view query, sqlite3_stmt* s) {
  if (c.stmtCache.find(query) != c.stmtCache.end()) return nullptr;  // the kept one is in use
  if (c.stmtCache.size() >= DriverConn::kStmtCacheSize) {
    auto victim = c.stmtCache.end();
    for (auto it = c.stmtCache.begin(); it != c.stmtCache.end(); ++it) {
      if (!it->second.inUse && (victim == c.stmtCache.end() || it->second.lastUse < victim->second.lastUse)) {
        victim = it;
      }
    }
    if (victim == c.stmtCache.end()) return nullptr;
    sqlite3_finalize(victim->second.stmt);
    c.stmtCache.erase(victim);
  }
  auto [it, added] = c.stmtCache.emplace(std::string(query), CachedStmt{});
  it->second.stmt = s;
  it->second.inUse = true;
  it->second.lastUse = ++c.stmtUses;
  return &it->second;
}

// Whether `rest` holds nothing but white space.
bool Blank(const char* pos, const char* end) {
  for (; pos < end; ++pos) {
    if (*pos != ' ' && *pos != '\t' && *pos != '\n' && *pos != '\r' && *pos != '\f' && *pos != '\v') return false;
  }
  return true;
}

Status BindArgs(sqlite3* db, sqlite3_stmt* st, std::span<const Arg> args) {
  static const char kEmpty[1] = {0};
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.type()) {
      case Arg::Type::kNull:
        rc = sqlite3_bind_null(st, idx);
        break;
      case Arg::Type::kInt:
        rc = sqlite3_bind_int64(st, idx, a.Int());
        break;
      case Arg::Type::kUint:
        if (a.Uint() > static_cast<uint64_t>(INT64_MAX)) {
          return Fail(Errorf("sql: argument %d: uint64 values with high bit set are not supported", idx));
        }
        rc = sqlite3_bind_int64(st, idx, static_cast<int64_t>(a.Uint()));
        break;
      case Arg::Type::kReal:
        rc = sqlite3_bind_double(st, idx, a.Real());
        break;
      case Arg::Type::kText: {
        auto t = a.Text();
        rc = sqlite3_bind_text64(st, idx, t.empty() ? kEmpty : t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Arg::Type::kBlob: {
        auto b = a.Blob();
        rc = sqlite3_bind_blob64(st, idx, b.empty() ? static_cast<const void*>(kEmpty) : b.data(), b.size(),
                                 SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(db, rc));
  }
  return Ok();
}

Error ArgCountFailure(size_t want, size_t got) {
  return Errorf("sql: expected %d arguments, got %d", want, got);
}

Result<int> SqlLength(std::string_view query) {
  if (query.size() > static_cast<size_t>(INT_MAX)) return Fail(Error("sql: statement text too long"));
  return static_cast<int>(query.size());
}

Result<ExecResult> ExecOn(DriverConn& c, const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  QUILLOMAR_TRY(SqlLength(query));
  InterruptGuard guard(ctx, &c);
  const char* pos = query.data();
  const char* end = query.data() + query.size();
  size_t used = 0;
  ExecResult result;
  int rc = SQLITE_OK;
  while (pos < end) {
    CallStmt st;
    // A text of one statement is kept on the connection; one of several is prepared statement by statement.
    if (pos == query.data()) {
      if (CachedStmt* e = TakeCached(c, query)) {
        st.Borrow(e);
        pos = end;
      }
    }
    if (st.get() == nullptr) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      const bool first = pos == query.data();
      rc = sqlite3_prepare_v2(c.db, pos, static_cast<int>(end - pos), &raw, &tail);
      if (rc != SQLITE_OK) {
        if (raw != nullptr) sqlite3_finalize(raw);
        return Fail(StatementFailure(ctx, c.db, rc));
      }
      pos = tail != nullptr ? tail : end;
      if (raw == nullptr) continue;  // blanks or a comment
      CachedStmt* kept = first && Blank(pos, end) ? KeepCached(c, query, raw) : nullptr;
      if (kept != nullptr) {
        st.Borrow(kept);
        pos = end;
      } else {
        st.Own(raw);
      }
    }
    if (c.diag) c.diag->statements.fetch_add(1, std::memory_order_relaxed);
    const size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st.get()));
    if (used + n > args.size()) return Fail(ArgCountFailure(used + n, args.size()));
    QUILLOMAR_TRY(BindArgs(c.db, st.get(), args.subspan(used, n)));
    used += n;
    for (;;) {
      rc = sqlite3_step(st.get());
      if (rc == SQLITE_ROW) {
        if (c.diag) c.diag->rows.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      break;
    }
    if (rc != SQLITE_DONE) return Fail(StatementFailure(ctx, c.db, rc));
    result.RowsAffected = sqlite3_changes64(c.db);
    result.LastInsertId = sqlite3_last_insert_rowid(c.db);
  }
  if (used != args.size()) return Fail(ArgCountFailure(used, args.size()));
  return result;
}

// Shortest text that reads back as the same double.
std::string FormatReal(double d) {
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    double back = 0;
    auto [p, ec] = std::from_chars(buf, buf + std::strlen(buf), back);
    if (ec == std::errc() && back == d) break;
  }
  return buf;
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const int n = sqlite3_column_bytes(st, i);
      return Value(std::string(p != nullptr ? p : "", static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      const int n = sqlite3_column_bytes(st, i);
      return Value(p != nullptr ? Bytes(p, p + n) : Bytes());
    }
    default:
      return Value();
  }
}

const char* TypeName(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

std::string_view TextOf(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  const auto& b = std::get<Bytes>(v);
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Result<int64_t> ToInt64(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::get<int64_t>(v);
    case 2: {
      const double d = std::get<double>(v);
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Fail(Errorf("converting REAL %s to an integer is unsupported", FormatReal(d)));
    }
    case 3:
    case 4: {
      auto t = TextOf(v);
      int64_t out = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        return Fail(Errorf("converting %s %q to an integer: invalid syntax", TypeName(v), t));
      }
      return out;
    }
    default:
      return Fail(Error("converting NULL to an integer is unsupported"));
  }
}

Result<bool> ToBool(const Value& v) {
  if (v.index() == 3 || v.index() == 4) {
    auto t = TextOf(v);
    for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (t == s) return true;
    }
    for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (t == s) return false;
    }
    return Fail(Errorf("converting %s %q to a bool: invalid syntax", TypeName(v), t));
  }
  auto i = ToInt64(v);
  if (!i) return Fail(i.error());
  if (*i == 0 || *i == 1) return *i == 1;
  return Fail(Errorf("converting INTEGER %d to a bool: out of range", *i));
}

Result<double> ToDouble(const Value& v) {
  switch (v.index()) {
    case 1:
      return static_cast<double>(std::get<int64_t>(v));
    case 2:
      return std::get<double>(v);
    case 3:
    case 4: {
      auto t = TextOf(v);
      double out = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        return Fail(Errorf("converting %s %q to a float: invalid syntax", TypeName(v), t));
      }
      return out;
    }
    default:
      return Fail(Error("converting NULL to a float is unsupported"));
  }
}

Result<std::string> ToText(Value&& v) {
  switch (v.index()) {
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2:
      return FormatReal(std::get<double>(v));
    case 3:
      return std::move(std::get<std::string>(v));
    case 4: {
      const auto& b = std::get<Bytes>(v);
      return std::string(b.begin(), b.end());
    }
    default:
      return Fail(Error("converting NULL to a text is unsupported"));
  }
}

Result<Bytes> ToBlob(Value&& v) {
  if (v.index() == 4) return std::move(std::get<Bytes>(v));
  if (v.index() == 0) return Fail(Error("converting NULL to a blob is unsupported"));
  auto t = ToText(std::move(v));
  if (!t) return Fail(t.error());
  return Bytes(t->begin(), t->end());
}

template <class T>
Status Assign(void* ptr, Result<T> r) {
  if (!r) return Fail(r.error());
  *static_cast<T*>(ptr) = std::move(*r);
  return Ok();
}

Status ConvertInto(Value&& v, const ScanDest& d);

// An optional destination: NULL empties it, anything else converts as for the plain type.
template <class X>
Status ConvertOptional(Value&& v, void* ptr) {
  auto* out = static_cast<std::optional<X>*>(ptr);
  if (v.index() == 0) {
    out->reset();
    return Ok();
  }
  X x{};
  QUILLOMAR_TRY(ConvertInto(std::move(v), ScanDest(x)));
  *out = std::move(x);
  return Ok();
}

Status ConvertInto(Value&& v, const ScanDest& d) {
  using T = ScanDest::Type;
  switch (d.type()) {
    case T::kIgnore:
      return Ok();
    case T::kValue:
      *static_cast<Value*>(d.ptr()) = std::move(v);
      return Ok();
    case T::kInt64:
      return Assign(d.ptr(), ToInt64(v));
    case T::kInt: {
      auto i = ToInt64(v);
      if (!i) return Fail(i.error());
      if (*i < INT_MIN || *i > INT_MAX) return Fail(Errorf("converting INTEGER %d to an int: out of range", *i));
      *static_cast<int*>(d.ptr()) = static_cast<int>(*i);
      return Ok();
    }
    case T::kBool:
      return Assign(d.ptr(), ToBool(v));
    case T::kDouble:
      return Assign(d.ptr(), ToDouble(v));
    case T::kText:
      return Assign(d.ptr(), ToText(std::move(v)));
    case T::kBlob:
      return Assign(d.ptr(), ToBlob(std::move(v)));
    case T::kOptInt64:
      return ConvertOptional<int64_t>(std::move(v), d.ptr());
    case T::kOptInt:
      return ConvertOptional<int>(std::move(v), d.ptr());
    case T::kOptBool:
      return ConvertOptional<bool>(std::move(v), d.ptr());
    case T::kOptDouble:
      return ConvertOptional<double>(std::move(v), d.ptr());
    case T::kOptText:
      return ConvertOptional<std::string>(std::move(v), d.ptr());
    case T::kOptBlob:
      return ConvertOptional<Bytes>(std::move(v), d.ptr());
  }
  return Fail(Error("sql: unsupported Scan destination"));
}

}  // namespace sql_detail

using namespace sql_detail;

// ---- errors ----

const Error& ErrNoRows() {
  static const Error e = NewSentinel("sql: no rows in result set", ErrorKind::kNotFound);
  return e;
}
const Error& ErrTxDone() {
  static const Error e = NewSentinel("sql: transaction has already been committed or rolled back");
  return e;
}
const Error& ErrConnDone() {
  static const Error e = NewSentinel("sql: connection is already closed");
  return e;
}
const Error& ErrDBClosed() {
  static const Error e = NewSentinel("sql: database is closed");
  return e;
}

int SQLiteCode(const Error& err) {
  const auto* d = As<SQLiteErrorDetail>(err);
  return d != nullptr ? d->code : 0;
}
bool IsBusy(const Error& err) {
  const int c = SQLiteCode(err);
  return c == SQLITE_BUSY || c == SQLITE_LOCKED;
}
bool IsConstraint(const Error& err) { return SQLiteCode(err) == SQLITE_CONSTRAINT; }

Arg::Arg(const Value& v) {
  switch (v.index()) {
    case 1:
      type_ = Type::kInt;
      int_ = std::get<int64_t>(v);
      break;
    case 2:
      type_ = Type::kReal;
      real_ = std::get<double>(v);
      break;
    case 3:
      type_ = Type::kText;
      text_ = std::get<std::string>(v);
      break;
    case 4: {
      const auto& b = std::get<Bytes>(v);
      type_ = Type::kBlob;
      blob_ = std::span<const uint8_t>(b.data(), b.size());
      break;
    }
    default:
      break;
  }
}

// ---- driver connections ----

DriverConn::~DriverConn() {
  for (auto& [sql, entry] : stmtCache) sqlite3_finalize(entry.stmt);
  stmtCache.clear();
  if (db != nullptr) sqlite3_close_v2(db);
}

bool DriverConn::InTransaction() const { return db != nullptr && sqlite3_get_autocommit(db) == 0; }

Status OpenDriverConnInto(const ConnOptions& options, DriverConn& conn) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const char* vfs = nullptr;
  if (options.coalesceWrites) {
    vfs = coalescingVFS();
    if (vfs == nullptr) return Fail(Error("sqlite write-coalescing file layer is unavailable"));
  }
  const int rc = sqlite3_open_v2(options.uri.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error err = SQLiteFailure(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  conn.db = db;
  conn.txLock = options.txLock;
  conn.busyTimeoutMs = options.busyTimeoutMs;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, BusyHandler, &conn);
  sqlite3_progress_handler(db, 1000, ProgressHandler, &conn);
  const Context bg = Context::Background();
  // The pragma texts are built only from the fixed words and numbers ParseDSN accepted.
  if (options.pageSize > 0) {
    // Before the journal mode: switching a new database to WAL writes its first page, which fixes the page size.
    // SQLite keeps the page size of a database that exists already.
    QUILLOMAR_TRY(ExecOn(conn, bg, "PRAGMA page_size = " + std::to_string(options.pageSize), {}));
  }
  if (options.foreignKeys >= 0) {
    QUILLOMAR_TRY(ExecOn(conn, bg, options.foreignKeys == 1 ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF",
                         {}));
  }
  if (!options.journalMode.empty()) {
    const std::string q = "PRAGMA journal_mode = " + options.journalMode;
    sqlite3_stmt* raw = nullptr;
    int prc = sqlite3_prepare_v2(db, q.c_str(), -1, &raw, nullptr);
    Stmt st(raw);
    if (prc != SQLITE_OK) return Fail(SQLiteFailure(db, prc));
    prc = sqlite3_step(st.get());
    if (prc != SQLITE_ROW) return Fail(SQLiteFailure(db, prc));
    const auto* ans = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    std::string got = ans != nullptr ? ans : "";
    std::transform(got.begin(), got.end(), got.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (got != options.journalMode) {
      return Fail(Errorf("sqlite journal mode is %q, not %q", got, options.journalMode));
    }
  }
  if (!options.synchronous.empty()) {
    QUILLOMAR_TRY(ExecOn(conn, bg, "PRAGMA synchronous = " + options.synchronous, {}));
  }
  return Ok();
}

Result<std::unique_ptr<DriverConn>> OpenDriverConn(const ConnOptions& options) {
  auto conn = std::make_unique<DriverConn>();
  QUILLOMAR_TRY(OpenDriverConnInto(options, *conn));
  return conn;
}

namespace sql_detail {

class DirectConnector : public Connector {
 public:
  explicit DirectConnector(ConnOptions options) : options_(std::move(options)) {}
  Result<DriverConn*> Connect(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    auto conn = OpenDriverConn(options_);
    if (!conn) return Fail(conn.error());
    return conn->release();
  }
  void Release(DriverConn* conn) override { delete conn; }

 private:
  ConnOptions options_;
};

}  // namespace sql_detail

std::shared_ptr<Connector> NewDirectConnector(ConnOptions options) {
  return std::make_shared<DirectConnector>(std::move(options));
}

// ---- the handle's own connection bookkeeping ----

struct DBState : std::enable_shared_from_this<DBState> {
  std::shared_ptr<Connector> connector;
  mutable std::mutex mu;
  std::condition_variable cv;
  int maxOpen = 0;
  int maxIdle = 0;
  int numOpen = 0;
  bool closed = false;
  std::vector<DriverConn*> idle;  // oldest first

  ~DBState() {
    for (DriverConn* c : idle) connector->Release(c);
  }

  Result<DriverConn*> Get(const Context& ctx) {
    CancelRegistration wake;
    bool armed = false;
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return Fail(ErrDBClosed());
      if (!idle.empty()) {
        DriverConn* c = idle.back();
        idle.pop_back();
        return c;
      }
      if (auto err = ctx.Err()) return Fail(*err);
      if (maxOpen <= 0 || numOpen < maxOpen) break;
      if (!armed) {
        lock.unlock();
        wake = ctx.OnCancel([weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            std::lock_guard g(self->mu);
            self->cv.notify_all();
          }
        });
        armed = true;
        lock.lock();
        continue;
      }
      cv.wait(lock);
    }
    ++numOpen;
    lock.unlock();
    wake.Stop();
    auto conn = connector->Connect(ctx);
    if (!conn) {
      lock.lock();
      --numOpen;
      cv.notify_one();
      return Fail(conn.error());
    }
    return *conn;
  }

  void Put(DriverConn* conn) {
    const bool reusable = !conn->InTransaction() && !conn->discarded;
    std::vector<DriverConn*> drop;
    {
      std::lock_guard lock(mu);
      if (!closed && reusable && static_cast<int>(idle.size()) < maxIdle) {
        idle.push_back(conn);
      } else {
        --numOpen;
        drop.push_back(conn);
      }
      cv.notify_one();
    }
    for (DriverConn* c : drop) connector->Release(c);
  }

  // Gives back idle connections beyond the limit (under the lock; returns what to release).
  std::vector<DriverConn*> TrimLocked() {
    std::vector<DriverConn*> drop;
    while (static_cast<int>(idle.size()) > std::max(maxIdle, 0)) {
      drop.push_back(idle.front());
      idle.erase(idle.begin());
      --numOpen;
    }
    return drop;
  }
};

// One connection taken from a DB, shared by the Conn, Tx and Rows that use it; given back when the last goes.
class LeaseState {
 public:
  LeaseState(std::shared_ptr<DBState> db, DriverConn* conn) : db_(std::move(db)), conn_(conn) {}
  LeaseState(const LeaseState&) = delete;
  LeaseState& operator=(const LeaseState&) = delete;
  ~LeaseState() { db_->Put(conn_); }
  DriverConn& conn() const { return *conn_; }

 private:
  std::shared_ptr<DBState> db_;
  DriverConn* conn_;
};

namespace sql_detail {

Result<std::shared_ptr<LeaseState>> Acquire(const std::shared_ptr<DBState>& state, const Context& ctx) {
  auto conn = state->Get(ctx);
  if (!conn) return Fail(conn.error());
  return std::make_shared<LeaseState>(state, *conn);
}

}  // namespace sql_detail

// ---- rows ----

struct Rows::Impl {
  std::shared_ptr<LeaseState> lease;  // declared first: released last
  DriverConn* conn = nullptr;
  Context ctx = Context::Background();
  InterruptGuard guard;
  sqlite3_stmt* stmt = nullptr;
  CachedStmt* cached = nullptr;  // the connection's cache entry stmt came from, if any
  bool done = false;
  bool onRow = false;
  std::optional<Error> err;

  ~Impl() { Finish(); }

  void Finish() {
    ReleaseStmt(stmt, cached);
    stmt = nullptr;
    cached = nullptr;
    guard.Disarm();
    onRow = false;
    done = true;
    lease.reset();
  }
};

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!impl_ || impl_->done) return false;
  Impl& r = *impl_;
  const int rc = sqlite3_step(r.stmt);
  if (rc == SQLITE_ROW) {
    r.onRow = true;
    if (r.conn->diag) r.conn->diag->rows.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (rc != SQLITE_DONE) r.err = StatementFailure(r.ctx, r.conn->db, rc);
  r.Finish();
  return false;
}

Status Rows::Err() const {
  if (impl_ && impl_->err) return Fail(*impl_->err);
  return Ok();
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> out;
  if (!impl_ || impl_->stmt == nullptr) return out;
  const int n = sqlite3_column_count(impl_->stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(impl_->stmt, i);
    out.emplace_back(name != nullptr ? name : "");
  }
  return out;
}

Status Rows::ScanDests(std::span<const ScanDest> dests) {
  if (!impl_ || !impl_->onRow) return Fail(Error("sql: Scan called without calling Next"));
  sqlite3_stmt* st = impl_->stmt;
  const int n = sqlite3_column_count(st);
  if (static_cast<size_t>(n) != dests.size()) {
    return Fail(Errorf("sql: expected %d destination arguments in Scan, not %d", n, dests.size()));
  }
  for (int i = 0; i < n; ++i) {
    auto st2 = ConvertInto(ColumnValue(st, i), dests[static_cast<size_t>(i)]);
    if (!st2) {
      const char* name = sqlite3_column_name(st, i);
      return Fail(Errorf("sql: Scan error on column index %d, name %q: %w", i, name != nullptr ? name : "",
                         st2.error()));
    }
  }
  return Ok();
}

Status Rows::Close() {
  if (!impl_) return Ok();
  impl_->Finish();
  return Err();
}

Status Row::ScanDests(std::span<const ScanDest> dests) {
  if (!rows_) return Fail(rows_.error());
  Rows& rows = *rows_;
  if (!rows.Next()) {
    QUILLOMAR_TRY(rows.Err());
    return Fail(ErrNoRows());
  }
  auto st = rows.ScanDests(dests);
  auto closed = rows.Close();
  if (!st) return st;
  return closed;
}

Status Row::Err() const {
  if (!rows_) return Fail(rows_.error());
  return Ok();
}

namespace sql_detail {

Result<Rows> QueryOn(std::shared_ptr<LeaseState> lease, const Context& ctx, std::string_view query,
                     std::span<const Arg> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  QUILLOMAR_TRY(SqlLength(query));
  DriverConn& c = lease->conn();
  CallStmt st;
  if (CachedStmt* e = TakeCached(c, query)) {
    st.Borrow(e);  // the text was found to hold one statement when it was kept
  } else {
    const char* pos = query.data();
    const char* end = query.data() + query.size();
    Stmt fresh;
    while (pos < end && fresh.get() == nullptr) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v2(c.db, pos, static_cast<int>(end - pos), &raw, &tail);
      if (rc != SQLITE_OK) return Fail(SQLiteFailure(c.db, rc));
      fresh = Stmt(raw);
      pos = tail != nullptr ? tail : end;
    }
    if (fresh.get() == nullptr) return Fail(Error("sql: query holds no statement"));
    if (pos < end) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v2(c.db, pos, static_cast<int>(end - pos), &raw, nullptr);
      Stmt extra(raw);
      if (rc != SQLITE_OK || extra.get() != nullptr) {
        return Fail(Error("sql: a query must hold one statement"));
      }
    }
    if (CachedStmt* kept = KeepCached(c, query, fresh.get())) {
      fresh.release();
      st.Borrow(kept);
    } else {
      st.Own(fresh.release());
    }
  }
  if (c.diag) c.diag->statements.fetch_add(1, std::memory_order_relaxed);
  const size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st.get()));
  if (n != args.size()) return Fail(ArgCountFailure(n, args.size()));
  QUILLOMAR_TRY(BindArgs(c.db, st.get(), args));
  auto impl = std::make_unique<Rows::Impl>();
  impl->lease = std::move(lease);
  impl->conn = &c;
  impl->ctx = ctx;
  impl->guard.Arm(ctx, &c);
  impl->stmt = st.get();
  impl->cached = st.entry();
  st.Detach();
  return Rows(std::move(impl));
}

const char* BeginText(TxLock lock) {
  switch (lock) {
    case TxLock::kImmediate: return "BEGIN IMMEDIATE";
    case TxLock::kExclusive: return "BEGIN EXCLUSIVE";
    default: return "BEGIN";
  }
}

}  // namespace sql_detail

// ---- Conn ----

Conn::Conn() = default;
Conn::Conn(std::shared_ptr<LeaseState> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<ExecResult> Conn::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!lease_) return Fail(ErrConnDone());
  return ExecOn(lease_->conn(), ctx, query, args);
}

Result<Rows> Conn::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!lease_) return Fail(ErrConnDone());
  return QueryOn(lease_, ctx, query, args);
}

Result<Tx> Conn::BeginTx(const Context& ctx) {
  if (!lease_) return Fail(ErrConnDone());
  QUILLOMAR_TRY(ExecOn(lease_->conn(), ctx, BeginText(lease_->conn().txLock), {}));
  return Tx(lease_);
}

bool Conn::InTransaction() const { return lease_ && lease_->conn().InTransaction(); }

Status Conn::Close() {
  if (!lease_) return Fail(ErrConnDone());
  lease_.reset();
  return Ok();
}

Status Conn::SkipCheckpointOnClose() {
  if (!lease_) return Fail(ErrConnDone());
  sqlite3* db = lease_->conn().db;
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return Fail(SQLiteFailure(db, rc));
  return Ok();
}

Status Conn::Discard() {
  if (!lease_) return Fail(ErrConnDone());
  lease_->conn().discarded = true;
  lease_.reset();
  return Ok();
}

// ---- Tx ----

Tx::Tx() = default;
Tx::Tx(std::shared_ptr<LeaseState> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)) {}
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_) (void)Finish(false);
    lease_ = std::move(o.lease_);
  }
  return *this;
}
Tx::~Tx() {
  if (lease_) (void)Finish(false);
}

Result<ExecResult> Tx::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!lease_) return Fail(ErrTxDone());
  return ExecOn(lease_->conn(), ctx, query, args);
}

Status Tx::SetPageCacheSize(int64_t size) {
  if (!lease_) return Fail(ErrTxDone());
  // The text is built from a number only.
  auto r = ExecOn(lease_->conn(), Context::Background(), "PRAGMA cache_size = " + std::to_string(size), {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!lease_) return Fail(ErrTxDone());
  return QueryOn(lease_, ctx, query, args);
}

Status Tx::Commit() { return Finish(true); }
Status Tx::Rollback() { return Finish(false); }

Status Tx::Finish(bool commit) {
  if (!lease_) return Fail(ErrTxDone());
  auto lease = std::move(lease_);
  lease_.reset();
  DriverConn& c = lease->conn();
  const Context bg = Context::Background();
  if (!c.InTransaction()) {
    // SQLite ended the transaction itself (after some failures it rolls back on its own).
    if (commit) return Fail(Error("sql: the transaction was rolled back by SQLite"));
    return Ok();
  }
  if (commit) {
    auto r = ExecOn(c, bg, "COMMIT", {});
    if (!r) {
      if (c.InTransaction()) (void)ExecOn(c, bg, "ROLLBACK", {});
      return Fail(r.error());
    }
    return Ok();
  }
  auto r = ExecOn(c, bg, "ROLLBACK", {});
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- DB ----

DB::DB() = default;
DB::~DB() = default;
DB::DB(const DB&) = default;
DB& DB::operator=(const DB&) = default;
DB::DB(DB&&) noexcept = default;
DB& DB::operator=(DB&&) noexcept = default;

DB::DB(std::shared_ptr<Connector> connector, int maxIdle) : state_(std::make_shared<DBState>()) {
  state_->connector = std::move(connector);
  state_->maxIdle = maxIdle;
}

Result<ExecResult> DB::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!state_) return Fail(ErrDBClosed());
  auto lease = Acquire(state_, ctx);
  if (!lease) return Fail(lease.error());
  return ExecOn((*lease)->conn(), ctx, query, args);
}

Result<Rows> DB::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!state_) return Fail(ErrDBClosed());
  auto lease = Acquire(state_, ctx);
  if (!lease) return Fail(lease.error());
  return QueryOn(std::move(*lease), ctx, query, args);
}

Result<Tx> DB::BeginTx(const Context& ctx) {
  if (!state_) return Fail(ErrDBClosed());
  auto lease = Acquire(state_, ctx);
  if (!lease) return Fail(lease.error());
  QUILLOMAR_TRY(ExecOn((*lease)->conn(), ctx, BeginText((*lease)->conn().txLock), {}));
  return Tx(std::move(*lease));
}

Result<sqlitepool::Conn> DB::Conn(const Context& ctx) {
  if (!state_) return Fail(ErrDBClosed());
  auto lease = Acquire(state_, ctx);
  if (!lease) return Fail(lease.error());
  return sqlitepool::Conn(std::move(*lease));
}

Status DB::PingContext(const Context& ctx) {
  if (!state_) return Fail(ErrDBClosed());
  auto lease = Acquire(state_, ctx);
  if (!lease) return Fail(lease.error());
  return Ok();
}

void DB::SetMaxOpenConns(int n) {
  if (!state_) return;
  std::vector<DriverConn*> drop;
  {
    std::lock_guard lock(state_->mu);
    state_->maxOpen = std::max(n, 0);
    if (n > 0 && state_->maxIdle > n) state_->maxIdle = n;
    drop = state_->TrimLocked();
    state_->cv.notify_all();
  }
  for (DriverConn* c : drop) state_->connector->Release(c);
}

void DB::SetMaxIdleConns(int n) {
  if (!state_) return;
  std::vector<DriverConn*> drop;
  {
    std::lock_guard lock(state_->mu);
    state_->maxIdle = std::max(n, 0);
    if (state_->maxOpen > 0 && state_->maxIdle > state_->maxOpen) state_->maxIdle = state_->maxOpen;
    drop = state_->TrimLocked();
  }
  for (DriverConn* c : drop) state_->connector->Release(c);
}

int DB::OpenConnections() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->numOpen;
}

Status DB::Close() {
  if (!state_) return Ok();
  std::vector<DriverConn*> drop;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Ok();
    state_->closed = true;
    drop.swap(state_->idle);
    state_->numOpen -= static_cast<int>(drop.size());
    state_->cv.notify_all();
  }
  for (DriverConn* c : drop) state_->connector->Release(c);
  return Ok();
}

Result<DB> OpenDirect(const Context& ctx, std::string_view dsn) {
  auto options = ParseDSN(dsn);
  if (!options) return Fail(options.error());
  DB db(NewDirectConnector(std::move(*options)), 2);
  QUILLOMAR_TRY(db.PingContext(ctx));
  return db;
}

}  // namespace quillomar::sqlitepool
