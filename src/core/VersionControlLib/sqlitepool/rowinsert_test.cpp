#include "core/VersionControlLib/sqlitepool/rowinsert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::sqlitepool {
namespace rowinsert_test {

// Passes statements on to a transaction and notes how many rows each one carried.
class countingQuerier : public Querier {
 public:
  countingQuerier(Tx& tx, size_t columns) : tx_(tx), columns_(columns) {}

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    rows.push_back(args.size() / columns_);
    return tx_.ExecArgs(ctx, query, args);
  }
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    return tx_.QueryArgs(ctx, query, args);
  }

  std::vector<size_t> rows;

 private:
  Tx& tx_;
  size_t columns_;
};

// Around every statement size and sums of them: each row goes in exactly once, in the order given, with the values
// bound for it (texts kept only for the running statement), and the statements use only the fixed sizes, at most
// three of each smaller one.
TEST(RowsInsert, WritesEveryRowOnceInOrderWithFixedStatementSizes) {
  testing::TempDir dir;
  auto db = OpenDirect(Context::Background(), "file:" + URIPath(dir.Path("rows.db")));
  ASSERT_TRUE(db) << db.error().Message();
  const Context& ctx = Context::Background();
  rowsInsert insert("t(name, n)", "(?, ?)");
  for (size_t count : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 255, 256, 257, 340, 341, 342, 512, 853, 1000}) {
    ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS t; CREATE TABLE t(seq INTEGER PRIMARY KEY, name TEXT, "
                                     "n INTEGER)"));
    auto tx = db->BeginTx(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    countingQuerier q(*tx, 2);
    std::vector<std::string> names;  // the running statement's texts
    names.reserve(kRowsPerInsert.front());
    Status st = insert.Run(ctx, q, count, [&](size_t i, std::vector<Arg>& args) {
      if (args.empty()) names.clear();
      names.push_back("row-" + std::to_string(i));
      args.insert(args.end(), {Arg(names.back()), Arg(static_cast<int64_t>(i))});
    });
    ASSERT_TRUE(st) << count << ": " << st.error().Message();
    ASSERT_TRUE(tx->Commit());

    auto rows = db->QueryContext(ctx, "SELECT name, n FROM t ORDER BY seq");
    ASSERT_TRUE(rows) << count;
    size_t next = 0;
    while (rows->Next()) {
      std::string name;
      int64_t n = 0;
      ASSERT_TRUE(rows->Scan(name, n));
      EXPECT_EQ(name, "row-" + std::to_string(next)) << count;
      EXPECT_EQ(n, static_cast<int64_t>(next)) << count;
      ++next;
    }
    ASSERT_TRUE(rows->Close());
    EXPECT_EQ(next, count);

    size_t total = 0;
    std::map<size_t, int> perSize;
    for (size_t n : q.rows) {
      EXPECT_NE(std::find(kRowsPerInsert.begin(), kRowsPerInsert.end(), n), kRowsPerInsert.end()) << count;
      total += n;
      ++perSize[n];
    }
    EXPECT_EQ(total, count);
    for (const auto& [size, statements] : perSize) {
      if (size != kRowsPerInsert.front()) {
        EXPECT_LE(statements, 3) << count << " rows, size " << size;
      }
    }
  }
}

// A row whose values cannot be given stops the write before its statement runs, with that error; the statements
// before it ran (the caller's transaction decides what stays).
TEST(RowsInsert, StopsAtTheFirstRowThatFails) {
  testing::TempDir dir;
  auto db = OpenDirect(Context::Background(), "file:" + URIPath(dir.Path("rows.db")));
  ASSERT_TRUE(db) << db.error().Message();
  const Context& ctx = Context::Background();
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE t(n INTEGER)"));
  auto tx = db->BeginTx(ctx);
  ASSERT_TRUE(tx);
  rowsInsert insert("t(n)", "(?)");
  size_t bound = 0;
  Status st = insert.Run(ctx, *tx, 300, [&](size_t i, std::vector<Arg>& args) -> Status {
    if (i == 270) return Failf("row %d has no value", static_cast<int>(i));
    ++bound;
    args.emplace_back(static_cast<int64_t>(i));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "row 270 has no value");
  EXPECT_EQ(bound, 270u);
  int64_t written = 0;
  ASSERT_TRUE(tx->QueryRowContext(ctx, "SELECT COUNT(*) FROM t").Scan(written));
  EXPECT_EQ(written, 256);
}

}  // namespace rowinsert_test
}  // namespace quillomar::sqlitepool
