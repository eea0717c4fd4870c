#include "core/VersionControlLib/scan/statindex.h"

#include <vector>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/timefmt.h"

namespace quillomar::scan {

namespace statindex_detail {
// A modification must lie this long before its row was recorded for the row to be trusted: a write in the same
// instant as the hashing could otherwise leave new content behind an old hash.
constexpr int64_t kTrustMarginNS = 2'000'000'000;
}  // namespace statindex_detail

fileStat statOfFile(const platform::FileInfo& info) {
  return fileStat{info.size, info.modTime.time_since_epoch().count(), info.id.inode, info.id.device};
}

std::optional<std::string> StatIndex::Lookup(std::string_view relativePath, const platform::FileInfo& info) const {
  return lookupKey(pathrules::NormalizeRelativePath(relativePath), info);
}

std::optional<std::string> StatIndex::lookupKey(const std::string& key, const platform::FileInfo& info) const {
  if (!info.IsRegular()) return std::nullopt;
  const fileStat st = statOfFile(info);
  if (st.ModifiedNS % 1'000'000'000 == 0) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const statIndexEntry& row = it->second;
  if (!(row.stat == st)) return std::nullopt;
  if (row.stat.ModifiedNS >= row.recordedNS - statindex_detail::kTrustMarginNS) return std::nullopt;
  return row.contentHash;
}

void StatIndex::observe(const std::string& key, const platform::FileInfo& info, std::string_view contentHash,
                        bool fromIndex) {
  std::lock_guard lock(mu_);
  if (!seen_) {
    seen_.emplace();
    seen_->reserve(entries_.size());
  }
  if (!observed_) observed_.emplace();
  seen_->insert(key);
  if (!fromIndex) (*observed_)[key] = statIndexEntry{statOfFile(info), std::string(contentHash), 0};
}

Status StatIndex::finishScan(const Context& ctx) {
  std::lock_guard lock(mu_);
  const int64_t now = Time::Now().UnixNano();
  std::vector<const std::string*> stale;
  for (const auto& entry : entries_) {
    if (!seen_ || !seen_->contains(entry.first)) stale.push_back(&entry.first);
  }
  if (stale.empty() && (!observed_ || observed_->empty())) return Ok();

  auto tx = db_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  auto write = [&]() -> Status {
    for (const std::string* key : stale) {
      QUILLOMAR_TRY(tx->ExecContext(ctx, "DELETE FROM file_stat_index WHERE normalized_path = ?", *key));
    }
    if (observed_) {
      for (const auto& item : *observed_) {
        const statIndexEntry& e = item.second;
        QUILLOMAR_TRY(tx->ExecContext(
            ctx,
            "INSERT INTO file_stat_index (normalized_path, size_bytes, modified_ns, inode, device, content_hash,"
            " recorded_ns) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(normalized_path) DO UPDATE SET"
            " size_bytes = excluded.size_bytes, modified_ns = excluded.modified_ns, inode = excluded.inode,"
            " device = excluded.device, content_hash = excluded.content_hash, recorded_ns = excluded.recorded_ns",
            item.first, e.stat.SizeBytes, e.stat.ModifiedNS, static_cast<int64_t>(e.stat.Inode),
            static_cast<int64_t>(e.stat.Device), e.contentHash, now));
      }
    }
    return tx->Commit();
  };
  if (auto st = write(); !st) {
    (void)tx->Rollback();
    return st;
  }
  return Ok();
}

Result<std::shared_ptr<StatIndex>> LoadStatIndex(const Context& ctx, const repository::Repository& repo) {
  std::unordered_map<std::string, statIndexEntry> entries;
  sqlitepool::DB db = repo.db;  // a copy of the handle shares its connections
  auto rows = db.QueryContext(
      ctx,
      "SELECT normalized_path, size_bytes, modified_ns, inode, device, content_hash, recorded_ns"
      " FROM file_stat_index");
  if (!rows) return Fail(rows.error());
  entries.reserve(1024);
  while (rows->Next()) {
    std::string key;
    statIndexEntry e;
    int64_t inode = 0, device = 0;
    QUILLOMAR_TRY(rows->Scan(key, e.stat.SizeBytes, e.stat.ModifiedNS, inode, device, e.contentHash, e.recordedNS));
    e.stat.Inode = static_cast<uint64_t>(inode);
    e.stat.Device = static_cast<uint64_t>(device);
    entries.emplace(std::move(key), std::move(e));
  }
  QUILLOMAR_TRY(rows->Err());
  return std::make_shared<StatIndex>(repo.db, std::move(entries));
}

}  // namespace quillomar::scan
