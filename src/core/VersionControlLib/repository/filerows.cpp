#include "core/VersionControlLib/repository/filerows.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/VersionControlLib/filetree/metadatachanges.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"

namespace quillomar::repository {

namespace filerows_cpp {

// The standard file row columns, in the order scanFileVersion reads them.
constexpr std::string_view kRowColumns =
    "id, path, normalized_path, file_type, size_bytes, COALESCE(modified_at, ''), COALESCE(content_hash, ''), "
    "COALESCE(manifest_hash, ''), is_binary, entry_type, COALESCE(metadata_json, '')";

// U+10FFFF, the largest character: above every key.
constexpr std::string_view kAboveEveryKey = "\xF4\x8F\xBF\xBF";

std::string derivedID(std::initializer_list<std::string_view> parts) {
  std::string name;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) name.push_back('\0');
    name.append(p);
    first = false;
  }
  return NewV5(NamespaceOID(), name).String();
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The change comparison's view of a version.
filetree::File changeFileOf(const filetree::sharedFileVersion& v) {
  filetree::File f;
  f.Path = v.Path;
  f.NormalizedPath = v.NormalizedPath;
  f.FileType = v.FileType;
  f.SizeBytes = v.SizeBytes;
  f.ContentHash = v.ContentHash;
  f.IsBinary = v.IsBinary;
  f.IsDirectory = v.EntryType == filetree::sharedEntryTypeDirectory;
  f.Metadata = v.Metadata;
  return f;
}

Result<std::vector<filetree::FileVersion>> queryRows(const Context& ctx, Repository& repo, std::string_view sql,
                                                     std::span<const sqlitepool::Arg> args) {
  auto rows = repo.db.QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  return scanFileVersions(*rows);
}

}  // namespace filerows_cpp

void ToJSON(json::Writer& w, const sharedChangeEvent& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("path", e.Path);
  w.FieldOmitEmpty("oldPath", e.OldPath);
  w.Field("changeType", e.ChangeType);
  w.FieldOmitEmpty("oldFileVersionId", e.OldFileVersionID);
  w.FieldOmitEmpty("newFileVersionId", e.NewFileVersionID);
  w.FieldOmitEmpty("oldContentHash", e.OldContentHash);
  w.FieldOmitEmpty("newContentHash", e.NewContentHash);
  w.Field("sizeDelta", e.SizeDelta);
  w.EndObject();
}

std::string fileRowID(std::string_view commitID, std::string_view normalizedPath) {
  return filerows_cpp::derivedID({commitID, "file", normalizedPath});
}

std::string fileChangeEventID(std::string_view commitID, std::string_view changeType, std::string_view path) {
  return filerows_cpp::derivedID({commitID, "change", changeType, path});
}

Result<std::vector<filetree::FileVersion>> scanFileVersions(sqlitepool::Rows& rows) {
  std::vector<filetree::FileVersion> out;
  while (rows.Next()) {
    auto v = filetree::scanFileVersion(rows);
    if (!v) {
      (void)rows.Close();
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
  }
  QUILLOMAR_TRY(rows.Close());
  return out;
}

Status requireProjectedCommit(const Context& ctx, Repository& repo, std::string_view commitID) {
  if (TrimSpace(commitID).empty()) return Failf("commit id is required");
  int64_t count = 0;
  QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM commits WHERE id = ?", commitID).Scan(count));
  if (count != 1) return Failf("file commit %s is not available in the repository projection", commitID);
  return Ok();
}

Result<filetree::FileVersionMap> projectedFileRows(const Context& ctx, Repository& repo, std::string_view commitID) {
  if (!repo.knownFileRows.commitID.empty() && repo.knownFileRows.commitID == commitID) {
    return filetree::FileVersionMap(repo.knownFileRows.rows.begin(), repo.knownFileRows.rows.end());
  }
  int64_t count = 0;
  QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM commits WHERE id = ?", commitID).Scan(count));
  if (count != 1) return Failf("file commit %s is not available in the repository projection", commitID);
  const std::string sql = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                          " FROM commit_file_rows WHERE commit_id = ? AND is_deleted = 0 ORDER BY normalized_path";
  const std::array<sqlitepool::Arg, 1> args{sqlitepool::Arg(commitID)};
  auto rows = filerows_cpp::queryRows(ctx, repo, sql, args);
  if (!rows) return Fail(rows.error());
  filetree::FileVersionMap out;
  out.reserve(rows->size());
  for (auto& v : *rows) {
    std::string key = v.NormalizedPath;
    out.emplace(std::move(key), std::move(v));
  }
  return out;
}

Result<fileRowsBase> fileRowsBaseOf(const Context& ctx, Repository& repo, std::string_view parentID,
                                    const filetree::FileVersionMap& parentRows) {
  std::string owner, base;
  QUILLOMAR_TRY(repo.db
                    .QueryRowContext(ctx,
                                     "SELECT o.id, COALESCE(o.file_rows_base_id, '') FROM commits c "
                                     "JOIN commits o ON o.id = COALESCE(c.file_rows_commit_id, c.id) WHERE c.id = ?",
                                     parentID)
                    .Scan(owner, base));
  fileRowsBase out;
  if (base.empty()) {
    out.id = std::move(owner);
    out.rows = parentRows;
    return out;
  }
  const std::string sql = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                          " FROM file_versions WHERE commit_id = ? AND is_deleted = 0";
  const std::array<sqlitepool::Arg, 1> args{sqlitepool::Arg(base)};
  auto rows = filerows_cpp::queryRows(ctx, repo, sql, args);
  if (!rows) return Fail(rows.error());
  out.id = std::move(base);
  out.rows.reserve(rows->size());
  for (auto& v : *rows) {
    std::string key = v.NormalizedPath;
    out.rows.emplace(std::move(key), std::move(v));
  }
  return out;
}

bool sameProjectedFile(const filetree::sharedFileVersion& v, const filetree::FileVersion& row) {
  return v.NormalizedPath == row.NormalizedPath && v.Path == row.Path && v.FileType == row.FileType &&
         v.SizeBytes == row.SizeBytes && v.ModifiedAt == row.ModifiedAt && v.ContentHash == row.ContentHash &&
         v.ManifestHash == row.ManifestHash && v.IsBinary == row.IsBinary &&
         (v.EntryType == filetree::sharedEntryTypeDirectory) == row.IsDirectory &&
         filetree::sameFileMetadata(v.Metadata, row.Metadata);
}

Result<fileTreeProjectionResult> fileTreeProjection(const Context& ctx, Repository& repo, std::string_view commitID,
                                                    std::string_view parentID,
                                                    std::vector<filetree::sharedFileVersion> versions,
                                                    const commit::SharedCommit& c,
                                                    const std::vector<filetree::fileChange>& listed) {
  filetree::FileVersionMap parentRows;
  fileRowsBase base;
  if (!parentID.empty()) {
    auto rows = projectedFileRows(ctx, repo, parentID);
    if (!rows) return Fail(rows.error());
    parentRows = std::move(*rows);
    auto b = fileRowsBaseOf(ctx, repo, parentID, parentRows);
    if (!b) return Fail(b.error());
    base = std::move(*b);
  }

  fileTreeProjectionResult out;
  fileRowsPlan& plan = out.plan;
  plan.reusesParentRows = !parentID.empty() && versions.size() == parentRows.size();

  // A row's modification time is the creation time of the commit that last changed the entry along the first
  // parents: an entry equal to the parent's row in everything else keeps the row's time.
  for (auto& v : versions) {
    v.ModifiedAt = c.CreatedAt;
    auto p = parentRows.find(v.NormalizedPath);
    if (p == parentRows.end()) continue;
    v.ModifiedAt = p->second.ModifiedAt;
    if (!sameProjectedFile(v, p->second)) v.ModifiedAt = c.CreatedAt;
  }

  std::unordered_map<std::string, std::string> identities;
  identities.reserve(versions.size());
  filetree::FileMap files;
  files.reserve(versions.size());
  for (auto& v : versions) {
    auto p = parentRows.find(v.NormalizedPath);
    const bool sameAsParent = p != parentRows.end() && sameProjectedFile(v, p->second);
    if (!sameAsParent) plan.reusesParentRows = false;
    auto b = base.rows.find(v.NormalizedPath);
    if (sameAsParent && b != base.rows.end() && sameProjectedFile(v, b->second)) {
      v.ID = b->second.ID;  // seen through the base's row
    } else {
      v.ID = fileRowID(commitID, v.NormalizedPath);
      plan.ownedRows.push_back(v);
    }
    identities[v.NormalizedPath] = v.ID;
    files[v.NormalizedPath] = filerows_cpp::changeFileOf(v);
  }
  plan.rowsBase = base.id;
  for (const auto& [key, row] : base.rows) {
    if (files.contains(key)) continue;
    filetree::FileVersion gone = row;
    gone.ID = fileRowID(commitID, key);
    plan.deletionRows.push_back(std::move(gone));
  }

  // A delta is kept only while it holds at most half as many rows as the commit has entries, so a reader never
  // merges more than one base with one delta.
  const int64_t deltaRows = static_cast<int64_t>(plan.ownedRows.size() + plan.deletionRows.size());
  if (base.id.empty() || deltaRows * 100 > static_cast<int64_t>(versions.size()) * 50) {
    plan.rowsBase.clear();
    plan.deletionRows.clear();
    plan.ownedRows.clear();
    plan.ownedRows.reserve(versions.size());
    for (auto& v : versions) {
      v.ID = fileRowID(commitID, v.NormalizedPath);
      identities[v.NormalizedPath] = v.ID;
      plan.ownedRows.push_back(v);
    }
  }

  const auto drafts = filetree::buildChangeEvents(parentRows, files);
  bool agrees = drafts.size() == listed.size();
  for (size_t i = 0; agrees && i < drafts.size(); ++i) agrees = filetree::fileChangeFor(drafts[i]) == listed[i];
  if (!agrees) return Failf("file commit %s lists changes that differ from its trees", commitID);

  out.events.reserve(drafts.size());
  for (const auto& d : drafts) {
    sharedChangeEvent e;
    e.ID = fileChangeEventID(commitID, d.ChangeType, d.Path);
    e.Path = d.Path;
    e.OldPath = d.OldPath;
    e.ChangeType = d.ChangeType;
    e.OldContentHash = d.OldContentHash;
    e.NewContentHash = d.NewContentHash;
    e.SizeDelta = d.SizeDelta;
    if (!d.OldNormalizedPath.empty()) {
      if (auto p = parentRows.find(d.OldNormalizedPath); p != parentRows.end()) e.OldFileVersionID = p->second.ID;
    }
    if (!d.NewNormalizedPath.empty()) {
      if (auto n = identities.find(d.NewNormalizedPath); n != identities.end()) e.NewFileVersionID = n->second;
    }
    out.events.push_back(std::move(e));
  }
  return out;
}

keyBounds underBounds(std::string_view directory) {
  std::string key(filerows_cpp::trimSlashes(pathrules::NormalizeRelativePath(filerows_cpp::trimSlashes(directory))));
  if (key.empty() || key == ".") return keyBounds{"", std::string(filerows_cpp::kAboveEveryKey)};
  return keyBounds{key + "/", key + "0"};
}

Result<std::vector<filetree::FileVersion>> FilesUnderAtCommit(const Context& ctx, Repository& repo,
                                                              std::string_view commitID, std::string_view directory,
                                                              std::string_view cursor, int64_t limit) {
  QUILLOMAR_TRY(requireProjectedCommit(ctx, repo, commitID));
  keyBounds bounds = underBounds(directory);
  if (!cursor.empty()) {
    // Strictly after the cursor: its key followed by the smallest byte.
    std::string after = pathrules::NormalizeRelativePath(cursor);
    after.push_back('\0');
    if (after >= bounds.lower) bounds.lower = std::move(after);
  }
  const std::string sql = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                          " FROM commit_file_rows WHERE commit_id = ? AND normalized_path >= ? AND "
                          "normalized_path < ? AND is_deleted = 0 AND entry_type <> 'directory' "
                          "ORDER BY normalized_path LIMIT ?";
  const std::array<sqlitepool::Arg, 4> args{sqlitepool::Arg(commitID), sqlitepool::Arg(bounds.lower),
                                            sqlitepool::Arg(bounds.upper),
                                            sqlitepool::Arg(limit > 0 ? limit : int64_t{-1})};
  return filerows_cpp::queryRows(ctx, repo, sql, args);
}

Result<std::vector<filetree::FileVersion>> NamedFilesInAtCommit(const Context& ctx, Repository& repo,
                                                                std::string_view commitID, std::string_view directory,
                                                                std::string_view suffix, std::string_view cursor,
                                                                int64_t limit) {
  QUILLOMAR_TRY(requireProjectedCommit(ctx, repo, commitID));
  const keyBounds bounds = underBounds(directory);
  // SQLite's substr counts characters of text, as the rule does.
  const int64_t k = static_cast<int64_t>(RuneCount(bounds.lower)) + 1;
  const std::string sql = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                          " FROM commit_file_rows WHERE commit_id = ? AND normalized_path >= ? AND "
                          "normalized_path < ? AND instr(substr(normalized_path, ?), '/') = 0 AND is_deleted = 0 "
                          "AND entry_type <> 'directory'";
  const std::array<sqlitepool::Arg, 4> args{sqlitepool::Arg(commitID), sqlitepool::Arg(bounds.lower),
                                            sqlitepool::Arg(bounds.upper), sqlitepool::Arg(k)};
  auto rows = filerows_cpp::queryRows(ctx, repo, sql, args);
  if (!rows) return Fail(rows.error());

  const size_t suffixChars = RuneCount(suffix);
  std::vector<std::pair<std::string, filetree::FileVersion>> named;
  for (auto& v : *rows) {
    const size_t slash = v.Path.rfind('/');
    std::string_view baseName = slash == std::string::npos ? std::string_view(v.Path)
                                                           : std::string_view(v.Path).substr(slash + 1);
    if (!baseName.ends_with(suffix)) continue;
    // The name: the base name without its last suffixChars characters.
    std::string_view name = baseName;
    for (size_t i = 0; i < suffixChars && !name.empty(); ++i) {
      name.remove_suffix(std::max<size_t>(DecodeLastRune(name).size, 1));
    }
    if (!(name > cursor)) continue;
    named.emplace_back(std::string(name), std::move(v));
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<filetree::FileVersion> out;
  for (auto& n : named) {
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(n.second));
  }
  return out;
}

}  // namespace quillomar::repository
