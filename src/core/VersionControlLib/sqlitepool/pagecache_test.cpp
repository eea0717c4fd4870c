#include "core/VersionControlLib/sqlitepool/pagecache.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::sqlitepool {
namespace pagecache_test {

int64_t CacheSize(Querier& q) {
  int64_t size = 0;
  EXPECT_TRUE(q.QueryRowContext(Context::Background(), "PRAGMA cache_size").Scan(size));
  return size;
}

// The cache grows with the rows only where it is smaller, and the connection's own size comes back whether the
// transaction commits after Restore or fails without it.
TEST(WiderPageCache, WidensForLargeWritesAndRestoresTheUsualSize) {
  testing::TempDir dir;
  const Context& ctx = Context::Background();
  auto db = OpenDirect(ctx, "file:" + URIPath(dir.Path("cache.db")));
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE t(n INTEGER)"));
  struct Case {
    int64_t usual;  // the connection's setting
    size_t rows;
    int64_t during;
    bool commit;
  };
  const Case cases[] = {
      {-2000, 10, -2000, true},            // small writes keep the usual cache
      {-2000, 50000, -100000, true},       // about 2 KiB a row
      {-2000, 50000, -100000, false},      // a failed write gives it back too
      {-2000, 10000000, -262144, true},    // at most 256 MiB
      {-500000, 50000, -500000, true},     // never smaller than the connection's own
      {4000, 900, 4000, true},             // pages: 4000 of at least 512 bytes cover the 1800 KiB
      {500, 50000, -100000, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->ExecContext(ctx, "PRAGMA cache_size = " + std::to_string(c.usual)));
    {
      auto tx = db->BeginTx(ctx);
      ASSERT_TRUE(tx);
      auto cache = widerPageCache::For(ctx, *tx, c.rows);
      ASSERT_TRUE(cache) << cache.error().Message();
      EXPECT_EQ(CacheSize(*tx), c.during) << c.usual << " " << c.rows;
      ASSERT_TRUE(tx->ExecContext(ctx, "INSERT INTO t VALUES (1)"));
      if (c.commit) {
        ASSERT_TRUE(cache->Restore());
        EXPECT_EQ(CacheSize(*tx), c.usual);
        ASSERT_TRUE(tx->Commit());
      }
    }
    EXPECT_EQ(CacheSize(*db), c.usual) << c.usual << " " << c.rows;
  }
  int64_t rows = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx, "SELECT COUNT(*) FROM t").Scan(rows));
  EXPECT_EQ(rows, 5);
}

}  // namespace pagecache_test
}  // namespace quillomar::sqlitepool
