#include "core/VersionControlLib/sqlitepool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::sqlitepool {
namespace pool_test {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { diag_ = RegisterDiagnostics(dir_.path()); }
  // Closes the pool's connections to the files before the directory goes.
  void TearDown() override { CloseUnder(dir_.path()); }

  static std::string DSN(const std::string& path) {
    return "file:" + URIPath(path) + "?_journal_mode=WAL&_foreign_keys=1&_synchronous=FULL&_busy_timeout=5000";
  }
  Database Db(std::string_view name) {
    const std::string p = dir_.Path(name);
    return Database{DSN(p), p, [this](const Context& ctx, DB& db) -> Status {
                      prepares_.fetch_add(1);
                      return db.ExecContext(ctx, "CREATE TABLE IF NOT EXISTS marker(x)").has_value()
                                 ? Ok()
                                 : Fail(Error("prepare failed"));
                    }};
  }
  DB MustOpen(const Database& d) {
    auto db = Open(ctx_, d);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? *db : DB();
  }
  DB MustOpenDirectForTest(const std::string& path) {
    auto db = OpenDirect(ctx_, DSN(path));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? *db : DB();
  }
  static void RemoveDatabaseFiles(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }

  testing::TempDir dir_{"quillomar-pool-test"};
  std::unique_ptr<DiagnosticsRegistration> diag_;
  std::atomic<int> prepares_{0};
  Context ctx_ = Context::Background();
};

TEST_F(PoolTest, HandlesOnOneConnectionStringShareConnections) {
  const Database d = Db("a.db");
  DB one = MustOpen(d);
  DB two = MustOpen(d);
  EXPECT_EQ(prepares_.load(), 1);
  {
    auto c = one.Conn(ctx_);
    ASSERT_TRUE(c.has_value());
  }
  {
    auto c = two.Conn(ctx_);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->ExecContext(ctx_, "INSERT INTO marker VALUES(1)"));
  }
  EXPECT_EQ(diag_->Read().Opens, 1);  // the file was opened once
  EXPECT_EQ(diag_->Read().Connections, 4);
  EXPECT_GE(diag_->Read().Statements, 1);
  const PoolCounts counts = CountsFor(d.DSN);
  EXPECT_EQ(counts.idle, 1);
  EXPECT_EQ(counts.open, 1);
}

TEST_F(PoolTest, AReplacedFileRetiresTheEntryAndRunsPrepareAgain) {
  const Database d = Db("a.db");
  DB db = MustOpen(d);
  ASSERT_TRUE(db.ExecContext(ctx_, "INSERT INTO marker VALUES('old')"));
  EXPECT_EQ(prepares_.load(), 1);
  EXPECT_EQ(CountsFor(d.DSN).idle, 1);

  RemoveDatabaseFiles(d.Path);
  {
    DB other = MustOpenDirectForTest(d.Path);
    ASSERT_TRUE(other.ExecContext(ctx_, "CREATE TABLE fresh(x)"));
  }

  int64_t n = -1;
  ASSERT_TRUE(db.QueryRowContext(ctx_, "SELECT count(*) FROM marker").Scan(n));
  EXPECT_EQ(n, 0);  // the new file, readied by Prepare again
  EXPECT_EQ(prepares_.load(), 2);
  int64_t fresh = 0;
  ASSERT_TRUE(db.QueryRowContext(ctx_, "SELECT count(*) FROM sqlite_master WHERE name = 'fresh'").Scan(fresh));
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(diag_->Read().Opens, 2);
}

TEST_F(PoolTest, AConnectionOfAReplacedFileIsClosedWhenItComesBack) {
  const Database d = Db("a.db");
  DB db = MustOpen(d);
  auto held = db.Conn(ctx_);
  ASSERT_TRUE(held.has_value());
  RemoveDatabaseFiles(d.Path);
  {
    auto c = db.Conn(ctx_);  // retires the old generation, opens the new file
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_EQ(CountsFor(d.DSN).idle, 1);
  // The old connection still works for its holder.
  EXPECT_TRUE(held->ExecContext(ctx_, "SELECT count(*) FROM marker").has_value());
  auto fence = Fence(dir_.path());
  ASSERT_FALSE(fence.has_value());
  EXPECT_TRUE(Is(fence.error(), ErrInUse()));
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(CountsFor(d.DSN).idle, 1);  // closed, not pooled
  auto later = Fence(dir_.path());
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  (*later)();
}

TEST_F(PoolTest, AConnectionWithAnOpenTransactionIsNotPooled) {
  const Database d = Db("a.db");
  DB db = MustOpen(d);
  EXPECT_EQ(CountsFor(d.DSN).idle, 1);
  auto c = db.Conn(ctx_);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->ExecContext(ctx_, "BEGIN; INSERT INTO marker VALUES(1)"));
  ASSERT_TRUE(c->Close());
  const PoolCounts counts = CountsFor(d.DSN);
  EXPECT_EQ(counts.idle, 0);
  EXPECT_EQ(counts.open, -1);  // the last connection went: the entry is gone
  int64_t n = -1;
  ASSERT_TRUE(db.QueryRowContext(ctx_, "SELECT count(*) FROM marker").Scan(n));
  EXPECT_EQ(n, 0);  // the open transaction was never committed
}

TEST_F(PoolTest, IdleLimitsPerEntryAndForThePool) {
  const Database d = Db("a.db");
  DB db = MustOpen(d);
  {
    std::vector<Conn> conns;
    for (int i = 0; i < 17; ++i) {
      auto c = db.Conn(ctx_);
      ASSERT_TRUE(c.has_value());
      conns.push_back(std::move(*c));
    }
    EXPECT_EQ(CountsFor(d.DSN).open, 17);
  }
  PoolCounts counts = CountsFor(d.DSN);
  EXPECT_EQ(counts.idle, 16);  // the 17th was closed on return
  EXPECT_EQ(counts.open, 16);
  EXPECT_EQ(counts.idleTotal, 16);

  // Three more entries of 16 fill the pool to 64; one more idle connection evicts the oldest of the pool.
  std::vector<Database> others;
  for (const char* name : {"b.db", "c.db", "d.db", "e.db"}) others.push_back(Db(name));
  for (size_t k = 0; k < 3; ++k) {
    DB h = MustOpen(others[k]);
    std::vector<Conn> conns;
    for (int i = 0; i < 16; ++i) {
      auto c = h.Conn(ctx_);
      ASSERT_TRUE(c.has_value());
      conns.push_back(std::move(*c));
    }
  }
  EXPECT_EQ(CountsFor(d.DSN).idleTotal, 64);
  DB last = MustOpen(others[3]);
  counts = CountsFor(others[3].DSN);
  EXPECT_EQ(counts.idleTotal, 64);
  EXPECT_EQ(counts.idle, 1);
  counts = CountsFor(d.DSN);
  EXPECT_EQ(counts.idle, 15);
  EXPECT_EQ(counts.open, 15);
}

TEST_F(PoolTest, FenceWaitsForConnectionsInUseThenRefusesRequests) {
  const Database d = Db("doveza/local/a.db");
  std::filesystem::create_directories(dir_.Path("doveza/local"));
  DB db = MustOpen(d);
  const std::string local = dir_.Path("doveza/local");
  {
    auto c = db.Conn(ctx_);
    ASSERT_TRUE(c.has_value());
    auto busy = Fence(local);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().Message(), "this Doveza's local data is in use; try again when the current work finishes");
  }
  auto fence = Fence(local + "/");
  ASSERT_TRUE(fence.has_value()) << fence.error().Message();
  EXPECT_EQ(CountsFor(d.DSN).open, -1);  // retired and removed

  auto refused = db.ExecContext(ctx_, "SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "this Doveza's local data is being replaced; try again");
  auto reopened = Open(ctx_, d);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_TRUE(Is(reopened.error(), ErrBeingReplaced()));

  // Fences may not nest or overlap.
  for (const std::string& p : {local, local + "/a.db", dir_.Path("doveza"), dir_.path()}) {
    auto f = Fence(p);
    ASSERT_FALSE(f.has_value()) << p;
    EXPECT_TRUE(Is(f.error(), ErrBeingReplaced())) << p;
  }
  // A sibling is not fenced.
  std::filesystem::create_directories(dir_.Path("doveza/localother"));
  DB sibling = MustOpen(Db("doveza/localother/b.db"));
  EXPECT_TRUE(sibling.ExecContext(ctx_, "SELECT 1").has_value());

  (*fence)();
  (*fence)();  // runs once
  EXPECT_TRUE(db.ExecContext(ctx_, "SELECT 1").has_value());
  EXPECT_EQ(prepares_.load(), 3);  // the entry came back without identity: Prepare ran again
}

TEST_F(PoolTest, CloseUnderRetiresButLetsHoldersFinish) {
  const Database d = Db("a.db");
  DB db = MustOpen(d);
  auto held = db.Conn(ctx_);
  ASSERT_TRUE(held.has_value());
  CloseUnder(dir_.path());
  EXPECT_EQ(CountsFor(d.DSN).open, -1);
  EXPECT_TRUE(held->ExecContext(ctx_, "INSERT INTO marker VALUES(1)").has_value());
  auto fence = Fence(dir_.path());
  ASSERT_FALSE(fence.has_value());
  EXPECT_TRUE(Is(fence.error(), ErrInUse()));
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(CountsFor(d.DSN).idleTotal, 0);  // closed when it came back
  auto ok = Fence(dir_.path());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  (*ok)();
}

TEST_F(PoolTest, PrepareFailureSurfacesFromOpenAndRestoresCounts) {
  const std::string p = dir_.Path("a.db");
  Database d{DSN(p), p, [](const Context&, DB&) -> Status { return Fail(Error("not ready")); }};
  auto db = Open(ctx_, d);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "not ready");
  EXPECT_EQ(CountsFor(d.DSN).open, -1);
}

TEST_F(PoolTest, OpenRefusesABadConnectionString) {
  Database d{"file:" + URIPath(dir_.Path("a.db")) + "?cache=shared", dir_.Path("a.db"), nullptr};
  auto db = Open(ctx_, d);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "sqlite connection option \"cache\" is not supported");
}

TEST(PoolPaths, URIPathKeepsTheFile) {
  // Checked through the pool: the file the pool's connection has open is the file of the path.
  testing::TempDir dir{"quillomar-pool-uri"};
  const std::string path = dir.Path("odd?name#with%25.db");
  {
    auto db = Open(Context::Background(), Database{"file:" + URIPath(path) + "?_journal_mode=WAL", path, nullptr});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    std::string file;
    ASSERT_TRUE(db->QueryRowContext(Context::Background(), "SELECT file FROM pragma_database_list").Scan(file));
    EXPECT_EQ(file, path);
  }
  CloseUnder(dir.path());
}

}  // namespace pool_test
}  // namespace quillomar::sqlitepool
