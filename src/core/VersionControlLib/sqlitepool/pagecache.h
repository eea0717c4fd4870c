// A larger page cache for the length of one large write transaction.
//
// A transaction that writes tens of thousands of rows into tables indexed on random ids touches far more pages than
// the connection's usual cache holds; SQLite then writes changed pages out to the log in the middle of the
// transaction and reads them back for the next rows. Pages are only allocated as they are used, so the wider limit
// costs memory only while a large write runs, and the usual limit comes back before the transaction ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::sqlitepool {

// The cache a write of this many rows gets: about 2 KiB a row, at most 256 MiB.
inline int64_t pageCacheKiBForRows(size_t rows) {
  return std::min<int64_t>(static_cast<int64_t>(rows) * 2, int64_t{256} * 1024);
}

class widerPageCache {
 public:
  // Widens the cache of `tx`'s connection for `rows` rows, unless it is that large already.
  static Result<widerPageCache> For(const Context& ctx, Tx& tx, size_t rows) {
    widerPageCache out(tx);
    int64_t current = 0;
    QUILLOMAR_TRY(tx.QueryRowContext(ctx, "PRAGMA cache_size").Scan(current));
    const int64_t wanted = pageCacheKiBForRows(rows);
    // A negative size is in KiB, a positive one in pages of at least 512 bytes; either way only a larger one is set.
    const int64_t currentKiB = current < 0 ? -current : current / 2;
    if (currentKiB >= wanted) return out;
    QUILLOMAR_TRY(tx.ExecContext(ctx, "PRAGMA cache_size = " + std::to_string(-wanted)));
    out.previous_ = current;
    out.widened_ = true;
    return out;
  }

  widerPageCache(widerPageCache&& other) noexcept
      : tx_(other.tx_), previous_(other.previous_), widened_(other.widened_) {
    other.widened_ = false;
  }
  widerPageCache(const widerPageCache&) = delete;
  widerPageCache& operator=(const widerPageCache&) = delete;
  widerPageCache& operator=(widerPageCache&&) = delete;

  // Gives the connection its usual cache back; call it inside the transaction, before the commit. A failed
  // transaction gets it back when the guard goes, which must be before the transaction does. Not the caller's to
  // cancel (see Tx::SetPageCacheSize): a cancelled write would otherwise leave the pooled connection with the wide
  // cache.
  Status Restore() {
    if (!widened_) return Ok();
    widened_ = false;
    return tx_->SetPageCacheSize(previous_);
  }
  ~widerPageCache() { (void)Restore(); }

 private:
  explicit widerPageCache(Tx& tx) : tx_(&tx) {}

  Tx* tx_;
  int64_t previous_ = 0;
  bool widened_ = false;
};

}  // namespace quillomar::sqlitepool
