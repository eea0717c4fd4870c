#include "core/VersionControlLib/sqlitepool/sql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "core/VersionControlLib/sqlitepool/driver.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::sqlitepool {
namespace sql_test {

std::string FileDSN(const std::string& path, std::string_view options = "") {
  std::string dsn = "file:" + URIPath(path);
  if (!options.empty()) dsn += "?" + std::string(options);
  return dsn;
}

DB MustOpenDirect(const std::string& dsn) {
  auto db = OpenDirect(Context::Background(), dsn);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : DB();
}

// ---- connection strings ----

TEST(ParseDSN, AcceptsTheDriverOptions) {
  struct Case {
    std::string dsn;
    std::string uri;
    int busy;
    int fk;
    std::string journal;
    std::string sync;
    TxLock lock;
  };
  const Case cases[] = {
      {"file:/a/b.db", "file:/a/b.db", 5000, -1, "", "", TxLock::kDeferred},
      {"file:/a/b.db?_busy_timeout=250&_foreign_keys=1&_journal_mode=WAL&_synchronous=FULL&_txlock=immediate",
       "file:/a/b.db", 250, 1, "wal", "FULL", TxLock::kImmediate},
      {"file:/a/b.db?_foreign_keys=on&_synchronous=2", "file:/a/b.db", 5000, 1, "", "FULL", TxLock::kDeferred},
      {"file:/a/b.db?_foreign_keys=off&_txlock=exclusive", "file:/a/b.db", 5000, 0, "", "", TxLock::kExclusive},
      {"file:/a/b.db?mode=ro&_busy_timeout=1000", "file:/a/b.db?mode=ro", 1000, -1, "", "", TxLock::kDeferred},
      {"file:/a/b.db?mode=ro&immutable=1", "file:/a/b.db?mode=ro&immutable=1", 5000, -1, "", "", TxLock::kDeferred},
      {"file:///a/%3Fb.db?_txlock=deferred", "file:///a/%3Fb.db", 5000, -1, "", "", TxLock::kDeferred},
      {"file::memory:", "file::memory:", 5000, -1, "", "", TxLock::kDeferred},
  };
  for (const Case& c : cases) {
    auto o = ParseDSN(c.dsn);
    ASSERT_TRUE(o.has_value()) << c.dsn << ": " << o.error().Message();
    EXPECT_EQ(o->uri, c.uri) << c.dsn;
    EXPECT_EQ(o->busyTimeoutMs, c.busy) << c.dsn;
    EXPECT_EQ(o->foreignKeys, c.fk) << c.dsn;
    EXPECT_EQ(o->journalMode, c.journal) << c.dsn;
    EXPECT_EQ(o->synchronous, c.sync) << c.dsn;
    EXPECT_EQ(o->txLock, c.lock) << c.dsn;
  }
}

TEST(ParseDSN, RefusesWhatItDoesNotDeclare) {
  const char* cases[] = {
      "/a/b.db",                              // not a URI
      "file:/a/b.db#frag",                    // a fragment
      "file:/a/b.db?cache=shared",            // a SQLite parameter the system does not use
      "file:/a/b.db?vfs=unix-none",
      "file:/a/b.db?mode=rwc",
      "file:/a/b.db?immutable=0",
      "file:/a/b.db?_busy_timeout=soon",
      "file:/a/b.db?_busy_timeout=-1",
      "file:/a/b.db?_journal_mode=wal;DROP TABLE t",  // never reaches a PRAGMA text
      "file:/a/b.db?_synchronous=FAST",
      "file:/a/b.db?_txlock=later",
      "file:/a/b.db?_foreign_keys=maybe",
      "file:/a/b.db?_txlock=immediate&_txlock=deferred",
      "file:/a/b.db?_busy_timeout=%zz",
  };
  for (const char* dsn : cases) EXPECT_FALSE(ParseDSN(dsn).has_value()) << dsn;
}

TEST(ParseDSN, PageSizeTakesWhatSQLiteTakes) {
  const std::pair<const char*, int> accepted[] = {
      {"file:/a/b.db", 0}, {"file:/a/b.db?_page_size=512", 512}, {"file:/a/b.db?_page_size=2048", 2048},
      {"file:/a/b.db?_page_size=65536", 65536}};
  for (const auto& [dsn, bytes] : accepted) {
    auto o = ParseDSN(dsn);
    ASSERT_TRUE(o.has_value()) << dsn;
    EXPECT_EQ(o->pageSize, bytes) << dsn;
    EXPECT_EQ(o->uri, "file:/a/b.db") << dsn;
  }
  for (const char* dsn : {"file:/a/b.db?_page_size=", "file:/a/b.db?_page_size=256", "file:/a/b.db?_page_size=3000",
                          "file:/a/b.db?_page_size=131072", "file:/a/b.db?_page_size=-2048",
                          "file:/a/b.db?_page_size=2048;PRAGMA x", "file:/a/b.db?_page_size=2k"}) {
    EXPECT_FALSE(ParseDSN(dsn).has_value()) << dsn;
  }
}

TEST(URIPath, EscapesWhatWouldChangeTheFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/b.db", "/home/a/b.db"},
      {"/tmp/a?mode=ro.db", "/tmp/a%3Fmode=ro.db"},
      {"/tmp/a#b.db", "/tmp/a%23b.db"},
      {"/tmp/100%25.db", "/tmp/100%2525.db"},
      {"//tmp/x.db", "/%2Ftmp/x.db"},
      {"rel/a b.db", "rel/a b.db"},
      {"C:\\a\\b.db", "C:\\a\\b.db"},  // a back slash is an ordinary name character on Linux
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(URIPath(in), want) << in;
}

TEST(URIPath, OpensTheFileNamedByThePath) {
  testing::TempDir dir{"quillomar-sql-test"};
  for (const char* name : {"a?mode=ro.db", "b#c.db", "d%41e.db", "f%3Fg.db"}) {
    const std::string path = dir.Path(name);
    {
      DB db = MustOpenDirect(FileDSN(path, "_journal_mode=WAL"));
      ASSERT_TRUE(db.ExecContext(Context::Background(), "CREATE TABLE marker(x)").has_value()) << name;
      std::string file;
      ASSERT_TRUE(db.QueryRowContext(Context::Background(), "SELECT file FROM pragma_database_list").Scan(file));
      EXPECT_EQ(file, path);
    }
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << name;
  }
  // Nothing else was created: no file at a truncated or decoded name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a?mode=ro.db", "b#c.db", "d%41e.db", "f%3Fg.db"}));
}

// ---- connection options ----

// The page size must be set before the journal mode: switching a new database to WAL writes its first page. A
// database that exists keeps the page size it was created with.
TEST(Driver, PageSizeAppliesToNewDatabasesOnly) {
  testing::TempDir dir{"quillomar-sql-test"};
  const auto ctx = Context::Background();
  const std::string path = dir.Path("p.db");
  {
    DB db = MustOpenDirect(FileDSN(path, "_page_size=2048&_journal_mode=WAL"));
    ASSERT_TRUE(db.ExecContext(ctx, "CREATE TABLE t(x)").has_value());
    int64_t bytes = 0;
    ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA page_size").Scan(bytes));
    EXPECT_EQ(bytes, 2048);
  }
  DB db = MustOpenDirect(FileDSN(path, "_page_size=8192&_journal_mode=WAL"));
  int64_t bytes = 0;
  ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA page_size").Scan(bytes));
  EXPECT_EQ(bytes, 2048);
}

TEST(Driver, AppliesTheOptionsToEachConnection) {
  testing::TempDir dir{"quillomar-sql-test"};
  DB db = MustOpenDirect(FileDSN(dir.Path("a.db"), "_foreign_keys=1&_journal_mode=WAL&_synchronous=FULL"));
  auto ctx = Context::Background();
  std::string journal;
  int64_t fk = 0, sync = 0;
  ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA journal_mode").Scan(journal));
  ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(fk));
  ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA synchronous").Scan(sync));
  EXPECT_EQ(journal, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(sync, 2);
}

TEST(Driver, FailsWhenTheJournalModeIsNotConfirmed) {
  auto db = OpenDirect(Context::Background(), "file::memory:?_journal_mode=WAL");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "sqlite journal mode is \"memory\", not \"wal\"");
}

TEST(Driver, ReadOnlyAndImmutable) {
  testing::TempDir dir{"quillomar-sql-test"};
  const std::string path = dir.Path("a.db");
  auto ctx = Context::Background();
  {
    DB rw = MustOpenDirect(FileDSN(path));
    ASSERT_TRUE(rw.ExecContext(ctx, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  }
  for (const char* opts : {"mode=ro", "mode=ro&immutable=1"}) {
    DB ro = MustOpenDirect(FileDSN(path, opts));
    int64_t x = 0;
    ASSERT_TRUE(ro.QueryRowContext(ctx, "SELECT x FROM t").Scan(x)) << opts;
    EXPECT_EQ(x, 1);
    auto w = ro.ExecContext(ctx, "INSERT INTO t VALUES(2)");
    ASSERT_FALSE(w.has_value()) << opts;
    EXPECT_EQ(w.error().Message(), "attempt to write a readonly database");
  }
  auto missing = OpenDirect(ctx, FileDSN(dir.Path("missing.db"), "mode=ro"));
  EXPECT_FALSE(missing.has_value());
}

TEST(Driver, ImmediateTransactionsTakeTheWriteLockAtBegin) {
  testing::TempDir dir{"quillomar-sql-test"};
  const std::string path = dir.Path("a.db");
  auto ctx = Context::Background();
  DB a = MustOpenDirect(FileDSN(path, "_journal_mode=WAL&_txlock=immediate&_busy_timeout=0"));
  DB b = MustOpenDirect(FileDSN(path, "_journal_mode=WAL&_txlock=immediate&_busy_timeout=0"));
  DB deferred = MustOpenDirect(FileDSN(path, "_journal_mode=WAL&_busy_timeout=0"));
  ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE t(x)"));
  auto tx = a.BeginTx(ctx);
  ASSERT_TRUE(tx.has_value());
  auto other = b.BeginTx(ctx);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(IsBusy(other.error())) << other.error().Message();
  auto reader = deferred.BeginTx(ctx);  // a deferred transaction takes no lock until it writes
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->Rollback());
  ASSERT_TRUE(tx->Commit());
  auto again = b.BeginTx(ctx);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

// ---- statements, arguments and scanning ----

class SQLTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = MustOpenDirect(FileDSN(dir_.Path("t.db"), "_journal_mode=WAL&_foreign_keys=1")); }
  testing::TempDir dir_{"quillomar-sql-test"};
  DB db_;
  Context ctx_ = Context::Background();
};

TEST_F(SQLTest, BindsEachKindAndReadsItBack) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE v(a, b, c, d, e, f, g)"));
  const Bytes blob{0, 1, 2, 255};
  std::optional<std::string> none;
  ASSERT_TRUE(db_.ExecContext(ctx_, "INSERT INTO v VALUES(?, ?, ?, ?, ?, ?, ?)", int64_t{-7}, 2.5, "text",
                              blob, nullptr, true, none));
  auto rows = db_.QueryContext(ctx_, "SELECT a, b, c, d, e, f, g, typeof(c), typeof(d), typeof(g) FROM v");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  int64_t a = 0;
  double b = 0;
  std::string c;
  Bytes d;
  std::optional<int64_t> e = 5;
  bool f = false;
  Value g = int64_t{1};
  std::string tc, td, tg;
  ASSERT_TRUE(rows->Scan(a, b, c, d, e, f, g, tc, td, tg));
  EXPECT_EQ(a, -7);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(c, "text");
  EXPECT_EQ(d, blob);
  EXPECT_FALSE(e.has_value());
  EXPECT_TRUE(f);
  EXPECT_EQ(g.index(), 0u);
  EXPECT_EQ(tc, "text");
  EXPECT_EQ(td, "blob");
  EXPECT_EQ(tg, "null");
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(rows->Columns().size(), 0u);  // finished rows hold no statement
}

TEST_F(SQLTest, EmptyTextAndBlobAreNotNull) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE v(a, b)"));
  ASSERT_TRUE(db_.ExecContext(ctx_, "INSERT INTO v VALUES(?, ?)", "", Bytes{}));
  std::string ta, tb;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, "SELECT typeof(a), typeof(b) FROM v").Scan(ta, tb));
  EXPECT_EQ(ta, "text");
  EXPECT_EQ(tb, "blob");
}

TEST_F(SQLTest, ScanConversions) {
  struct Case {
    std::string expr;
    std::string want;  // text of the converted value, or "error: <message>"
    int dest;          // 0 int64, 1 int, 2 bool, 3 double, 4 text, 5 blob
  };
  const Case cases[] = {
      {"42", "42", 0},
      {"'42'", "42", 0},
      {"3.0", "3", 0},
      {"3.5", "error: converting REAL 3.5 to an integer is unsupported", 0},
      {"'4x'", "error: converting TEXT \"4x\" to an integer: invalid syntax", 0},
      {"NULL", "error: converting NULL to an integer is unsupported", 0},
      {"9223372036854775807", "9223372036854775807", 0},
      {"4294967296", "error: converting INTEGER 4294967296 to an int: out of range", 1},
      {"-5", "-5", 1},
      {"1", "true", 2},
      {"0", "false", 2},
      {"'true'", "true", 2},
      {"2", "error: converting INTEGER 2 to a bool: out of range", 2},
      {"7", "7", 3},
      {"'0.25'", "0.25", 3},
      {"NULL", "error: converting NULL to a float is unsupported", 3},
      {"12", "12", 4},
      {"0.1", "0.1", 4},
      {"x'6869'", "hi", 4},
      {"NULL", "error: converting NULL to a text is unsupported", 4},
      {"'ab'", "ab", 5},
      {"NULL", "error: converting NULL to a blob is unsupported", 5},
  };
  for (const Case& c : cases) {
    auto row = db_.QueryRowContext(ctx_, "SELECT " + c.expr + " AS col");
    std::string got;
    Status st;
    switch (c.dest) {
      case 0: { int64_t v = 0; st = row.Scan(v); got = std::to_string(v); break; }
      case 1: { int v = 0; st = row.Scan(v); got = std::to_string(v); break; }
      case 2: { bool v = false; st = row.Scan(v); got = v ? "true" : "false"; break; }
      case 3: { double v = 0; st = row.Scan(v); std::ostringstream o; o << v; got = o.str(); break; }
      case 4: { std::string v; st = row.Scan(v); got = v; break; }
      default: { Bytes v; st = row.Scan(v); got = std::string(v.begin(), v.end()); break; }
    }
    if (!st) got = "error: " + std::string(st.error().Cause() ? st.error().Cause()->Message() : st.error().Message());
    EXPECT_EQ(got, c.want) << c.expr << " into " << c.dest;
    if (!st) {
      EXPECT_TRUE(st.error().Message().starts_with("sql: Scan error on column index 0, name \"col\": "))
          << st.error().Message();
    }
  }
}

TEST_F(SQLTest, NoRowsAndColumnCount) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE t(x)"));
  int64_t x = 0;
  auto st = db_.QueryRowContext(ctx_, "SELECT x FROM t").Scan(x);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoRows()));
  EXPECT_EQ(st.error().Message(), "sql: no rows in result set");
  ASSERT_TRUE(db_.ExecContext(ctx_, "INSERT INTO t VALUES(1)"));
  int64_t y = 0;
  st = db_.QueryRowContext(ctx_, "SELECT x, x FROM t").Scan(y);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
  auto bad = db_.QueryRowContext(ctx_, "SELECT nope FROM t").Scan(y);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such column: nope");
}

TEST_F(SQLTest, ExecRunsEveryStatementAndTakesArgumentsInTurn) {
  auto r = db_.ExecContext(ctx_,
                           "CREATE TABLE t(id INTEGER PRIMARY KEY, x); -- a comment\n"
                           "INSERT INTO t(x) VALUES(?); INSERT INTO t(x) VALUES(?), (?);",
                           "a", "b", "c");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->RowsAffected, 2);
  EXPECT_EQ(r->LastInsertId, 3);
  auto upd = db_.ExecContext(ctx_, "UPDATE t SET x = ? WHERE id > ?", "z", 1);
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->RowsAffected, 2);

  auto few = db_.ExecContext(ctx_, "INSERT INTO t(x) VALUES(?)");
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().Message(), "sql: expected 1 arguments, got 0");
  auto many = db_.ExecContext(ctx_, "SELECT 1", 1, 2);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Message(), "sql: expected 0 arguments, got 2");
  auto big = db_.ExecContext(ctx_, "SELECT ?", uint64_t{1} << 63);
  EXPECT_FALSE(big.has_value());
}

TEST_F(SQLTest, ArgumentsAreNeverSQL) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE t(x)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_.ExecContext(ctx_, "INSERT INTO t VALUES(?)", hostile));
  std::string got;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, "SELECT x FROM t").Scan(got));
  EXPECT_EQ(got, hostile);
}

TEST_F(SQLTest, QueryHoldsOneStatement) {
  auto two = db_.QueryContext(ctx_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "sql: a query must hold one statement");
  auto trailing = db_.QueryContext(ctx_, "SELECT 1; -- done\n");
  EXPECT_TRUE(trailing.has_value());
}

TEST_F(SQLTest, Transactions) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE t(x)"));
  {
    auto tx = db_.BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(Is(tx->Commit().error(), ErrTxDone()));
    EXPECT_TRUE(Is(tx->ExecContext(ctx_, "SELECT 1").error(), ErrTxDone()));
  }
  {
    auto tx = db_.BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db_.BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO t VALUES(3)"));
    // dropped without Commit: rolled back
  }
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(db_.OpenConnections(), 1);  // every connection came back to the handle
}

TEST_F(SQLTest, RowsHoldTheirConnectionUntilDone) {
  ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2), (3)"));
  db_.SetMaxOpenConns(1);
  auto rows = db_.QueryContext(ctx_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  // The only connection is in use: a second statement waits, bounded by its context.
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto blocked = db_.ExecContext(short_ctx, "SELECT 1");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(blocked.error()));
  int64_t sum = 0;
  do {
    int64_t x = 0;
    ASSERT_TRUE(rows->Scan(x));
    sum += x;
  } while (rows->Next());
  EXPECT_EQ(sum, 6);
  // Reading to the end gave the connection back.
  EXPECT_TRUE(db_.ExecContext(ctx_, "SELECT 1").has_value());
}

TEST_F(SQLTest, ConnRunsStatementsOnOneConnection) {
  auto conn = db_.Conn(ctx_);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ExecContext(ctx_, "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES(9)"));
  int64_t x = 0;
  ASSERT_TRUE(conn->QueryRowContext(ctx_, "SELECT x FROM scratch").Scan(x));
  EXPECT_EQ(x, 9);
  auto tx = conn->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(conn->InTransaction());
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(conn->InTransaction());
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(Is(conn->ExecContext(ctx_, "SELECT 1").error(), ErrConnDone()));
}

TEST_F(SQLTest, DiscardedConnectionIsNeverReused) {
  // A temporary table lives as long as its connection: it tells whether the next user got the same one.
  auto conn = db_.Conn(ctx_);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ExecContext(ctx_, "CREATE TEMP TABLE marker(x)"));
  ASSERT_TRUE(conn->Close());
  auto same = db_.Conn(ctx_);
  ASSERT_TRUE(same.has_value());
  ASSERT_TRUE(same->ExecContext(ctx_, "SELECT x FROM marker"));
  ASSERT_TRUE(same->Discard());
  EXPECT_TRUE(Is(same->Discard().error(), ErrConnDone()));
  EXPECT_EQ(db_.OpenConnections(), 0);
  auto fresh = db_.Conn(ctx_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->ExecContext(ctx_, "SELECT x FROM marker"));
}

TEST_F(SQLTest, ClosedHandleRefusesWork) {
  ASSERT_TRUE(db_.Close());
  auto r = db_.ExecContext(ctx_, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDBClosed()));
}

TEST_F(SQLTest, CancellingTheContextStopsARunningStatement) {
  auto ctxAndCancel = WithCancel(ctx_);
  // Named references, not a structured binding: lambdas below capture them.
  auto& ctx = ctxAndCancel.first;
  auto& cancel = ctxAndCancel.second;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r = db_.QueryRowContext(ctx,
                               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
                               "SELECT count(*) FROM c");
  int64_t n = 0;
  auto st = r.Scan(n);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().Message();
  // The connection is usable again afterwards.
  EXPECT_TRUE(db_.ExecContext(ctx_, "SELECT 1").has_value());
}

TEST_F(SQLTest, CancellingTheContextStopsABusyWait) {
  const std::string dsn = FileDSN(dir_.Path("busy.db"), "_journal_mode=WAL&_txlock=immediate&_busy_timeout=600000");
  DB a = MustOpenDirect(dsn);
  DB b = MustOpenDirect(dsn);
  auto tx = a.BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto ctxAndCancel = WithCancel(ctx_);
  // Named references, not a structured binding: lambdas below capture them.
  auto& ctx = ctxAndCancel.first;
  auto& cancel = ctxAndCancel.second;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto waiting = b.BeginTx(ctx);
  canceller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(IsCancelled(waiting.error())) << waiting.error().Message();
}


// ---- the statement cache of a connection ----

// A connector that lets a test look at the one connection its handle uses.
class WatchedConnector : public Connector {
 public:
  explicit WatchedConnector(const std::string& dsn) : inner_(NewDirectConnector(*ParseDSN(dsn))) {}
  Result<DriverConn*> Connect(const Context& ctx) override {
    auto c = inner_->Connect(ctx);
    if (c) last = *c;
    return c;
  }
  void Release(DriverConn* c) override {
    if (c == last) last = nullptr;
    inner_->Release(c);
  }
  DriverConn* last = nullptr;

 private:
  std::shared_ptr<Connector> inner_;
};

class StmtCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watched_ = std::make_shared<WatchedConnector>(FileDSN(dir_.Path("c.db"), "_journal_mode=WAL"));
    db_ = DB(watched_, 1);
    db_.SetMaxOpenConns(1);
    ASSERT_TRUE(db_.ExecContext(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, x UNIQUE)"));
    ASSERT_TRUE(db_.ExecContext(ctx_, "INSERT INTO t(x) VALUES('a'), ('b'), ('c')"));
  }
  DriverConn& watchedConn() { return *watched_->last; }
  const CachedStmt* Entry(const std::string& sql) {
    auto it = watchedConn().stmtCache.find(sql);
    return it == watchedConn().stmtCache.end() ? nullptr : &it->second;
  }

  testing::TempDir dir_{"quillomar-stmtcache-test"};
  std::shared_ptr<WatchedConnector> watched_;
  DB db_;
  Context ctx_ = Context::Background();
};

TEST_F(StmtCacheTest, ReusesTheStatementOfACompletedCall) {
  const std::string query = "SELECT x FROM t WHERE id = ?";
  const std::string insert = "INSERT INTO t(x) VALUES(?)";
  std::string x;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, query, 1).Scan(x));
  EXPECT_EQ(x, "a");
  const CachedStmt* q = Entry(query);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->inUse);
  sqlite3_stmt* first = q->stmt;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, query, 2).Scan(x));
  EXPECT_EQ(x, "b");
  EXPECT_EQ(Entry(query)->stmt, first);
  // Read to the end through Rows, and the statement goes back too.
  auto rows = db_.QueryContext(ctx_, query, 3);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(Entry(query)->inUse);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(x));
  EXPECT_EQ(x, "c");
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(Entry(query)->inUse);

  auto one = db_.ExecContext(ctx_, insert, "d");
  auto two = db_.ExecContext(ctx_, insert, "e");
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->LastInsertId + 1, two->LastInsertId);
  EXPECT_EQ(two->RowsAffected, 1);
  ASSERT_NE(Entry(insert), nullptr);
  // A text of several statements is prepared afresh each time and not kept.
  const std::string several = "INSERT INTO t(x) VALUES(?); INSERT INTO t(x) VALUES(?)";
  ASSERT_TRUE(db_.ExecContext(ctx_, several, "f", "g"));
  EXPECT_EQ(Entry(several), nullptr);
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 7);
}

TEST_F(StmtCacheTest, TwoOpenRowsOfOneTextGetTwoStatements) {
  const std::string query = "SELECT x FROM t WHERE id >= ? ORDER BY id";
  auto conn = db_.Conn(ctx_);
  ASSERT_TRUE(conn.has_value());
  auto a = conn->QueryContext(ctx_, query, 1);
  ASSERT_TRUE(a.has_value());
  auto b = conn->QueryContext(ctx_, query, 2);
  ASSERT_TRUE(b.has_value());
  // The same text run by Exec meanwhile also prepares its own.
  ASSERT_TRUE(conn->ExecContext(ctx_, query, 3));
  std::string gotA, gotB;
  for (int i = 0; i < 2; ++i) {
    std::string x;
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(a->Scan(x));
    gotA += x;
    ASSERT_TRUE(b->Next());
    ASSERT_TRUE(b->Scan(x));
    gotB += x;
  }
  EXPECT_EQ(gotA, "ab");
  EXPECT_EQ(gotB, "bc");
  EXPECT_TRUE(Entry(query)->inUse);
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(Entry(query)->inUse);  // b had a statement of its own
  ASSERT_TRUE(a->Close());
  EXPECT_FALSE(Entry(query)->inUse);
  EXPECT_EQ(watchedConn().stmtCache.count(query), 1u);
  std::string x;
  ASSERT_TRUE(conn->QueryRowContext(ctx_, query, 3).Scan(x));
  EXPECT_EQ(x, "c");
}

Status Done(const Result<ExecResult>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(StmtCacheTest, AFailedCallLeavesTheStatementUsable) {
  struct Case {
    std::string name;
    std::string sql;
    std::function<Status()> fail;  // runs `sql` so that it fails
    std::string message;
    std::function<Status()> succeed;  // runs `sql` again
  };
  const std::string insert = "INSERT INTO t(x) VALUES(?)";
  const std::string json = "SELECT json(?)";
  int fresh = 0;  // a new value for each successful insert
  auto next = [&] { return "v" + std::to_string(fresh++); };
  const std::vector<Case> cases = {
      {"constraint", insert, [&] { return Done(db_.ExecContext(ctx_, insert, "a")); },
       "UNIQUE constraint failed: t.x", [&] { return Done(db_.ExecContext(ctx_, insert, next())); }},
      {"too few arguments", insert, [&] { return Done(db_.ExecContext(ctx_, insert)); },
       "sql: expected 1 arguments, got 0", [&] { return Done(db_.ExecContext(ctx_, insert, next())); }},
      {"failure while stepping", json,
       [&] {
         std::string out;
         return db_.QueryRowContext(ctx_, json, "{").Scan(out);
       },
       "malformed JSON",
       [&]() -> Status {
         std::string out;
         QUILLOMAR_TRY(db_.QueryRowContext(ctx_, json, "{ }").Scan(out));
         if (out != "{}") return Fail(Errorf("got %q", out));
         return Ok();
       }},
      {"scan failure", json,
       [&] {
         int64_t out = 0;
         return db_.QueryRowContext(ctx_, json, "\"x\"").Scan(out);
       },
       "sql: Scan error on column index 0, name \"json(?)\": converting TEXT \"\\\"x\\\"\" to an integer: invalid syntax",
       [&]() -> Status {
         int64_t out = 0;
         return db_.QueryRowContext(ctx_, json, "7").Scan(out);
       }},
  };
  for (const Case& c : cases) {
    // Once the statement is kept, once it comes from the cache.
    for (int round = 0; round < 2; ++round) {
      auto st = c.fail();
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
      const CachedStmt* e = Entry(c.sql);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_FALSE(e->inUse) << c.name;
      auto ok = c.succeed();
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().Message();
    }
  }
  auto constraint = db_.ExecContext(ctx_, insert, "a");
  ASSERT_FALSE(constraint.has_value());
  EXPECT_TRUE(IsConstraint(constraint.error()));
  // A text SQLite refuses is not kept.
  auto bad = db_.QueryContext(ctx_, "SELECT nope FROM t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no such column: nope");
  EXPECT_EQ(Entry("SELECT nope FROM t"), nullptr);
}

TEST_F(StmtCacheTest, ACancelledCallLeavesTheStatementUsable) {
  const std::string count =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) SELECT count(*) FROM c";
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRowContext(ctx_, count, 10).Scan(n));
  EXPECT_EQ(n, 10);
  sqlite3_stmt* kept = Entry(count)->stmt;
  for (int round = 0; round < 2; ++round) {
    auto ctxAndCancel = WithCancel(ctx_);
    // Named references, not a structured binding: lambdas below capture them.
    auto& ctx = ctxAndCancel.first;
    auto& cancel = ctxAndCancel.second;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto st = db_.QueryRowContext(ctx, count, INT64_MAX).Scan(n);
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCancelled(st.error())) << st.error().Message();
    EXPECT_FALSE(Entry(count)->inUse);
    // Exec of the same text stops the same way.
    auto ctx2AndCancel2 = WithCancel(ctx_);
    // Named references, not a structured binding: lambdas below capture them.
    auto& ctx2 = ctx2AndCancel2.first;
    auto& cancel2 = ctx2AndCancel2.second;
    std::thread canceller2([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel2();
    });
    auto r = db_.ExecContext(ctx2, count, INT64_MAX);
    canceller2.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsCancelled(r.error())) << r.error().Message();
    ASSERT_TRUE(db_.QueryRowContext(ctx_, count, 5).Scan(n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(Entry(count)->stmt, kept);
  }
  // An already cancelled context fails before the statement is taken.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  auto st = db_.QueryRowContext(done, count, 5).Scan(n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error()));
  EXPECT_FALSE(Entry(count)->inUse);
}

TEST_F(StmtCacheTest, KeepsAtMostTheLimitDroppingTheLeastRecentlyUsed) {
  const size_t limit = DriverConn::kStmtCacheSize;
  auto text = [](size_t i) { return "SELECT " + std::to_string(i); };
  auto conn = db_.Conn(ctx_);
  ASSERT_TRUE(conn.has_value());
  // Fill the cache (the fixture's statements are the oldest and go first).
  auto held = conn->QueryContext(ctx_, text(0));
  ASSERT_TRUE(held.has_value());
  for (size_t i = 1; i < limit; ++i) ASSERT_TRUE(conn->ExecContext(ctx_, text(i)));
  EXPECT_EQ(watchedConn().stmtCache.size(), limit);
  ASSERT_TRUE(conn->ExecContext(ctx_, text(1)));  // now more recent than text(2)
  ASSERT_TRUE(conn->ExecContext(ctx_, text(limit)));
  EXPECT_EQ(watchedConn().stmtCache.size(), limit);
  EXPECT_NE(Entry(text(0)), nullptr);  // in use by `held`: never dropped, although the oldest
  EXPECT_NE(Entry(text(1)), nullptr);
  EXPECT_EQ(Entry(text(2)), nullptr);
  EXPECT_NE(Entry(text(limit)), nullptr);
  int64_t v = -1;
  ASSERT_TRUE(held->Next());
  ASSERT_TRUE(held->Scan(v));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(held->Close());
  ASSERT_TRUE(conn->QueryRowContext(ctx_, text(2)).Scan(v));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(watchedConn().stmtCache.size(), limit);
}

}  // namespace sql_test
}  // namespace quillomar::sqlitepool
