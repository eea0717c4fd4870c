#include "core/VersionControlLib/filetree/metadatachanges.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/base/utf8.h"

namespace quillomar::filetree {

namespace metadatachanges_detail {

std::atomic<bool> counting{false};
std::atomic<int64_t> fullQueries{0};

// The columns scanFileVersion reads, in its order.
constexpr std::string_view kFileVersionColumns =
    "id, path, normalized_path, file_type, size_bytes, modified_at, content_hash, manifest_hash, is_binary, "
    "entry_type, metadata_json";

Result<std::optional<FileMetadata>> DecodeMetadata(std::string_view text) {
  if (text.empty()) return std::optional<FileMetadata>();
  FileMetadata m;
  QUILLOMAR_TRY(m.UnmarshalJSON(text));
  return std::optional<FileMetadata>(std::move(m));
}

// The metadata text and entry type of a commit's row at a path; nullopt when there is no row.
struct rowMetadata {
  std::string metadata;
  std::string entryType;
};
Result<std::optional<rowMetadata>> MetadataAt(const Context& ctx, const metadataHistory& repo, std::string_view commit,
                                              std::string_view path) {
  sqlitepool::DB db = repo.db;
  auto rows = db.QueryContext(ctx,
                              "SELECT COALESCE(metadata_json, ''), COALESCE(entry_type, '') FROM commit_file_rows "
                              "WHERE commit_id = ? AND normalized_path = ? AND is_deleted = 0 LIMIT 1",
                              commit, path);
  if (!rows) return Fail(rows.error());
  std::optional<rowMetadata> out;
  if (rows->Next()) {
    rowMetadata r;
    if (auto st = rows->Scan(r.metadata, r.entryType); !st) return Fail(st.error());
    out = std::move(r);
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Result<FileVersion> VersionAt(const Context& ctx, const metadataHistory& repo, std::string_view commit,
                              std::string_view path) {
  sqlitepool::DB db = repo.db;
  auto rows = db.QueryContext(ctx,
                              std::string("SELECT ") + std::string(kFileVersionColumns) +
                                  " FROM commit_file_rows WHERE commit_id = ? AND normalized_path = ? AND "
                                  "is_deleted = 0 LIMIT 1",
                              commit, path);
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) {
    QUILLOMAR_TRY(rows->Close());
    return Fail(sqlitepool::ErrNoRows());
  }
  auto v = scanFileVersion(*rows);
  QUILLOMAR_TRY(rows->Close());
  return v;
}

// The normalized paths the commit has among the differences from its parent; nullopt when the comparison failed.
std::optional<std::vector<std::string>> metadataCandidatePaths(const Context& ctx, const metadataHistory& repo,
                                                               std::string_view commit, std::string_view parent) {
  if (parent.empty() || !repo.DiffFilesAt) return std::nullopt;
  std::vector<std::string> paths;
  auto st =
      repo.DiffFilesAt(ctx, parent, commit, [&](const PortableFileEntry*, const PortableFileEntry* now) -> Status {
        if (now != nullptr) paths.push_back(now->NormalizedPath);
        return Ok();
      });
  if (!st) return std::nullopt;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<std::vector<FileMetadataChange>> metadataChangesAtPaths(const Context& ctx, const metadataHistory& repo,
                                                               std::string_view commit, std::string_view parent,
                                                               const std::vector<std::string>& paths) {
  std::vector<FileMetadataChange> out;
  for (const std::string& path : paths) {
    auto row = MetadataAt(ctx, repo, commit, path);
    if (!row) return Fail(row.error());
    if (!*row || (*row)->metadata.empty() || (*row)->entryType == sharedEntryTypeDirectory) continue;
    auto before = MetadataAt(ctx, repo, parent, path);
    if (!before) return Fail(before.error());
    const std::string previous = *before ? (*before)->metadata : std::string();
    if (previous == (*row)->metadata) continue;
    auto version = VersionAt(ctx, repo, commit, path);
    if (!version) return Fail(version.error());
    FileMetadataChange change{std::move(*version), {}};
    auto decoded = DecodeMetadata(previous);
    if (!decoded) return Fail(decoded.error());
    if (*decoded) change.Previous.push_back(std::move(**decoded));
    out.push_back(std::move(change));
  }
  return out;
}

Result<std::vector<FileMetadataChange>> allMetadataChanges(const Context& ctx, const metadataHistory& repo,
                                                           std::string_view commit, std::string_view parent) {
  if (counting.load()) fullQueries.fetch_add(1);
  std::string query = "SELECT ";
  for (std::string_view rest = kFileVersionColumns;;) {
    const size_t comma = rest.find(", ");
    query += "c.";
    query += rest.substr(0, comma);
    if (comma == std::string_view::npos) break;
    query += ", ";
    rest.remove_prefix(comma + 2);
  }
  query +=
      ", COALESCE(p.metadata_json, '') FROM commit_file_rows c LEFT JOIN commit_file_rows p "
      "ON p.commit_id = ? AND p.normalized_path = c.normalized_path AND p.is_deleted = 0 "
      "WHERE c.commit_id = ? AND c.is_deleted = 0 AND COALESCE(c.entry_type, '') <> 'directory' "
      "AND COALESCE(c.metadata_json, '') <> '' AND COALESCE(c.metadata_json, '') <> COALESCE(p.metadata_json, '') "
      "ORDER BY c.normalized_path";
  sqlitepool::DB db = repo.db;
  auto rows = db.QueryContext(ctx, query, parent, commit);
  if (!rows) return Fail(rows.error());
  std::vector<FileMetadataChange> out;
  while (rows->Next()) {
    std::string previous;
    auto version = scanFileVersion(*rows, &previous);
    if (!version) return Fail(version.error());
    FileMetadataChange change{std::move(*version), {}};
    auto decoded = DecodeMetadata(previous);
    if (!decoded) return Fail(decoded.error());
    if (*decoded) change.Previous.push_back(std::move(**decoded));
    out.push_back(std::move(change));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// One content hash: the parent's files with that content and metadata, in path order (so Previous has a stable
// order), appended to each change of the group at another path.
Status addMovedMetadataOf(const Context& ctx, const metadataHistory& repo, std::string_view parent,
                          const std::string& hash, const std::vector<size_t>& group,
                          std::vector<FileMetadataChange>& changes) {
  sqlitepool::DB db = repo.db;
  auto rows = db.QueryContext(ctx,
                              "SELECT normalized_path, metadata_json FROM commit_file_rows WHERE commit_id = ? AND "
                              "is_deleted = 0 AND content_hash = ? AND COALESCE(entry_type, '') <> 'directory' AND "
                              "COALESCE(metadata_json, '') <> '' ORDER BY normalized_path",
                              parent, hash);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string path, text;
    QUILLOMAR_TRY(rows->Scan(path, text));
    for (size_t i : group) {
      if (changes[i].FileVersion.NormalizedPath == path) continue;
      FileMetadata m;
      QUILLOMAR_TRY(m.UnmarshalJSON(text));
      changes[i].Previous.push_back(std::move(m));
    }
  }
  return rows->Close();
}

// Appends to each change the parent's metadata of other paths with the same content.
Status addMovedMetadata(const Context& ctx, const metadataHistory& repo, std::string_view parent,
                        std::vector<FileMetadataChange>& changes) {
  std::vector<std::string> hashes;
  std::unordered_map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string& hash = changes[i].FileVersion.ContentHash;
    if (hash.empty()) continue;
    auto [it, inserted] = groups.try_emplace(hash);
    if (inserted) hashes.push_back(hash);
    it->second.push_back(i);
  }
  for (const std::string& hash : hashes)
    QUILLOMAR_TRY(addMovedMetadataOf(ctx, repo, parent, hash, groups[hash], changes));
  return Ok();
}

}  // namespace metadatachanges_detail

Result<FileVersion> scanFileVersion(sqlitepool::Rows& rows, std::string* extra) {
  std::optional<std::string> id, path, normalized, fileType, modifiedAt, contentHash, manifestHash, entryType, metadata,
      more;
  std::optional<int64_t> size, binary;
  if (extra != nullptr) {
    QUILLOMAR_TRY(rows.Scan(id, path, normalized, fileType, size, modifiedAt, contentHash, manifestHash, binary,
                            entryType, metadata, more));
    *extra = more.value_or("");
  } else {
    QUILLOMAR_TRY(rows.Scan(id, path, normalized, fileType, size, modifiedAt, contentHash, manifestHash, binary,
                            entryType, metadata));
  }
  FileVersion v;
  v.ID = id.value_or("");
  v.Path = path.value_or("");
  v.NormalizedPath = normalized.value_or("");
  v.FileType = fileType.value_or("");
  v.SizeBytes = size.value_or(0);
  v.ModifiedAt = modifiedAt.value_or("");
  v.ContentHash = contentHash.value_or("");
  v.ManifestHash = manifestHash.value_or("");
  v.IsBinary = binary.value_or(0) != 0;
  v.IsDirectory = entryType.value_or("") == sharedEntryTypeDirectory;
  auto decoded = metadatachanges_detail::DecodeMetadata(metadata.value_or(""));
  if (!decoded) return Fail(decoded.error());
  v.Metadata = std::move(*decoded);
  return v;
}

Result<std::vector<FileMetadataChange>> FileMetadataChangesAtCommit(const Context& ctx, const metadataHistory& repo,
                                                                    std::string_view commitID,
                                                                    std::string_view parentCommitID) {
  using namespace metadatachanges_detail;
  const std::string_view commit = TrimSpace(commitID);
  if (commit.empty()) return Failf("commit id is required");
  auto candidates = metadataCandidatePaths(ctx, repo, commitID, parentCommitID);
  auto changes = candidates ? metadataChangesAtPaths(ctx, repo, commitID, parentCommitID, *candidates)
                            : allMetadataChanges(ctx, repo, commitID, parentCommitID);
  if (!changes || parentCommitID.empty()) return changes;
  QUILLOMAR_TRY(addMovedMetadata(ctx, repo, parentCommitID, *changes));
  return changes;
}

void SetMetadataQueryCounting(bool on) {
  metadatachanges_detail::counting.store(on);
  if (on) metadatachanges_detail::fullQueries.store(0);
}

int64_t MetadataFullQueries() { return metadatachanges_detail::fullQueries.load(); }

}  // namespace quillomar::filetree
