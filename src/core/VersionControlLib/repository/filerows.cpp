#include "core/VersionControlLib/repository/filerows.h"
#include "core/VersionControlLib/repository/rowids.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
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

// The standard file row columns of the table named b.
constexpr std::string_view kBaseRowColumns =
    "b.id, b.path, b.normalized_path, b.file_type, b.size_bytes, COALESCE(b.modified_at, ''), "
    "COALESCE(b.content_hash, ''), COALESCE(b.manifest_hash, ''), b.is_binary, b.entry_type, "
    "COALESCE(b.metadata_json, '')";

// The change events of a commit from its drafts, which must equal `listed` element by element (else nullopt), with
// the row identities of the old and the new key.
template <class OldID, class NewID>
std::optional<std::vector<sharedChangeEvent>> recordedEvents(std::string_view commitID,
                                                             const std::vector<filetree::changeEventDraft>& drafts,
                                                             const std::vector<filetree::fileChange>& listed,
                                                             const OldID& oldID, const NewID& newID) {
  bool agrees = drafts.size() == listed.size();
  for (size_t i = 0; agrees && i < drafts.size(); ++i) agrees = filetree::fileChangeFor(drafts[i]) == listed[i];
  if (!agrees) return std::nullopt;
  std::vector<sharedChangeEvent> events;
  events.reserve(drafts.size());
  for (const auto& d : drafts) {
    sharedChangeEvent e;
    e.ID = fileChangeEventID(commitID, d.ChangeType, d.Path);
    e.Path = d.Path;
    e.OldPath = d.OldPath;
    e.ChangeType = d.ChangeType;
    e.OldContentHash = d.OldContentHash;
    e.NewContentHash = d.NewContentHash;
    e.SizeDelta = d.SizeDelta;
    if (!d.OldNormalizedPath.empty()) e.OldFileVersionID = oldID(d.OldNormalizedPath);
    if (!d.NewNormalizedPath.empty()) e.NewFileVersionID = newID(d.NewNormalizedPath);
    events.push_back(std::move(e));
  }
  return events;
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

Status requireProjectedCommit(const Context& ctx, Repository& repo, const objects::ObjectId& id) {
  const std::string commitID = id.Hex();
  int64_t count = 0;
  QUILLOMAR_TRY(repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM commits WHERE id = ?", commitID).Scan(count));
  if (count != 1) return Failf("file commit %s is not available in the repository projection", commitID);
  return Ok();
}

Result<filetree::FileVersionMap> projectedFileRows(const Context& ctx, Repository& repo,
                                                   const objects::ObjectId& id) {
  const std::string commitID = id.Hex();  // the text the rows are keyed and bound with
  if (repo.knownFileRows.holds(commitID)) return repo.knownFileRows.rows;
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

Result<fileRowsBase> fileRowsBaseOf(const Context& ctx, Repository& repo, const objects::ObjectId& parent,
                                    const filetree::FileVersionMap& parentRows) {
  const std::string parentID = parent.Hex();
  std::string owner, base;
  QUILLOMAR_TRY(repo.db
                    .QueryRowContext(ctx,
                                     "SELECT o.id, COALESCE(o.file_rows_base_id, '') FROM commits c "
                                     "JOIN commits o ON o.id = COALESCE(c.file_rows_commit_id, c.id) WHERE c.id = ?",
                                     parentID)
                    .Scan(owner, base));
  fileRowsBase out;
  if (base.empty()) {
    auto ownerID = rowObjectId(owner);
    if (!ownerID) return Fail(ownerID.error());
    out.id = *ownerID;
    out.rows = parentRows;
    return out;
  }
  const std::string sql = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                          " FROM file_versions WHERE commit_id = ? AND is_deleted = 0";
  const std::array<sqlitepool::Arg, 1> args{sqlitepool::Arg(base)};
  auto rows = filerows_cpp::queryRows(ctx, repo, sql, args);
  if (!rows) return Fail(rows.error());
  auto baseID = rowObjectId(base);
  if (!baseID) return Fail(baseID.error());
  out.id = *baseID;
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

Result<fileTreeProjectionResult> fileTreeProjection(const Context& ctx, Repository& repo,
                                                    const objects::ObjectId& id,
                                                    const std::optional<objects::ObjectId>& parent,
                                                    std::vector<filetree::sharedFileVersion> versions,
                                                    const commit::SharedCommit& c,
                                                    const std::vector<filetree::fileChange>& listed) {
  // Row identities are derived from the commit's text.
  const std::string commitID = id.Hex();
  const std::string parentID = optionalObjectIdHex(parent);
  filetree::FileVersionMap parentRows;
  fileRowsBase base;
  if (parent) {
    auto rows = projectedFileRows(ctx, repo, *parent);
    if (!rows) return Fail(rows.error());
    parentRows = std::move(*rows);
    auto b = fileRowsBaseOf(ctx, repo, *parent, parentRows);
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
  if (!base.id || deltaRows * 100 > static_cast<int64_t>(versions.size()) * 50) {
    plan.rowsBase.reset();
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
  auto events = filerows_cpp::recordedEvents(
      commitID, drafts, listed,
      [&](const std::string& key) {
        auto p = parentRows.find(key);
        return p == parentRows.end() ? std::string() : p->second.ID;
      },
      [&](const std::string& key) {
        auto n = identities.find(key);
        return n == identities.end() ? std::string() : n->second;
      });
  if (!events) return Failf("file commit %s lists changes that differ from its trees", commitID);
  out.events = std::move(*events);
  return out;
}

Result<projectedRowsOf> projectedRowsOf::read(const Context& ctx, Repository& repo, const objects::ObjectId& id) {
  projectedRowsOf out;
  if (repo.knownFileRows.holds(id.Hex())) {
    out.known_ = &repo.knownFileRows.rows;
    return out;
  }
  auto rows = projectedFileRows(ctx, repo, id);
  if (!rows) return Fail(rows.error());
  out.read_ = std::move(*rows);
  return out;
}

const filetree::FileVersion* projectedRowsOf::find(const std::string& key) const {
  if (known_ != nullptr) {
    auto it = known_->find(key);
    return it == known_->end() ? nullptr : &it->second;
  }
  auto it = read_.find(key);
  return it == read_.end() ? nullptr : &it->second;
}

size_t projectedRowsOf::size() const { return known_ != nullptr ? known_->size() : read_.size(); }

void projectedRowsOf::forEach(const std::function<void(const filetree::FileVersion&)>& visit) const {
  if (known_ != nullptr) {
    for (const auto& entry : *known_) visit(entry.second);
    return;
  }
  for (const auto& entry : read_) visit(entry.second);
}

filetree::sharedFileVersion sharedEntryOfRow(const filetree::FileVersion& row) {
  filetree::sharedFileVersion v;
  v.ID = row.ID;
  v.Path = row.Path;
  v.NormalizedPath = row.NormalizedPath;
  v.FileType = row.FileType;
  v.SizeBytes = row.SizeBytes;
  v.ModifiedAt = row.ModifiedAt;
  v.ContentHash = row.ContentHash;
  v.ManifestHash = row.ManifestHash;
  v.IsBinary = row.IsBinary;
  v.EntryType = std::string(row.IsDirectory ? filetree::sharedEntryTypeDirectory : filetree::sharedEntryTypeFile);
  if (!filetree::emptyFileMetadata(row.Metadata)) v.Metadata = row.Metadata;
  return v;
}

Result<filetree::FileVersion> writtenFileRow(const filetree::sharedFileVersion& entry) {
  filetree::FileVersion row;
  row.ID = entry.ID;
  row.Path = entry.Path;
  row.NormalizedPath = entry.NormalizedPath;
  row.FileType = entry.FileType;
  row.SizeBytes = entry.SizeBytes;
  row.ModifiedAt = entry.ModifiedAt;
  row.ContentHash = entry.ContentHash;
  row.ManifestHash = entry.ManifestHash;
  row.IsBinary = entry.IsBinary;
  row.IsDirectory = entry.EntryType == filetree::sharedEntryTypeDirectory;
  if (!filetree::emptyFileMetadata(entry.Metadata)) {
    // Through the same text the row stores, so the record equals the one a read of the row decodes.
    auto text = json::Marshal(*entry.Metadata);
    if (!text) return Fail(text.error());
    filetree::FileMetadata m;
    QUILLOMAR_TRY(m.UnmarshalJSON(*text));
    row.Metadata = std::move(m);
  }
  return row;
}

void followProjectedRows(Repository& repo, std::string_view commitID, std::string_view parentID,
                         const fileTreeProjectionResult& projection, bool written) {
  fileRowsCache& cache = repo.knownFileRows;
  if (!cache.followProjection) return;
  const fileRowsPlan& plan = projection.plan;
  const bool fromParent = !parentID.empty() && cache.holds(parentID);
  if (!written) {
    // Another writer's rows: most likely the same, but only a read can say.
    cache.clear();
    return;
  }
  if (plan.reusesParentRows) {
    if (!fromParent) {
      cache.clear();
      return;
    }
    cache.commitID = std::string(commitID);
    return;
  }
  if (!plan.rowsBase) {
    filetree::FileVersionMap rows;
    rows.reserve(plan.ownedRows.size());
    for (const auto& entry : plan.ownedRows) {
      auto row = writtenFileRow(entry);
      if (!row) {
        cache.clear();
        return;
      }
      rows.insert_or_assign(entry.NormalizedPath, std::move(*row));
    }
    cache.rows = std::move(rows);
    cache.commitID = std::string(commitID);
    return;
  }
  if (!fromParent || !projection.rowChanges) {
    cache.clear();
    return;
  }
  for (const auto& change : *projection.rowChanges) {
    if (change.second) {
      cache.rows.insert_or_assign(change.first, *change.second);
    } else {
      cache.rows.erase(change.first);
    }
  }
  cache.commitID = std::string(commitID);
}

std::optional<fileTreeProjectionResult> fileTreeDeltaProjection(const Context& ctx, Repository& repo,
                                                                const objects::ObjectId& id,
                                                                const objects::ObjectId& parent,
                                                                const projectedRowsOf& parentRows,
                                                                const fileTreeDelta& delta,
                                                                const commit::SharedCommit& c,
                                                                const std::vector<filetree::fileChange>& listed) {
  // Rows are bound, and their identities derived, with the ids' text.
  const std::string commitID = id.Hex();
  const std::string parentID = parent.Hex();
  using filetree::FileVersion;
  // Every entry the trees share is the parent's row carried over, which the full projection finds equal to that row;
  // a row it would not find equal to itself, or a file a restorable commit cannot restore, is for it to judge.
  bool regular = true;
  parentRows.forEach([&](const FileVersion& row) {
    if (!regular || delta.contains(row.NormalizedPath)) return;
    if (c.Restorable && !row.IsDirectory && row.ManifestHash.empty()) regular = false;
    if (!filetree::emptyFileMetadata(row.Metadata) && !filetree::sameFileMetadata(row.Metadata, row.Metadata)) {
      regular = false;
    }
  });
  if (!regular) return std::nullopt;

  // The owner of the parent's rows, and the base those rows amend (empty: the owner's rows are complete and are
  // the base themselves).
  std::string owner, baseID;
  if (!repo.db
           .QueryRowContext(ctx,
                            "SELECT o.id, COALESCE(o.file_rows_base_id, '') FROM commits c "
                            "JOIN commits o ON o.id = COALESCE(c.file_rows_commit_id, c.id) WHERE c.id = ?",
                            parentID)
           .Scan(owner, baseID)) {
    return std::nullopt;
  }
  const bool ownerIsBase = baseID.empty();

  // An owner that amends a base: its own rows, kept and deleted, and the base's rows at those keys and at the keys
  // that changed. That is everything a child measured against the same base can differ in.
  std::map<std::string, FileVersion> ownerRows, ownerDeletions;
  filetree::FileVersionMap baseRows;
  if (!ownerIsBase) {
    const std::string ownedSQL = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                                 ", CASE is_deleted WHEN 0 THEN '' ELSE 'deleted' END FROM file_versions "
                                 "WHERE commit_id = ?";
    auto rows = repo.db.QueryContext(ctx, ownedSQL, owner);
    if (!rows) return std::nullopt;
    while (rows->Next()) {
      std::string deleted;
      auto v = filetree::scanFileVersion(*rows, &deleted);
      if (!v) {
        (void)rows->Close();
        return std::nullopt;
      }
      std::string key = v->NormalizedPath;
      (deleted.empty() ? ownerRows : ownerDeletions).insert_or_assign(std::move(key), std::move(*v));
    }
    if (!rows->Close()) return std::nullopt;
    // CROSS JOIN keeps the owner's few rows as the outer loop: left to itself the planner walks every row of the
    // base and looks each up among the owner's, which costs the size of the Doveza instead of the size of the delta.
    const std::string baseSQL = std::string("SELECT ") + std::string(filerows_cpp::kBaseRowColumns) +
                                " FROM file_versions o CROSS JOIN file_versions b ON b.commit_id = ? AND "
                                "b.normalized_path = o.normalized_path WHERE o.commit_id = ? AND b.is_deleted = 0";
    const std::array<sqlitepool::Arg, 2> baseArgs{sqlitepool::Arg(baseID), sqlitepool::Arg(owner)};
    auto atOwned = filerows_cpp::queryRows(ctx, repo, baseSQL, baseArgs);
    if (!atOwned) return std::nullopt;
    for (auto& v : *atOwned) {
      std::string key = v.NormalizedPath;
      baseRows.insert_or_assign(std::move(key), std::move(v));
    }
    const std::string keySQL = std::string("SELECT ") + std::string(filerows_cpp::kRowColumns) +
                               " FROM file_versions WHERE commit_id = ? AND normalized_path = ? AND is_deleted = 0";
    for (const auto& entry : delta) {
      if (baseRows.contains(entry.first)) continue;
      const std::array<sqlitepool::Arg, 2> keyArgs{sqlitepool::Arg(baseID), sqlitepool::Arg(entry.first)};
      auto at = filerows_cpp::queryRows(ctx, repo, keySQL, keyArgs);
      if (!at) return std::nullopt;
      for (auto& v : *at) baseRows.insert_or_assign(entry.first, std::move(v));
    }
  }
  const auto baseRow = [&](const std::string& key) -> const FileVersion* {
    if (ownerIsBase) return parentRows.find(key);
    auto it = baseRows.find(key);
    return it == baseRows.end() ? nullptr : &it->second;
  };

  fileTreeProjectionResult out;
  fileRowsPlan& plan = out.plan;
  plan.rowsBase = objects::ParseObjectId(ownerIsBase ? owner : baseID);
  if (!plan.rowsBase) return std::nullopt;  // a damaged row: the full projection says what is wrong
  std::vector<filetree::sharedFileVersion>& owned = plan.ownedRows;
  std::vector<FileVersion>& deletions = plan.deletionRows;
  const auto deletionOf = [&](const FileVersion& baseRow, const std::string& key) {
    FileVersion gone = baseRow;
    gone.ID = fileRowID(commitID, key);
    deletions.push_back(std::move(gone));
  };

  // The rows read back once written, where they differ from the parent's: the owned rows are added at the end.
  fileRowChanges changes;

  // The changed keys, as the full projection treats each entry.
  int64_t added = 0, removed = 0;
  bool reuses = true;
  std::map<std::string, std::string> identities;
  filetree::FileVersionMap before;
  filetree::FileMap after;
  for (const auto& [key, entry] : delta) {
    const FileVersion* p = parentRows.find(key);
    if (p != nullptr) before.emplace(key, *p);
    if (!entry) {
      if (p == nullptr) continue;
      ++removed;
      changes.insert_or_assign(key, std::nullopt);
      if (const FileVersion* b = baseRow(key)) deletionOf(*b, key);
      continue;
    }
    filetree::sharedFileVersion v = *entry;
    if (p == nullptr) ++added;
    v.ModifiedAt = c.CreatedAt;
    if (p != nullptr) {
      v.ModifiedAt = p->ModifiedAt;
      if (!sameProjectedFile(v, *p)) v.ModifiedAt = c.CreatedAt;
    }
    const bool sameAsParent = p != nullptr && sameProjectedFile(v, *p);
    if (!sameAsParent) reuses = false;
    const FileVersion* b = baseRow(key);
    if (sameAsParent && b != nullptr && sameProjectedFile(v, *b)) {
      v.ID = b->ID;
      changes.insert_or_assign(key, *b);  // the base's row itself, as it reads
    } else {
      v.ID = fileRowID(commitID, key);
      owned.push_back(v);
    }
    identities[key] = v.ID;
    after[key] = filerows_cpp::changeFileOf(v);
  }

  // The keys the trees share: the parent's rows. Those the parent sees through the base stay seen through it; those
  // its owner holds are owned again unless they equal the base's row, and the owner's deletions stay deletions
  // unless the key came back.
  if (!ownerIsBase) {
    for (const auto& [key, row] : ownerRows) {
      if (delta.contains(key)) continue;
      const FileVersion* p = parentRows.find(key);
      if (p == nullptr || p->ID != row.ID) return std::nullopt;
      filetree::sharedFileVersion v = sharedEntryOfRow(*p);
      const FileVersion* b = baseRow(key);
      if (b != nullptr && sameProjectedFile(v, *b)) {
        // Seen through the base again: the base's row, not the owner's that the parent read.
        changes.insert_or_assign(key, *b);
        continue;
      }
      v.ID = fileRowID(commitID, key);
      owned.push_back(std::move(v));
    }
    for (const auto& [key, row] : ownerDeletions) {
      if (parentRows.find(key) != nullptr) return std::nullopt;
      auto d = delta.find(key);
      if (d != delta.end() && d->second) continue;
      if (const FileVersion* b = baseRow(key)) deletionOf(*b, key);
    }
  }
  std::sort(owned.begin(), owned.end(), [](const filetree::sharedFileVersion& a, const filetree::sharedFileVersion& b) {
    return a.NormalizedPath < b.NormalizedPath;
  });
  std::sort(deletions.begin(), deletions.end(),
            [](const FileVersion& a, const FileVersion& b) { return a.NormalizedPath < b.NormalizedPath; });

  const int64_t entries = static_cast<int64_t>(parentRows.size()) + added - removed;
  plan.reusesParentRows = reuses && added == removed;
  // Complete rows are the full projection's to write.
  const int64_t deltaRows = static_cast<int64_t>(owned.size() + deletions.size());
  if (deltaRows * 100 > entries * 50) return std::nullopt;

  const auto drafts = filetree::buildChangeEvents(before, after);
  auto events = filerows_cpp::recordedEvents(
      commitID, drafts, listed,
      [&](const std::string& key) {
        auto p = before.find(key);
        return p == before.end() ? std::string() : p->second.ID;
      },
      [&](const std::string& key) {
        auto n = identities.find(key);
        return n == identities.end() ? std::string() : n->second;
      });
  if (!events) return std::nullopt;
  out.events = std::move(*events);
  bool known = true;
  for (const auto& v : owned) {
    auto row = writtenFileRow(v);
    if (!row) {
      known = false;
      break;
    }
    changes.insert_or_assign(v.NormalizedPath, std::move(*row));
  }
  if (known) out.rowChanges = std::move(changes);
  return out;
}

keyBounds underBounds(std::string_view directory) {
  std::string key(filerows_cpp::trimSlashes(pathrules::NormalizeRelativePath(filerows_cpp::trimSlashes(directory))));
  if (key.empty() || key == ".") return keyBounds{"", std::string(filerows_cpp::kAboveEveryKey)};
  return keyBounds{key + "/", key + "0"};
}

Result<std::vector<filetree::FileVersion>> FilesUnderAtCommit(const Context& ctx, Repository& repo,
                                                              const objects::ObjectId& id, std::string_view directory,
                                                              std::string_view cursor, int64_t limit) {
  QUILLOMAR_TRY(requireProjectedCommit(ctx, repo, id));
  const std::string commitID = id.Hex();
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
                                                                const objects::ObjectId& id,
                                                                std::string_view directory, std::string_view suffix,
                                                                std::string_view cursor, int64_t limit) {
  QUILLOMAR_TRY(requireProjectedCommit(ctx, repo, id));
  const std::string commitID = id.Hex();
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
