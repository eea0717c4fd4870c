// The database record of manifests, and the checks that a recorded manifest is complete.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/sqlitepool/pagecache.h"
#include "core/VersionControlLib/sqlitepool/rowinsert.h"
#include "core/base/timefmt.h"

namespace quillomar::chunking {

namespace record_detail {

// Manifests asked about per existence query: a Save records tens of thousands of them.
constexpr size_t kHashesPerQuery = 100;

}  // namespace record_detail

Status Repository::recordManifestRows(const Context& ctx, std::span<const storedManifest> manifests) const {
  using record_detail::kHashesPerQuery;
  if (manifests.empty()) return Ok();
  // The handle is a copy that shares the connection; the transaction ends (rolled back unless committed) with it.
  sqlitepool::DB handle = db;
  auto tx = handle.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const std::string now = FormatDBTime(Time::Now());

  // A Save records tens of thousands of manifests at once, so the rows go in many to a statement rather than
  // statement by statement per manifest. First the manifests to record: each once, and none recorded before (rows
  // and counts of those stay as they are).
  // Each manifest with its id as the rows hold it: the statements bind these texts, so they live as long as `fresh`.
  struct listedManifest {
    const storedManifest* manifest;
    std::string hash;
  };
  std::vector<listedManifest> fresh;
  {
    std::set<objects::ObjectId> listed;
    std::vector<listedManifest> unique;
    for (const storedManifest& m : manifests) {
      if (listed.insert(m.Hash).second) unique.push_back(listedManifest{&m, m.Hash.Hex()});
    }
    std::set<std::string> recorded;
    std::string query;
    std::vector<sqlitepool::Arg> args;
    for (size_t start = 0; start < unique.size(); start += kHashesPerQuery) {
      const size_t n = std::min(kHashesPerQuery, unique.size() - start);
      query = "SELECT hash FROM file_manifests WHERE hash IN (";
      args.clear();
      for (size_t i = 0; i < n; ++i) {
        query.append(i == 0 ? "?" : ", ?");
        args.emplace_back(unique[start + i].hash);
      }
      query.append(")");
      auto rows = tx->QueryArgs(ctx, query, args);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        std::string hash;
        QUILLOMAR_TRY(rows->Scan(hash));
        recorded.insert(std::move(hash));
      }
      QUILLOMAR_TRY(rows->Close());
    }
    for (listedManifest& m : unique) {
      if (recorded.count(m.hash) == 0) fresh.push_back(std::move(m));
    }
  }
  if (fresh.empty()) return tx->Commit();
  // Rows go in in key order: each table's key index then grows at its end instead of splitting pages all over it,
  // which for a first Save of tens of thousands of files is most of the cost of these inserts. The rows are the same
  // in any order (a chunk's ref_count only adds up).
  std::sort(fresh.begin(), fresh.end(),
            [](const listedManifest& a, const listedManifest& b) { return a.hash < b.hash; });

  size_t chunkPositions = 0;
  for (const listedManifest& m : fresh) chunkPositions += m.manifest->ChunkList.size();
  auto cache = sqlitepool::widerPageCache::For(ctx, *tx, fresh.size() + 2 * chunkPositions);
  if (!cache) return Fail(cache.error());

  // The manifests, then a chunks row per chunk position (an existing row gains 1 in ref_count, also for a chunk that
  // occurs again further on), then the positions, which name both.
  sqlitepool::rowsInsert manifestRowsInsert("file_manifests(hash, file_size_bytes, chunk_count, created_at)",
                                              "(?, ?, ?, ?)", "");
  QUILLOMAR_TRY(manifestRowsInsert.Run(ctx, *tx, fresh.size(),
                                          [&](size_t i, std::vector<sqlitepool::Arg>& args) {
                                            const storedManifest& m = *fresh[i].manifest;
                                            args.insert(args.end(),
                                                        {sqlitepool::Arg(fresh[i].hash), sqlitepool::Arg(m.FileSize),
                                                         sqlitepool::Arg(static_cast<int64_t>(m.ChunkList.size())),
                                                         sqlitepool::Arg(now)});
                                          }));
  struct position {
    const listedManifest* manifest;
    size_t order;
  };
  std::vector<position> positions;
  for (const listedManifest& m : fresh) {
    for (size_t i = 0; i < m.manifest->ChunkList.size(); ++i) positions.push_back(position{&m, i});
  }
  // The positions are in (manifest, order) order, the key of their table; the chunk rows go in by chunk hash.
  std::vector<position> byChunk = positions;
  std::stable_sort(byChunk.begin(), byChunk.end(), [](const position& a, const position& b) {
    return a.manifest->manifest->ChunkList[a.order].hash < b.manifest->manifest->ChunkList[b.order].hash;
  });
  sqlitepool::rowsInsert chunkRows("chunks(hash, size_bytes, storage_path, created_at, ref_count)",
                                     "(?, ?, ?, ?, 1)", " ON CONFLICT(hash) DO UPDATE SET ref_count = ref_count + 1");
  std::vector<std::string> paths;
  paths.reserve(sqlitepool::kRowsPerInsert.front());  // no reallocation while a statement's values point into it
  QUILLOMAR_TRY(chunkRows.Run(ctx, *tx, byChunk.size(),
                                          [&](size_t i, std::vector<sqlitepool::Arg>& args) {
                                            const manifestChunk& c =
                                                byChunk[i].manifest->manifest->ChunkList[byChunk[i].order];
                                            // The bound text must live until the statement ran: keep the rows' paths.
                                            if (args.empty()) paths.clear();
                                            paths.push_back(chunkStoragePath(c.hash));
                                            args.insert(args.end(), {sqlitepool::Arg(c.hash),
                                                                     sqlitepool::Arg(c.sizeBytes),
                                                                     sqlitepool::Arg(paths.back()),
                                                                     sqlitepool::Arg(now)});
                                          }));
  sqlitepool::rowsInsert positionRows(
      "file_manifest_chunks(manifest_hash, chunk_hash, chunk_order, offset_start, offset_end)", "(?, ?, ?, ?, ?)", "");
  QUILLOMAR_TRY(positionRows.Run(ctx, *tx, positions.size(),
                                          [&](size_t i, std::vector<sqlitepool::Arg>& args) {
                                            const listedManifest& m = *positions[i].manifest;
                                            const manifestChunk& c = m.manifest->ChunkList[positions[i].order];
                                            args.insert(args.end(), {sqlitepool::Arg(m.hash), sqlitepool::Arg(c.hash),
                                                                     sqlitepool::Arg(static_cast<int64_t>(
                                                                         positions[i].order)),
                                                                     sqlitepool::Arg(c.offsetStart),
                                                                     sqlitepool::Arg(c.offsetEnd)});
                                          }));
  QUILLOMAR_TRY(cache->Restore());
  return tx->Commit();
}

Result<std::vector<manifestChunk>> Repository::manifestChunks(const Context& ctx, std::string_view manifestID) const {
  sqlitepool::DB handle = db;
  auto rows = handle.QueryContext(
      ctx,
      "SELECT chunk_hash, offset_start, offset_end FROM file_manifest_chunks WHERE manifest_hash = ? "
      "ORDER BY chunk_order",
      manifestID);
  if (!rows) return Fail(rows.error());
  std::vector<manifestChunk> out;
  while (rows->Next()) {
    manifestChunk c;
    QUILLOMAR_TRY(rows->Scan(c.hash, c.offsetStart, c.offsetEnd));
    c.sizeBytes = c.offsetEnd - c.offsetStart;
    out.push_back(std::move(c));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Status Repository::verifyStoredManifest(const Context& ctx, std::string_view id) const {
  auto parsed = objects::ParseObjectIdToRead(id);
  if (!parsed) return Fail(parsed.error());
  auto obj = objects.Get(ctx, *parsed);
  if (!obj) return Fail(obj.error());
  if (obj->type != objects::ObjectTypeManifest) return Failf("object %s is not a manifest", id);
  return verifyManifestAvailable(ctx, id);
}

Status Repository::verifyManifestAvailable(const Context& ctx, std::string_view manifestID) const {
  if (manifestID.empty()) return Failf("missing manifest hash");
  sqlitepool::DB handle = db;
  std::string found;
  QUILLOMAR_TRY(
      handle.QueryRowContext(ctx, "SELECT hash FROM file_manifests WHERE hash = ?", manifestID).Scan(found));
  auto chunks = manifestChunks(ctx, manifestID);
  if (!chunks) return Fail(chunks.error());
  for (const manifestChunk& c : *chunks) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto chunkId = objects::ParseObjectIdToRead(c.hash);
    if (!chunkId) return Fail(chunkId.error());
    auto obj = objects.Get(ctx, *chunkId);
    if (!obj) return Fail(obj.error());
    if (obj->type != objects::ObjectTypeBlob) return Failf("chunk %s is not a blob", c.hash);
  }
  return Ok();
}

}  // namespace quillomar::chunking
