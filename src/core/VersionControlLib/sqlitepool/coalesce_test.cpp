// The layer that gathers consecutive writes: what goes through it must be exactly what SQLite wrote, visible to every
// read and to a second connection after each commit, durable across a killed process, and the file must stay one
// that SQLite without the layer reads as its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/sqlitepool/driver.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "testing/tempdir.h"

namespace quillomar::sqlitepool {
namespace coalesce_test {

constexpr std::string_view kJournalOptions = "_journal_mode=WAL&_synchronous=FULL&_txlock=immediate";

std::string DSNOf(const std::string& path, bool gathered) {
  return "file:" + URIPath(path) + "?" + std::string(kJournalOptions) + (gathered ? "&_coalesce_writes=1" : "");
}

DB MustOpen(const std::string& dsn) {
  auto db = OpenDirect(Context::Background(), dsn);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  if (!db) return DB();
  db->SetMaxOpenConns(1);
  return std::move(*db);
}

// Row `i` of the table: a key spread over the index like an object id, and a value whose size varies.
std::string KeyOf(int64_t i) { return "k" + std::to_string(i * 7919 % 100003) + "-" + std::to_string(i); }
std::string ValueOf(int64_t i) {
  return std::string(static_cast<size_t>(20 + i % 300), static_cast<char>('a' + i % 26));
}

// Inserts rows [from, to) in one transaction.
void InsertRows(DB& db, int64_t from, int64_t to) {
  const Context ctx = Context::Background();
  auto tx = db.BeginTx(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  for (int64_t i = from; i < to; ++i) {
    auto r = tx->ExecContext(ctx, "INSERT INTO t(n, k, v) VALUES(?, ?, ?)", i, KeyOf(i), ValueOf(i));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto st = tx->Commit();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

// Every row [0, n) is there with its exact key and value, and SQLite finds the file sound.
void ExpectRows(DB& db, int64_t n, const std::string& label) {
  const Context ctx = Context::Background();
  std::string check;
  ASSERT_TRUE(db.QueryRowContext(ctx, "PRAGMA integrity_check").Scan(check)) << label;
  EXPECT_EQ(check, "ok") << label;
  int64_t count = 0, wrong = 0;
  auto rows = db.QueryContext(ctx, "SELECT n, k, v FROM t ORDER BY n");
  ASSERT_TRUE(rows.has_value()) << label;
  while (rows->Next()) {
    int64_t i = 0;
    std::string k, v;
    ASSERT_TRUE(rows->Scan(i, k, v).has_value()) << label;
    if (i != count || k != KeyOf(i) || v != ValueOf(i)) ++wrong;
    ++count;
  }
  ASSERT_TRUE(rows->Close().has_value()) << label;
  EXPECT_EQ(count, n) << label;
  EXPECT_EQ(wrong, 0) << label;
}

void CreateTable(DB& db, int checkpointPages) {
  const Context ctx = Context::Background();
  auto r = db.ExecContext(ctx, "CREATE TABLE t(n INTEGER PRIMARY KEY, k TEXT NOT NULL UNIQUE, v TEXT NOT NULL)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r = db.ExecContext(ctx, "PRAGMA wal_autocheckpoint=" + std::to_string(checkpointPages));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

TEST(CoalescingLayer, ParsesItsOption) {
  struct Case {
    std::string options;
    bool ok;
    bool gathered;
  };
  const Case cases[] = {
      {"", true, false},
      {"_coalesce_writes=1&_synchronous=FULL", true, true},
      {"_synchronous=EXTRA&_coalesce_writes=1", true, true},
      {"_coalesce_writes=0", true, false},
      {"_coalesce_writes=yes&_synchronous=FULL", false, false},
      {"_coalesce_writes=&_synchronous=FULL", false, false},
      // Without a sync at each commit, gathered log frames could stay unpublished after the commit.
      {"_coalesce_writes=1", false, false},
      {"_coalesce_writes=1&_synchronous=NORMAL", false, false},
      {"_coalesce_writes=1&_synchronous=OFF", false, false},
  };
  for (const Case& c : cases) {
    auto o = ParseDSN("file:/a/b.db" + (c.options.empty() ? std::string() : "?" + c.options));
    ASSERT_EQ(o.has_value(), c.ok) << c.options;
    if (!o) {
      if (c.options.find("_synchronous=FULL") == std::string::npos) {
        EXPECT_EQ(o.error().Message(), "sqlite connection option _coalesce_writes requires _synchronous=FULL");
      }
      continue;
    }
    EXPECT_EQ(o->coalesceWrites, c.gathered) << c.options;
    EXPECT_EQ(o->uri, "file:/a/b.db") << c.options;  // the option never reaches SQLite as a parameter
  }
}

// Small commits, commits larger than one gathering and frequent checkpoints (which read the log back and write the
// database): every row reads back through the layer, through SQLite's own layer after a reopen, and through a second
// connection that reads after each commit.
TEST(CoalescingLayer, WhatIsWrittenReadsBackEverywhere) {
  struct Case {
    std::string label;
    int checkpointPages;
    std::vector<int64_t> commits;  // rows per commit
  };
  const Case cases[] = {
      {"small commits, checkpoints at 16 pages", 16, {1, 3, 50, 1, 200, 7, 400, 2}},
      {"commits larger than one gathering", 16384, {30000, 5, 25000}},
      {"many commits over a long log", 4096, std::vector<int64_t>(120, 97)},
  };
  for (const Case& c : cases) {
    testing::TempDir dir{"quillomar-coalesce-test"};
    const std::string path = dir.Path("j.sqlite");
    int64_t n = 0;
    {
      DB db = MustOpen(DSNOf(path, true));
      CreateTable(db, c.checkpointPages);
      DB reader = MustOpen(DSNOf(path, false));
      for (int64_t rows : c.commits) {
        InsertRows(db, n, n + rows);
        n += rows;
        int64_t seen = 0;
        ASSERT_TRUE(reader.QueryRowContext(Context::Background(), "SELECT COUNT(*) FROM t").Scan(seen)) << c.label;
        EXPECT_EQ(seen, n) << c.label << ": a second connection after a commit";
      }
      ExpectRows(db, n, c.label + ": through the layer");
      ASSERT_TRUE(reader.Close().has_value());
      ASSERT_TRUE(db.Close().has_value());
    }
    DB plain = MustOpen(DSNOf(path, false));
    ExpectRows(plain, n, c.label + ": reopened without the layer");
    ASSERT_TRUE(plain.Close().has_value());
  }
}

// A process killed right after its commits (no close, nothing handed down by an orderly exit) leaves every committed
// row readable: a commit's bytes are in the files before the commit returns.
TEST(CoalescingLayer, CommitsSurviveAKilledProcess) {
  testing::TempDir dir{"quillomar-coalesce-test"};
  const std::string path = dir.Path("j.sqlite");
  constexpr int64_t kCommits = 40, kRows = 113;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = OpenDirect(Context::Background(), DSNOf(path, true));
    if (!db) ::_exit(2);
    db->SetMaxOpenConns(1);
    const Context ctx = Context::Background();
    if (!db->ExecContext(ctx, "CREATE TABLE t(n INTEGER PRIMARY KEY, k TEXT NOT NULL UNIQUE, v TEXT NOT NULL)")) {
      ::_exit(3);
    }
    for (int64_t c = 0; c < kCommits; ++c) {
      auto tx = db->BeginTx(ctx);
      if (!tx) ::_exit(4);
      for (int64_t i = c * kRows; i < (c + 1) * kRows; ++i) {
        if (!tx->ExecContext(ctx, "INSERT INTO t(n, k, v) VALUES(?, ?, ?)", i, KeyOf(i), ValueOf(i))) ::_exit(5);
      }
      if (!tx->Commit()) ::_exit(6);
    }
    // Rows of a transaction that never commits: written to the log (the cache is small) but never part of the file.
    if (!db->ExecContext(ctx, "PRAGMA cache_size=10")) ::_exit(7);
    auto tx = db->BeginTx(ctx);
    if (!tx) ::_exit(8);
    for (int64_t i = kCommits * kRows; i < kCommits * kRows + 5000; ++i) {
      if (!tx->ExecContext(ctx, "INSERT INTO t(n, k, v) VALUES(?, ?, ?)", i, KeyOf(i), ValueOf(i))) ::_exit(9);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(10);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exit " << WEXITSTATUS(status);
  DB plain = MustOpen(DSNOf(path, false));
  ExpectRows(plain, kCommits * kRows, "after the kill");
  ASSERT_TRUE(plain.Close().has_value());
}

}  // namespace coalesce_test
}  // namespace quillomar::sqlitepool
