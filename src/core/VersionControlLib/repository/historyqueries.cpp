#include "core/VersionControlLib/repository/historyqueries.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/rowids.h"
#include "core/base/timefmt.h"
#include "core/base/utf8.h"

namespace quillomar::repository {

namespace historyqueries_cpp {

std::atomic<bool> countSummaries{false};
std::atomic<int64_t> summaryQueries{0};

// The standard file row columns, in the order scanFileVersion reads them.
constexpr std::string_view kRowColumns =
    "id, path, normalized_path, file_type, size_bytes, COALESCE(modified_at, ''), COALESCE(content_hash, ''), "
    "COALESCE(manifest_hash, ''), is_binary, entry_type, COALESCE(metadata_json, '')";

// The history entry columns of commit c: the row, then the five counts over its change rows.
constexpr std::string_view kEntryColumns =
    "c.id, COALESCE(c.parent_id, ''), c.mode, c.kind, c.event_type, COALESCE(c.message, ''), c.created_at, "
    "COALESCE(c.created_by, ''), c.file_count, c.restorable, "
    "(SELECT COUNT(*) FROM change_events e WHERE e.commit_id = c.id), "
    "(SELECT COUNT(*) FROM change_events e WHERE e.commit_id = c.id AND e.change_type = 'added' AND "
    "(COALESCE(e.old_content_hash, '') <> '' OR COALESCE(e.new_content_hash, '') <> '')), "
    "(SELECT COUNT(*) FROM change_events e WHERE e.commit_id = c.id AND e.change_type = 'modified' AND "
    "(COALESCE(e.old_content_hash, '') <> '' OR COALESCE(e.new_content_hash, '') <> '')), "
    "(SELECT COUNT(*) FROM change_events e WHERE e.commit_id = c.id AND e.change_type = 'deleted' AND "
    "(COALESCE(e.old_content_hash, '') <> '' OR COALESCE(e.new_content_hash, '') <> '')), "
    "(SELECT COUNT(*) FROM change_events e WHERE e.commit_id = c.id AND e.change_type = 'renamed' AND "
    "(COALESCE(e.old_content_hash, '') <> '' OR COALESCE(e.new_content_hash, '') <> ''))";

std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Reads every row of a query over kRowColumns into the map, which the rows fill in key order, as scanFileVersion
// reads them. Each value moves from its optional into the version's member rather than being copied out of it: a
// Doveza's rows are tens of thousands, and the copies were most of the reading. The rows are always closed.
Status ScanVersionsByPath(Result<sqlitepool::Rows> rows, std::map<std::string, filetree::FileVersion>& out) {
  if (!rows) return Fail(rows.error());
  std::optional<std::string> id, path, normalized, fileType, modifiedAt, contentHash, manifestHash, entryType, metadata;
  std::optional<int64_t> size, binary;
  const auto take = [](std::optional<std::string>& value, std::string& into) {
    if (value) {
      into = std::move(*value);
    } else {
      into.clear();
    }
  };
  while (rows->Next()) {
    filetree::FileVersion v;
    Status st = rows->Scan(id, path, normalized, fileType, size, modifiedAt, contentHash, manifestHash, binary,
                           entryType, metadata);
    if (st && metadata && !metadata->empty()) {
      filetree::FileMetadata m;
      st = m.UnmarshalJSON(*metadata);
      if (st) v.Metadata = std::move(m);
    }
    if (!st) {
      (void)rows->Close();
      return st;
    }
    take(id, v.ID);
    take(path, v.Path);
    take(normalized, v.NormalizedPath);
    take(fileType, v.FileType);
    v.SizeBytes = size.value_or(0);
    take(modifiedAt, v.ModifiedAt);
    take(contentHash, v.ContentHash);
    take(manifestHash, v.ManifestHash);
    v.IsBinary = binary.value_or(0) != 0;
    v.IsDirectory = entryType && *entryType == filetree::sharedEntryTypeDirectory;
    std::string key = v.NormalizedPath;
    out.insert_or_assign(out.end(), std::move(key), std::move(v));
  }
  return rows->Close();
}

// Reads every row of a file row query; a row error ends it with no list. The rows are always closed.
Result<std::vector<filetree::FileVersion>> ScanVersions(Result<sqlitepool::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<filetree::FileVersion> out;
  while (rows->Next()) {
    auto v = filetree::scanFileVersion(*rows);
    if (!v) {
      (void)rows->Close();
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// The entry's commit and parent, parsed from the texts of its row.
Status EntryIDs(HistoryEntry& e, std::string_view id, std::string_view parent) {
  auto commitID = rowObjectId(id);
  if (!commitID) return Fail(commitID.error());
  auto parentID = rowOptionalObjectId(parent);
  if (!parentID) return Fail(parentID.error());
  e.ID = *commitID;
  e.ParentID = *parentID;
  return Ok();
}

Status ScanEntry(sqlitepool::Rows& rows, HistoryEntry& e) {
  int64_t restorable = 0;
  std::string id, parent;
  QUILLOMAR_TRY(rows.Scan(id, parent, e.Mode, e.Kind, e.EventType, e.Message, e.CreatedAt, e.CreatedBy,
                          e.FileCount, restorable, e.ChangedFileCount, e.AddedFileCount, e.ModifiedFileCount,
                          e.DeletedFileCount, e.RenamedFileCount));
  e.Restorable = restorable != 0;
  return EntryIDs(e, id, parent);
}

Result<std::vector<HistoryEntry>> ScanEntries(Result<sqlitepool::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<HistoryEntry> out;
  while (rows->Next()) {
    HistoryEntry e;
    if (auto st = ScanEntry(*rows, e); !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    out.push_back(std::move(e));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Result<int64_t> CommitRows(const Context& ctx, Repository& repo, std::string_view commitID) {
  int64_t count = 0;
  QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM commits WHERE id = ?", commitID).Scan(count));
  return count;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

filetree::File ToFile(const filetree::FileVersion& v) {
  filetree::File f;
  f.Path = v.Path;
  f.NormalizedPath = v.NormalizedPath;
  f.FileType = v.FileType;
  f.Kind = std::string(pathrules::FileKind(v.Path));
  f.SizeBytes = v.SizeBytes;
  f.ModifiedAt = ParseDBTime(v.ModifiedAt);
  f.ContentHash = v.ContentHash;
  f.IsBinary = v.IsBinary;
  f.IsDirectory = v.IsDirectory;
  if (v.Metadata && !v.Metadata->Empty()) f.Metadata = *v.Metadata;
  return f;
}

std::vector<filetree::File> ToFiles(const FileVersionsByPath& rows) {
  std::vector<filetree::File> out;
  for (const auto& [key, v] : rows) {
    if (!v.IsDirectory) out.push_back(ToFile(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const filetree::File& a, const filetree::File& b) {
    return a.NormalizedPath < b.NormalizedPath;
  });
  return out;
}

// A base-10 signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct cursorBounds {
  std::string time;
  int64_t rowid = 0;
};

Result<cursorBounds> ParseCursor(std::string_view cursor) {
  // U+FFFF sorts after every time text, and no rowid is larger than the largest signed 64-bit integer.
  if (cursor.empty()) return cursorBounds{"\xEF\xBF\xBF", std::numeric_limits<int64_t>::max()};
  const size_t bar = cursor.find('|');
  if (bar == std::string_view::npos || bar == 0) return Failf("invalid history cursor");
  auto rowid = ParseDecimal(cursor.substr(bar + 1));
  if (!rowid || *rowid <= 0) return Failf("invalid history cursor");
  return cursorBounds{std::string(cursor.substr(0, bar)), *rowid};
}

Result<HistoryPage> Page(const Context& ctx, Repository& repo, std::string_view cursor, int pageSize,
                         int64_t upperRowid) {
  if (pageSize <= 0) return Failf("history page size must be positive");
  auto bounds = ParseCursor(cursor);
  if (!bounds) return Fail(bounds.error());
  static const std::string query =
      Sql({"SELECT c.rowid, ", kEntryColumns,
           " FROM commits c WHERE (c.created_at, c.rowid) < (?, ?) AND c.rowid <= ? "
           "ORDER BY c.created_at DESC, c.rowid DESC LIMIT ?"});
  auto rows = repo.db.QueryContext(ctx, query, bounds->time, bounds->rowid, upperRowid,
                                   static_cast<int64_t>(pageSize) + 1);
  if (!rows) return Fail(rows.error());
  HistoryPage page;
  int64_t lastRowid = 0;
  bool more = false;
  while (rows->Next()) {
    if (static_cast<int>(page.entries.size()) == pageSize) {
      more = true;
      break;
    }
    HistoryEntry e;
    int64_t rowid = 0;
    int64_t restorable = 0;
    std::string id, parent;
    auto st = rows->Scan(rowid, id, parent, e.Mode, e.Kind, e.EventType, e.Message, e.CreatedAt, e.CreatedBy,
                         e.FileCount, restorable, e.ChangedFileCount, e.AddedFileCount, e.ModifiedFileCount,
                         e.DeletedFileCount, e.RenamedFileCount);
    if (st) st = EntryIDs(e, id, parent);
    if (!st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    e.Restorable = restorable != 0;
    lastRowid = rowid;
    page.entries.push_back(std::move(e));
  }
  QUILLOMAR_TRY(rows->Close());
  if (more) page.next = page.entries.back().CreatedAt + "|" + std::to_string(lastRowid);
  return page;
}

Result<std::vector<HistoryChange>> Changes(const Context& ctx, Repository& repo, const objects::ObjectId& commitID) {
  auto rows = repo.db.QueryContext(
      ctx,
      "SELECT e.id, e.path, COALESCE(e.old_path, ''), e.change_type, COALESCE(e.old_content_hash, ''), "
      "COALESCE(e.new_content_hash, ''), COALESCE(e.size_delta, 0), "
      "CASE WHEN nv.id IS NOT NULL THEN nv.file_type WHEN ov.id IS NOT NULL THEN ov.file_type ELSE 'File' END, "
      "CASE WHEN nv.id IS NOT NULL THEN COALESCE(nv.modified_at, '') "
      "WHEN ov.id IS NOT NULL THEN COALESCE(ov.modified_at, '') ELSE '' END "
      "FROM change_events e "
      "LEFT JOIN file_versions nv ON nv.id = e.new_file_version_id "
      "LEFT JOIN file_versions ov ON ov.id = e.old_file_version_id "
      "WHERE e.commit_id = ? ORDER BY e.change_type, e.path",
      commitID.Hex());
  if (!rows) return Fail(rows.error());
  std::vector<HistoryChange> out;
  while (rows->Next()) {
    HistoryChange c;
    auto st = rows->Scan(c.ID, c.Path, c.OldPath, c.ChangeType, c.OldHash, c.NewHash, c.SizeDelta, c.FileType,
                         c.Modified);
    if (!st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    out.push_back(std::move(c));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

bool Controlled(const Repository& repo) { return repo.config.Mode == layout::ControlledMode; }

// "\" before every "\", "%" and "_", for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

Result<std::string> FilesTreeOf(const Context& ctx, const Repository& repo, const objects::ObjectId& commitID) {
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, repo.objects, commitID, c));
  if (c.Domain != commit::FilesDomain) return Failf("commit %s is not a Doveza commit", commitID.Hex());
  return c.TargetHash;
}

std::atomic<int> fileSavesPlan{0};

Result<std::vector<FileSaveEntry>> ScanSaves(Result<sqlitepool::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<FileSaveEntry> out;
  while (rows->Next()) {
    FileSaveEntry e;
    std::string id;
    if (auto st = rows->Scan(id, e.Message, e.CreatedAt, e.CreatedBy, e.ChangeType, e.OldPath, e.ContentHash);
        !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    auto commitID = rowObjectId(id);
    if (!commitID) {
      (void)rows->Close();
      return Fail(commitID.error());
    }
    e.CommitID = *commitID;
    out.push_back(std::move(e));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// The Saves of a path read from the newest commit down (the scan stops once `limit` changes are found), merged with
// the path's deletions taken from all deletions. A change's new version row is missing exactly when it names none:
// foreign keys are enforced and version rows are never deleted.
Result<std::vector<FileSaveEntry>> FileSavesNewestFirst(const Context& ctx, Repository& repo, const std::string& key,
                                                        int limit) {
  // CROSS JOIN keeps the commits as the outer loop, so the created_at index serves the order.
  static constexpr std::string_view changed =
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, "
      "COALESCE(e.old_path, ''), COALESCE(e.new_content_hash, '') "
      "FROM commits c CROSS JOIN change_events e ON e.commit_id = c.id "
      "CROSS JOIN file_versions nv ON nv.id = e.new_file_version_id "
      "WHERE nv.normalized_path = ?1 AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "ORDER BY c.created_at DESC, c.id DESC LIMIT ?2";
  static constexpr std::string_view deleted =
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, "
      "COALESCE(e.old_path, ''), COALESCE(e.new_content_hash, '') "
      "FROM change_events e CROSS JOIN file_versions ov ON ov.id = e.old_file_version_id "
      "CROSS JOIN commits c ON c.id = e.commit_id "
      "WHERE e.new_file_version_id IS NULL AND ov.normalized_path = ?1 AND c.restorable = 1 "
      "AND e.change_type <> 'unchanged' ORDER BY c.created_at DESC, c.id DESC LIMIT ?2";
  auto first = ScanSaves(repo.db.QueryContext(ctx, changed, key, static_cast<int64_t>(limit)));
  if (!first) return Fail(first.error());
  auto second = ScanSaves(repo.db.QueryContext(ctx, deleted, key, static_cast<int64_t>(limit)));
  if (!second) return Fail(second.error());
  std::vector<FileSaveEntry> out;
  size_t i = 0, j = 0;
  auto newer = [](const FileSaveEntry& a, const FileSaveEntry& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.CommitID > b.CommitID;
  };
  while (static_cast<int>(out.size()) < limit && (i < first->size() || j < second->size())) {
    if (j >= second->size() || (i < first->size() && !newer((*second)[j], (*first)[i]))) {
      out.push_back(std::move((*first)[i++]));
    } else {
      out.push_back(std::move((*second)[j++]));
    }
  }
  return out;
}

}  // namespace historyqueries_cpp

namespace hq = historyqueries_cpp;

const Error& errNotInRepositoryProjection() {
  static const Error err = NewSentinel("is not available in the repository projection");
  return err;
}

// ---- File rows ----

Result<objects::ObjectId> projectedCommitID(std::string_view commitID) {
  auto id = objects::ParseObjectId(commitID);
  if (!id || id->Hex() != commitID) return Failf("file commit %s %w", commitID, errNotInRepositoryProjection());
  return *id;
}

Result<FileVersionsByPath> fileVersionsForCommit(const Context& ctx, Repository& repo,
                                                 const objects::ObjectId& id) {
  const std::string commitID = id.Hex();  // the text the rows are keyed and bound with
  auto count = hq::CommitRows(ctx, repo, commitID);
  if (!count) return Fail(count.error());
  if (*count != 1) return Failf("file commit %s %w", commitID, errNotInRepositoryProjection());
  static const std::string query = hq::Sql({"SELECT ", hq::kRowColumns,
                                            " FROM commit_file_rows WHERE commit_id = ? AND is_deleted = 0 "
                                            "ORDER BY normalized_path"});
  // The rows come in key order (byte order, as the map's), so each belongs at the end.
  FileVersionsByPath out;
  QUILLOMAR_TRY(hq::ScanVersionsByPath(repo.db.QueryContext(ctx, query, commitID), out));
  return out;
}

Result<FileVersionsByPath> parentFileRows(const Context& ctx, Repository& repo, const objects::ObjectId& commitID) {
  if (repo.knownFileRows.holds(commitID.Hex())) {
    return FileVersionsByPath(repo.knownFileRows.rows.begin(), repo.knownFileRows.rows.end());
  }
  return fileVersionsForCommit(ctx, repo, commitID);
}

Result<RefFileVersions> fileVersionsForRef(const Context& ctx, Repository& repo, std::string_view name) {
  auto ref = refCommitID(ctx, repo, name);
  if (!ref) return Fail(ref.error());
  RefFileVersions out;
  if (!ref->commitID) return out;
  auto rows = fileVersionsForCommit(ctx, repo, *ref->commitID);
  if (!rows) return Fail(rows.error());
  out.rows = std::move(*rows);
  out.commitID = ref->commitID;
  return out;
}

Result<FileVersionsByPath> latestFileVersions(const Context& ctx, Repository& repo) {
  auto latest = LatestCommitID(ctx, repo);
  if (!latest) return Fail(latest.error());
  if (!latest->commitID) return FileVersionsByPath{};
  return fileVersionsForCommit(ctx, repo, *latest->commitID);
}

Result<std::vector<filetree::File>> FilesAtCommit(const Context& ctx, Repository& repo,
                                                  const objects::ObjectId& commitID) {
  auto rows = fileVersionsForCommit(ctx, repo, commitID);
  if (!rows) return Fail(rows.error());
  return hq::ToFiles(*rows);
}

Result<std::vector<filetree::File>> LatestFiles(const Context& ctx, Repository& repo) {
  auto rows = latestFileVersions(ctx, repo);
  if (!rows) return Fail(rows.error());
  return hq::ToFiles(*rows);
}

Result<std::map<std::string, std::string>> FileObjectsAtCommit(const Context& ctx, Repository& repo,
                                                               const objects::ObjectId& commitID) {
  auto rows = fileVersionsForCommit(ctx, repo, commitID);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : *rows) {
    if (!v.IsDirectory) out.emplace(key, v.ManifestHash);
  }
  return out;
}

Result<std::optional<filetree::FileVersion>> FileVersionAtCommit(const Context& ctx, Repository& repo,
                                                                 const objects::ObjectId& id, std::string_view path) {
  if (hq::Blank(path)) return Failf("commit and file path are required");
  const std::string commitID = id.Hex();
  auto count = hq::CommitRows(ctx, repo, commitID);
  if (!count) return Fail(count.error());
  if (*count != 1) return Failf("file commit %s is not available in the repository projection", commitID);
  static const std::string query = hq::Sql({"SELECT ", hq::kRowColumns,
                                            " FROM commit_file_rows WHERE commit_id = ? AND normalized_path = ? "
                                            "AND is_deleted = 0 LIMIT 1"});
  auto list = hq::ScanVersions(repo.db.QueryContext(ctx, query, commitID, pathrules::NormalizeRelativePath(path)));
  if (!list) return Fail(list.error());
  if (list->empty()) return std::optional<filetree::FileVersion>();
  return std::optional<filetree::FileVersion>(std::move(list->front()));
}

Result<std::vector<filetree::FileVersion>> FilesPageAtCommit(const Context& ctx, Repository& repo,
                                                             const objects::ObjectId& id, int64_t offset,
                                                             int64_t limit) {
  if (limit <= 0 || offset < 0) return Failf("invalid file page");
  const std::string commitID = id.Hex();
  auto count = hq::CommitRows(ctx, repo, commitID);
  if (!count) return Fail(count.error());
  if (*count != 1) return Failf("file commit is unavailable in the repository projection");
  static const std::string query = hq::Sql({"SELECT ", hq::kRowColumns,
                                            " FROM commit_file_rows WHERE commit_id = ? AND is_deleted = 0 "
                                            "ORDER BY normalized_path LIMIT ? OFFSET ?"});
  return hq::ScanVersions(repo.db.QueryContext(ctx, query, commitID, limit, offset));
}

Status DiffFilesAt(const Context& ctx, const Repository& repo, const objects::ObjectId& baseCommitID,
                   const objects::ObjectId& targetCommitID, const filetree::PortableFileDiffVisitor& visit) {
  auto oldRoot = hq::FilesTreeOf(ctx, repo, baseCommitID);
  if (!oldRoot) return Fail(oldRoot.error());
  auto newRoot = hq::FilesTreeOf(ctx, repo, targetCommitID);
  if (!newRoot) return Fail(newRoot.error());
  auto roots = filetree::ParseComparedTreeReferences({*oldRoot, *newRoot});
  if (!roots) return Fail(roots.error());
  const objects::ObjectStore& store = repo.objects;
  return filetree::DiffPortableFileTrees([&ctx, &store](const objects::ObjectId& id) { return store.Get(ctx, id); },
                                         nullptr, (*roots)[0], (*roots)[1], false, visit);
}

Result<std::vector<filetree::FileMetadataChange>> FileMetadataChangesAtCommit(const Context& ctx,
                                                                              const Repository& repo,
                                                                              std::string_view commitID,
                                                                              std::string_view parentCommitID) {
  filetree::metadataHistory history;
  history.db = repo.db;
  // The metadata listing hands on the commit texts it was given; they are read like any stored id.
  history.DiffFilesAt = [&repo](const Context& c, std::string_view from, std::string_view to,
                                const filetree::PortableFileDiffVisitor& visit) -> Status {
    auto fromID = objects::ParseObjectIdToRead(from);
    if (!fromID) return Fail(fromID.error());
    auto toID = objects::ParseObjectIdToRead(to);
    if (!toID) return Fail(toID.error());
    return DiffFilesAt(c, repo, *fromID, *toID, visit);
  };
  return filetree::FileMetadataChangesAtCommit(ctx, history, commitID, parentCommitID);
}

// ---- History ----

Result<std::optional<HistoryEntry>> LookupHistoryEntry(const Context& ctx, Repository& repo,
                                                       const objects::ObjectId& commitID) {
  static const std::string query = hq::Sql({"SELECT ", hq::kEntryColumns, " FROM commits c WHERE c.id = ?"});
  auto list = hq::ScanEntries(repo.db.QueryContext(ctx, query, commitID.Hex()));
  if (!list) return Fail(list.error());
  if (list->empty()) return std::optional<HistoryEntry>();
  return std::optional<HistoryEntry>(std::move(list->front()));
}

Result<std::vector<HistoryEntry>> ListHistory(const Context& ctx, Repository& repo) {
  static const std::string query =
      hq::Sql({"SELECT ", hq::kEntryColumns, " FROM commits c ORDER BY c.created_at DESC"});
  return hq::ScanEntries(repo.db.QueryContext(ctx, query));
}

Result<HistoryPage> ListHistoryPage(const Context& ctx, Repository& repo, std::string_view cursor, int pageSize) {
  return hq::Page(ctx, repo, cursor, pageSize, std::numeric_limits<int64_t>::max());
}

Result<HistoryPage> ListHistoryPageThrough(const Context& ctx, Repository& repo,
                                           const std::optional<objects::ObjectId>& headCommitID,
                                           std::string_view cursor, int pageSize) {
  if (!headCommitID) return HistoryPage{};
  const std::string head = headCommitID->Hex();
  int64_t rowid = 0;
  auto st = repo.db.QueryRowContext(ctx, "SELECT rowid FROM commits WHERE id = ?", head).Scan(rowid);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return Failf("history head %s is not recorded", head);
    return Fail(st.error());
  }
  return hq::Page(ctx, repo, cursor, pageSize, rowid);
}

Result<std::optional<objects::ObjectId>> HeadCommitID(const Context& ctx, Repository& repo) {
  auto head = refCommitID(ctx, repo, "HEAD");
  if (!head) return Fail(head.error());
  return head->commitID;
}

Result<std::optional<objects::ObjectId>> LatestChangedCommitID(const Context& ctx, Repository& repo) {
  std::string id;
  auto st = repo.db
                .QueryRowContext(ctx,
                                 "SELECT c.id FROM commits c WHERE EXISTS "
                                 "(SELECT 1 FROM change_events e WHERE e.commit_id = c.id) "
                                 "ORDER BY c.created_at DESC LIMIT 1")
                .Scan(id);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return std::optional<objects::ObjectId>();
    return Fail(st.error());
  }
  return rowOptionalObjectId(id);
}

Result<ObservedStatus> LatestObservedStatus(const Context& ctx, Repository& repo) {
  if (!hq::Controlled(repo)) return ObservedStatus{};
  auto ref = refCommitID(ctx, repo, "OBSERVED");
  if (!ref) return Fail(ref.error());
  if (!ref->commitID) return ObservedStatus{};
  ObservedStatus out;
  out.CommitID = *ref->commitID;
  const std::string observed = ref->commitID->Hex();  // the text the other tables are keyed with
  QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT kind FROM commits WHERE id = ?", observed).Scan(out.Kind));
  if (out.Kind == "soft_commit") {
    QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM change_events WHERE commit_id = ?", observed)
                      .Scan(out.ChangedFileCount));
    out.HasObservedChanges = out.ChangedFileCount > 0;
  }
  return out;
}

Result<std::vector<HistoryChange>> ListChanges(const Context& ctx, Repository& repo,
                                               const objects::ObjectId& commitID) {
  return hq::Changes(ctx, repo, commitID);
}

Result<std::map<objects::ObjectId, std::vector<std::string>>> ChangedFilePaths(
    const Context& ctx, Repository& repo, const std::vector<objects::ObjectId>& commitIDs, int limit) {
  if (limit <= 0) return Failf("changed path limit must be positive");
  static constexpr std::string_view query =
      "SELECT path, COALESCE(old_path, '') FROM change_events WHERE commit_id = ? AND change_type <> 'unchanged' "
      "AND (COALESCE(old_content_hash, '') <> '' OR COALESCE(new_content_hash, '') <> '') "
      "ORDER BY change_type, path LIMIT ?";
  std::map<objects::ObjectId, std::vector<std::string>> out;
  for (const objects::ObjectId& id : commitIDs) {
    if (out.contains(id)) continue;
    auto rows = repo.db.QueryContext(ctx, query, id.Hex(), static_cast<int64_t>(limit));
    if (!rows) return Fail(rows.error());
    std::vector<std::string> paths;
    while (rows->Next()) {
      std::string path, oldPath;
      if (auto st = rows->Scan(path, oldPath); !st) {
        (void)rows->Close();
        return Fail(st.error());
      }
      paths.push_back(path);
      if (!oldPath.empty() && oldPath != path) paths.push_back(std::move(oldPath));
    }
    QUILLOMAR_TRY(rows->Close());
    if (!paths.empty()) out.emplace(id, std::move(paths));
  }
  return out;
}

Result<std::vector<CommitDelta>> CommitRange(const Context& ctx, Repository& repo,
                                             const std::optional<objects::ObjectId>& baseCommitID,
                                             const objects::ObjectId& targetCommitID) {
  const std::optional<objects::ObjectId>& base = baseCommitID;
  const objects::ObjectId& target = targetCommitID;
  auto head = LookupHistoryEntry(ctx, repo, target);
  if (!head) return Fail(head.error());
  if (!*head) return Failf("target commit not found: %s", target.Hex());
  if (base) {
    auto b = LookupHistoryEntry(ctx, repo, *base);
    if (!b) return Fail(b.error());
    if (!*b) return Failf("base commit not found: %s", base->Hex());
  }
  std::vector<HistoryEntry> chain;
  std::set<objects::ObjectId> seen;
  HistoryEntry current = std::move(**head);
  while (current.ID != base) {
    if (!seen.insert(current.ID).second) return Failf("cyclic commit ancestry at %s", current.ID.Hex());
    std::optional<objects::ObjectId> parent = current.ParentID;
    chain.push_back(std::move(current));
    if (!parent) {
      if (base) return Failf("base commit %s is not an ancestor of target %s", base->Hex(), target.Hex());
      break;
    }
    auto next = LookupHistoryEntry(ctx, repo, *parent);
    if (!next) return Fail(next.error());
    if (!*next) return Failf("commit ancestry is incomplete at %s", parent->Hex());
    current = std::move(**next);
  }
  std::vector<CommitDelta> out;
  out.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto changes = hq::Changes(ctx, repo, it->ID);
    if (!changes) return Fail(changes.error());
    out.push_back(CommitDelta{std::move(*it), std::move(*changes)});
  }
  return out;
}

Result<std::vector<CommitDelta>> CommitRange(const Context& ctx, Repository& repo, std::string_view baseCommitID,
                                             std::string_view targetCommitID) {
  const std::string base(TrimSpace(baseCommitID));
  const std::string target(TrimSpace(targetCommitID));
  if (target.empty()) return Failf("target commit id is required");
  // Text that is no id names no recorded commit; the target is looked for before the base, as the typed form does.
  auto targetID = objects::ParseObjectId(target);
  if (!targetID) return Failf("target commit not found: %s", target);
  std::optional<objects::ObjectId> baseID;
  if (!base.empty()) {
    baseID = objects::ParseObjectId(base);
    if (!baseID) {
      auto head = LookupHistoryEntry(ctx, repo, *targetID);
      if (!head) return Fail(head.error());
      if (!*head) return Failf("target commit not found: %s", target);
      return Failf("base commit not found: %s", base);
    }
  }
  return CommitRange(ctx, repo, baseID, *targetID);
}

Result<std::map<objects::ObjectId, std::string>> CommitSummaries(const Context& ctx, Repository& repo,
                                                                 std::string_view projector,
                                                                 const std::vector<objects::ObjectId>& commitIDs) {
  std::map<objects::ObjectId, std::string> out;
  for (size_t start = 0; start < commitIDs.size(); start += commitSummaryBatch) {
    const size_t end = std::min(commitIDs.size(), start + commitSummaryBatch);
    std::string query = "SELECT commit_id, summary_json FROM commit_summaries WHERE projector = ? AND commit_id IN (?";
    std::vector<sqlitepool::Arg> args;
    args.reserve(end - start + 1);
    args.emplace_back(projector);
    // Arguments view their text, so the hex of the batch is kept until the query has run.
    std::vector<std::string> hex = objects::ObjectIdsHex(std::span(commitIDs).subspan(start, end - start));
    for (size_t i = start; i < end; ++i) {
      if (i > start) query += ", ?";
      args.emplace_back(hex[i - start]);
    }
    query += ")";
    if (hq::countSummaries.load()) hq::summaryQueries.fetch_add(1);
    auto rows = repo.db.QueryArgs(ctx, query, args);
    if (!rows) return Fail(rows.error());
    std::optional<Error> failed;
    while (rows->Next()) {
      std::string id, summary;
      if (auto st = rows->Scan(id, summary); !st) {
        failed = st.error();
        break;
      }
      auto commitID = rowObjectId(id);
      if (!commitID) {
        failed = commitID.error();
        break;
      }
      out.insert_or_assign(*commitID, std::move(summary));
    }
    auto closed = rows->Close();
    if (failed && !closed) return Fail(Join({*failed, closed.error()}));
    if (failed) return Fail(*failed);
    if (!closed) return Fail(closed.error());
  }
  return out;
}

Status SaveCommitSummaries(const Context& ctx, Repository& repo, std::string_view projector,
                           const std::map<objects::ObjectId, std::string>& summaries) {
  if (summaries.empty()) return Ok();
  auto tx = repo.db.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  for (const auto& [id, summary] : summaries) {
    auto done = tx->ExecContext(
        ctx, "INSERT OR REPLACE INTO commit_summaries (projector, commit_id, summary_json) VALUES (?, ?, ?)",
        projector, id.Hex(), summary);
    if (!done) {
      (void)tx->Rollback();
      return Fail(done.error());
    }
  }
  return tx->Commit();
}

// ---- Versions and Saves of paths ----

Result<std::vector<FileVersionEntry>> ListRecoverableFileVersions(const Context& ctx, Repository& repo,
                                                                  std::string_view path) {
  if (!hq::Controlled(repo)) return std::vector<FileVersionEntry>{};
  const std::string key = pathrules::NormalizeRelativePath(path);
  std::optional<filetree::FileVersion> head;
  auto headID = CurrentFilesHead(ctx, repo);
  if (!headID) return Fail(headID.error());
  if (*headID) {
    auto v = FileVersionAtCommit(ctx, repo, **headID, key);
    if (!v) return Fail(v.error());
    head = std::move(*v);
  }
  auto rows = repo.db.QueryContext(
      ctx,
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, fv.file_type, fv.size_bytes, "
      "COALESCE(fv.content_hash, ''), COALESCE(fv.manifest_hash, ''), fv.is_binary "
      "FROM file_versions fv JOIN change_events e ON e.new_file_version_id = fv.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE fv.normalized_path = ? AND fv.is_deleted = 0 AND c.restorable = 1 "
      "AND COALESCE(fv.manifest_hash, '') <> '' ORDER BY c.created_at DESC",
      key);
  if (!rows) return Fail(rows.error());
  std::vector<FileVersionEntry> out;
  std::set<std::tuple<std::string, std::string, int64_t>> seen;
  while (rows->Next()) {
    FileVersionEntry e;
    int64_t binary = 0;
    std::string id;
    if (auto st = rows->Scan(id, e.Message, e.CreatedAt, e.FileType, e.SizeBytes, e.ContentHash,
                             e.ManifestHash, binary);
        !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    auto commitID = rowObjectId(id);
    if (!commitID) {
      (void)rows->Close();
      return Fail(commitID.error());
    }
    e.CommitID = *commitID;
    e.IsBinary = binary != 0;
    if (!seen.emplace(e.ContentHash, e.ManifestHash, e.SizeBytes).second) continue;
    out.push_back(std::move(e));
  }
  QUILLOMAR_TRY(rows->Close());
  if (head) {
    for (FileVersionEntry& e : out) {
      if (!e.ContentHash.empty() && e.ContentHash == head->ContentHash && e.ManifestHash == head->ManifestHash &&
          e.SizeBytes == head->SizeBytes) {
        e.Current = true;
        break;
      }
    }
  }
  return out;
}

Result<std::vector<FileSaveEntry>> ListFileSaves(const Context& ctx, Repository& repo, std::string_view path,
                                                 int limit) {
  if (!hq::Controlled(repo) || limit <= 0) return std::vector<FileSaveEntry>{};
  const std::string key = pathrules::NormalizeRelativePath(path);
  // Two plans give the same rows. Reading the path's rows first costs one probe per version the path ever had, so a
  // path saved in a large share of all commits is read from the other end: the newest commits first (stopping once
  // `limit` are found), with deletions taken from the list of all deletions.
  bool walk = false;
  const int plan = hq::fileSavesPlan.load();
  if (plan == 2) {
    walk = true;
  } else if (plan == 0) {
    int64_t pathRows = 0, commits = 0, deletions = 0;
    QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM file_versions WHERE normalized_path = ?", key)
                      .Scan(pathRows));
    QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COALESCE(MAX(rowid), 0) FROM commits").Scan(commits));
    const double walked = static_cast<double>(limit) * static_cast<double>(commits);
    if (static_cast<double>(pathRows) * static_cast<double>(pathRows) > walked) {
      QUILLOMAR_TRY(
          repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM change_events WHERE new_file_version_id IS NULL")
              .Scan(deletions));
      walk = deletions < pathRows;
    }
  }
  if (walk) return hq::FileSavesNewestFirst(ctx, repo, key, limit);
  static constexpr std::string_view query =
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, "
      "COALESCE(e.old_path, ''), COALESCE(e.new_content_hash, '') "
      "FROM file_versions nv JOIN change_events e ON e.new_file_version_id = nv.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE nv.normalized_path = ?1 AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "UNION ALL "
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, "
      "COALESCE(e.old_path, ''), COALESCE(e.new_content_hash, '') "
      "FROM file_versions ov JOIN change_events e ON e.old_file_version_id = ov.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE ov.normalized_path = ?1 AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "AND NOT EXISTS (SELECT 1 FROM file_versions x WHERE x.id = e.new_file_version_id) "
      "ORDER BY 3 DESC, 1 DESC LIMIT ?2";
  return hq::ScanSaves(repo.db.QueryContext(ctx, query, key, static_cast<int64_t>(limit)));
}

Result<DirectorySaves> ListDirectorySaves(const Context& ctx, Repository& repo, std::string_view directory,
                                          int limit) {
  if (!hq::Controlled(repo) || limit <= 0) return DirectorySaves{};
  std::string key = hq::TrimSlashes(pathrules::NormalizeRelativePath(hq::TrimSlashes(directory)));
  if (key == ".") key.clear();
  // With a key, the range holds exactly the key and the paths under it ("0" is the byte after "/"), so the path
  // index serves it; the LIKE keeps out siblings such as "docs.txt" that the range alone would let in.
  static constexpr std::string_view withKey =
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, nv.path, "
      "COALESCE(e.new_content_hash, '') "
      "FROM file_versions nv JOIN change_events e ON e.new_file_version_id = nv.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE nv.normalized_path >= ?1 AND nv.normalized_path < ?2 "
      "AND (nv.normalized_path = ?1 OR nv.normalized_path LIKE ?3 ESCAPE '\\') "
      "AND nv.entry_type = 'file' AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "UNION ALL "
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, ov.path, "
      "COALESCE(e.new_content_hash, '') "
      "FROM file_versions ov JOIN change_events e ON e.old_file_version_id = ov.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE ov.normalized_path >= ?1 AND ov.normalized_path < ?2 "
      "AND (ov.normalized_path = ?1 OR ov.normalized_path LIKE ?3 ESCAPE '\\') "
      "AND ov.entry_type = 'file' AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "AND NOT EXISTS (SELECT 1 FROM file_versions x WHERE x.id = e.new_file_version_id) "
      "ORDER BY 3 DESC, 1 DESC LIMIT ?4";
  static constexpr std::string_view whole =
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, nv.path, "
      "COALESCE(e.new_content_hash, '') "
      "FROM file_versions nv JOIN change_events e ON e.new_file_version_id = nv.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE nv.entry_type = 'file' AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "UNION ALL "
      "SELECT c.id, COALESCE(c.message, ''), c.created_at, COALESCE(c.created_by, ''), e.change_type, ov.path, "
      "COALESCE(e.new_content_hash, '') "
      "FROM file_versions ov JOIN change_events e ON e.old_file_version_id = ov.id "
      "JOIN commits c ON c.id = e.commit_id "
      "WHERE ov.entry_type = 'file' AND c.restorable = 1 AND e.change_type <> 'unchanged' "
      "AND NOT EXISTS (SELECT 1 FROM file_versions x WHERE x.id = e.new_file_version_id) "
      "ORDER BY 3 DESC, 1 DESC LIMIT ?1";
  const int64_t rowsWanted = static_cast<int64_t>(limit) + 1;
  auto rows = key.empty() ? repo.db.QueryContext(ctx, whole, rowsWanted)
                          : repo.db.QueryContext(ctx, withKey, key, key + "0", hq::EscapeLike(key) + "/%",
                                                 rowsWanted);
  if (!rows) return Fail(rows.error());
  DirectorySaves out;
  int64_t seen = 0;
  while (rows->Next()) {
    std::string idText, message, createdAt, createdBy, changeType, path, hash;
    if (auto st = rows->Scan(idText, message, createdAt, createdBy, changeType, path, hash); !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    auto parsed = rowObjectId(idText);
    if (!parsed) {
      (void)rows->Close();
      return Fail(parsed.error());
    }
    const objects::ObjectId id = *parsed;
    if (++seen > limit) {
      // The row past the limit: a Save it belongs to cannot be shown whole.
      if (!out.saves.empty() && out.saves.back().CommitID == id) out.saves.pop_back();
      out.complete = false;
      break;
    }
    if (out.saves.empty() || out.saves.back().CommitID != id) {
      out.saves.push_back(DirectorySave{id, std::move(message), std::move(createdAt), std::move(createdBy), {}});
    }
    std::replace(path.begin(), path.end(), '\\', '/');
    out.saves.back().Changes.push_back(DirectorySaveChange{std::move(path), std::move(changeType), std::move(hash)});
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// ---- Versioned Doveza state ----

namespace historyqueries_cpp {

// The state root a Files commit carries, as stored (empty: none).
Result<std::string> storedStateRoot(const Context& ctx, const objects::ObjectStore& store,
                                    const objects::ObjectId& id) {
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, store, id, c));
  if (c.Domain != commit::FilesDomain) return Failf("invalid Doveza parent");
  return std::move(c.StateRoot);
}

// A root is only handed on once it loads as an index over the store.
Result<objects::ObjectId> loadedStateRoot(const Context& ctx, const objects::ObjectStore& store,
                                          std::string_view root) {
  const stateindex::PersistentIndex index = stateindex::NewPersistentIndex(ctx, store);
  auto rootID = index.idToRead(root);
  if (!rootID) return Fail(rootID.error());
  auto loaded = index.load(*rootID, "");
  if (!loaded) return Fail(loaded.error());
  return *rootID;
}

}  // namespace historyqueries_cpp

Result<std::string> stateRootForCommit(const Context& ctx, const objects::ObjectStore& store,
                                       const std::optional<objects::ObjectId>& commitID,
                                       const std::optional<stateindex::IndexRoot>& knownRoot) {
  if (knownRoot) {
    // A replacement root is already a value: it is loaded as it is and only spelled out for the commit's text.
    if (!*knownRoot) return std::string();
    const stateindex::PersistentIndex index = stateindex::NewPersistentIndex(ctx, store);
    auto loaded = index.load(**knownRoot, "");
    if (!loaded) return Fail(loaded.error());
    return (*knownRoot)->Hex();
  }
  if (!commitID) return std::string();
  auto stored = hq::storedStateRoot(ctx, store, *commitID);
  if (!stored) return Fail(stored.error());
  // The parent's root is handed on in the spelling that commit stores, so a new commit repeats it byte for byte.
  if (stored->empty()) return stored;
  auto loaded = hq::loadedStateRoot(ctx, store, *stored);
  if (!loaded) return Fail(loaded.error());
  return stored;
}

Result<stateindex::IndexRoot> stateRootForCommit(const Context& ctx, const objects::ObjectStore& store,
                                                 const std::optional<objects::ObjectId>& commitID) {
  if (!commitID) return stateindex::IndexRoot();
  auto stored = hq::storedStateRoot(ctx, store, *commitID);
  if (!stored) return Fail(stored.error());
  if (stored->empty()) return stateindex::IndexRoot();
  auto loaded = hq::loadedStateRoot(ctx, store, *stored);
  if (!loaded) return Fail(loaded.error());
  return stateindex::IndexRoot(*loaded);
}

Result<StateAtCommit> StateAt(const Context& ctx, const Repository& repo,
                              const std::optional<objects::ObjectId>& commitID) {
  std::string root;
  if (commitID) {
    auto stored = hq::storedStateRoot(ctx, repo.objects, *commitID);
    if (!stored) return Fail(stored.error());
    if (!stored->empty()) {
      auto loaded = hq::loadedStateRoot(ctx, repo.objects, *stored);
      if (!loaded) return Fail(loaded.error());
    }
    root = std::move(*stored);
  }
  return StateAtCommit{stateindex::NewPersistentIndex(ctx, repo.objects), std::move(root)};
}

void SetFileSavesPlanForTesting(int plan) { hq::fileSavesPlan.store(plan); }

void SetCommitSummaryQueryCounting(bool on) {
  hq::countSummaries.store(on);
  hq::summaryQueries.store(0);
}

int64_t CommitSummaryQueries() { return hq::summaryQueries.load(); }

}  // namespace quillomar::repository
