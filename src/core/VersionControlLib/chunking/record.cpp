// The database record of manifests, and the checks that a recorded manifest is complete.
#include <algorithm>
#include <vector>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/base/timefmt.h"

namespace quillomar::chunking {

namespace record_detail {

// Chunk rows are written this many to a statement: a manifest may list 100,000 chunks, and preparing a statement
// per row would cost more than the rows.
constexpr size_t kRowsPerStatement = 100;

// A multi-row INSERT: "INSERT INTO <head> VALUES <row>,<row>,...<tail>". Only the row count varies; every value is
// bound. The text for a full statement is built once.
class rowInsert {
 public:
  rowInsert(std::string_view head, std::string_view row, std::string_view tail) : head_(head), row_(row), tail_(tail) {}

  const std::string& Text(size_t rows) {
    if (rows == kRowsPerStatement && !full_.empty()) return full_;
    std::string& out = rows == kRowsPerStatement ? full_ : partial_;
    out = "INSERT INTO ";
    out.append(head_);
    out.append(" VALUES ");
    for (size_t i = 0; i < rows; ++i) {
      if (i > 0) out.push_back(',');
      out.append(row_);
    }
    out.append(tail_);
    return out;
  }

 private:
  std::string_view head_, row_, tail_;
  std::string full_, partial_;
};

// Inserts a chunks row per chunk position (an existing row gains 1 in ref_count, also for a chunk that occurs again
// further on in the same list) and the manifest's file_manifest_chunks rows.
Status insertChunkRows(const Context& ctx, sqlitepool::Tx& tx, const storedManifest& m, const std::string& now) {
  rowInsert chunkRows("chunks(hash, size_bytes, storage_path, created_at, ref_count)", "(?, ?, ?, ?, 1)",
                      " ON CONFLICT(hash) DO UPDATE SET ref_count = ref_count + 1");
  rowInsert positionRows("file_manifest_chunks(manifest_hash, chunk_hash, chunk_order, offset_start, offset_end)",
                         "(?, ?, ?, ?, ?)", "");
  const auto& chunks = m.ChunkList;
  std::vector<std::string> paths;
  std::vector<sqlitepool::Arg> args;
  for (size_t start = 0; start < chunks.size(); start += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, chunks.size() - start);
    paths.clear();
    for (size_t i = 0; i < n; ++i) paths.push_back(chunkStoragePath(chunks[start + i].hash));
    args.clear();
    for (size_t i = 0; i < n; ++i) {
      const manifestChunk& c = chunks[start + i];
      args.insert(args.end(), {sqlitepool::Arg(c.hash), sqlitepool::Arg(c.sizeBytes), sqlitepool::Arg(paths[i]),
                               sqlitepool::Arg(now)});
    }
    QUILLOMAR_TRY(tx.ExecArgs(ctx, chunkRows.Text(n), args));
    args.clear();
    for (size_t i = 0; i < n; ++i) {
      const manifestChunk& c = chunks[start + i];
      args.insert(args.end(), {sqlitepool::Arg(m.Hash), sqlitepool::Arg(c.hash),
                               sqlitepool::Arg(static_cast<int64_t>(start + i)), sqlitepool::Arg(c.offsetStart),
                               sqlitepool::Arg(c.offsetEnd)});
    }
    QUILLOMAR_TRY(tx.ExecArgs(ctx, positionRows.Text(n), args));
  }
  return Ok();
}

}  // namespace record_detail

Status Repository::recordManifestRows(const Context& ctx, std::span<const storedManifest> manifests) const {
  if (manifests.empty()) return Ok();
  // The handle is a copy that shares the connection; the transaction ends (rolled back unless committed) with it.
  sqlitepool::DB handle = db;
  auto tx = handle.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const std::string now = FormatDBTime(Time::Now());
  for (const storedManifest& m : manifests) {
    std::string found;
    auto lookup = tx->QueryRowContext(ctx, "SELECT hash FROM file_manifests WHERE hash = ?", m.Hash).Scan(found);
    if (lookup) continue;  // recorded before (or earlier in this list): rows and counts stay as they are
    if (!Is(lookup.error(), sqlitepool::ErrNoRows())) return Fail(lookup.error());
    QUILLOMAR_TRY(tx->ExecContext(
        ctx, "INSERT INTO file_manifests(hash, file_size_bytes, chunk_count, created_at) VALUES(?, ?, ?, ?)", m.Hash,
        m.FileSize, static_cast<int64_t>(m.ChunkList.size()), now));
    QUILLOMAR_TRY(record_detail::insertChunkRows(ctx, *tx, m, now));
  }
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
