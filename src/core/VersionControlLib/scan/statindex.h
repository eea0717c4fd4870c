// The stat index: what each working file of a Doveza looked like when its content hash was last computed, kept in
// the table file_stat_index of the repository database. A scan reuses a recorded hash while the file's size,
// modification time, inode and device still match and the modification lay more than 2 seconds before the row was
// recorded; a modification time of whole seconds is never trusted (too coarse to tell two writes apart). At the end
// of a scan the findings are written in one transaction. The index is never synced and never a source of truth:
// emptying it only makes the next scan read every file.
//
// Lookup reads only the rows as loaded and may run on several threads at once; observe and finishScan take the
// index's mutex, so scans on several threads may share one index.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::scan {

// The comparable status of a file.
struct fileStat {
  int64_t SizeBytes = 0;
  int64_t ModifiedNS = 0;  // nanoseconds since the Unix epoch
  uint64_t Inode = 0;
  uint64_t Device = 0;
  bool operator==(const fileStat&) const = default;
};
fileStat statOfFile(const platform::FileInfo& info);

struct statIndexEntry {
  fileStat stat;
  std::string contentHash;
  int64_t recordedNS = 0;
};

class StatIndex {
 public:
  // An index over a database handle (shared, not owned) with the rows as loaded.
  StatIndex(sqlitepool::DB db, std::unordered_map<std::string, statIndexEntry> entries)
      : db_(std::move(db)), entries_(std::move(entries)) {}

  // The recorded hash of a regular file whose status still matches its row (see the header comment).
  std::optional<std::string> Lookup(std::string_view relativePath, const platform::FileInfo& info) const;
  // The same by comparison key, for callers that have it already.
  std::optional<std::string> lookupKey(const std::string& key, const platform::FileInfo& info) const;
  // Records that a scan visited the file; a hash that did not come from the index is kept for writing.
  void observe(const std::string& key, const platform::FileInfo& info, std::string_view contentHash,
               bool fromIndex);
  // Deletes the rows of files no scan visited and writes the computed hashes, stamped with the wall clock, in one
  // transaction; touches nothing when there is nothing to change. A failure rolls everything back.
  Status finishScan(const Context& ctx);

  size_t size() const { return entries_.size(); }

 private:
  sqlitepool::DB db_;
  const std::unordered_map<std::string, statIndexEntry> entries_;
  std::mutex mu_;
  std::optional<std::unordered_set<std::string>> seen_;                       // guarded by mu_
  std::optional<std::unordered_map<std::string, statIndexEntry>> observed_;  // guarded by mu_
};

// Loads the whole stat index of the repository's database.
Result<std::shared_ptr<StatIndex>> LoadStatIndex(const Context& ctx, const repository::Repository& repo);

}  // namespace quillomar::scan
