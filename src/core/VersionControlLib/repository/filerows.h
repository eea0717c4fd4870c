// The file rows of Files commits in the index database: which rows a commit being imported owns, the identities of
// those rows and of its change events, the check that its changes object agrees with its tree, and the two paged
// listings of a commit's files.
//
// Rows are not copied for every commit. A commit whose tree equals its parent's rows uses the parent's owner
// (`commits.file_rows_commit_id`). Any other commit owns either a complete set of rows, or only the rows that differ
// from a base commit that owns a complete set (`commits.file_rows_base_id`), with `is_deleted` rows for base entries
// it no longer has. A base always owns complete rows, so every commit's rows resolve in one step (the view
// `commit_file_rows`). A delta is measured against the base, never against the parent: an entry the parent changed
// and this commit kept still differs from the base and is owned again.
//
// Identities are UUID version 5 in the OID namespace over name bytes joined with NUL bytes:
//   row of an entry:   <commit id> NUL "file" NUL <normalized path>
//   change event:      <commit id> NUL "change" NUL <change type> NUL <event path as spelled>
// An entry that a delta commit sees through its base's row keeps that row's identity.
//
// Everything runs on the caller's task against the handle's single connection; the projection only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::repository {

// Which rows an imported commit owns.
struct fileRowsPlan {
  // The commit's tree equals its parent's rows: it owns no rows and uses the parent's owner.
  bool reusesParentRows = false;
  // The base commit whose complete rows the owned rows amend; none for complete rows.
  std::optional<objects::ObjectId> rowsBase;
  // Rows to insert with is_deleted = 0, identities set.
  std::vector<filetree::sharedFileVersion> ownedRows;
  // Base entries the commit no longer has: rows to insert with is_deleted = 1, identities set.
  std::vector<filetree::FileVersion> deletionRows;
};

// One change_events row; the JSON keys of the record are in quotes.
struct sharedChangeEvent {
  std::string ID;                // "id"
  std::string Path;              // "path"
  std::string OldPath;           // "oldPath", omitted when empty
  std::string ChangeType;        // "changeType"
  std::string OldFileVersionID;  // "oldFileVersionId", omitted when empty: the parent's row at the old key
  std::string NewFileVersionID;  // "newFileVersionId", omitted when empty: this commit's identity at the new key
  std::string OldContentHash;    // "oldContentHash", omitted when empty
  std::string NewContentHash;    // "newContentHash", omitted when empty
  int64_t SizeDelta = 0;         // "sizeDelta"

  friend bool operator==(const sharedChangeEvent&, const sharedChangeEvent&) = default;
};
void ToJSON(json::Writer& w, const sharedChangeEvent& e);

// The identity of the row of an entry, and of a change event.
std::string fileRowID(std::string_view commitID, std::string_view normalizedPath);
std::string fileChangeEventID(std::string_view commitID, std::string_view changeType, std::string_view path);

// The file rows of a commit (rows with is_deleted = 0, directories included) by normalized path: the handle's
// knownFileRows when they belong to that commit, otherwise read from commit_file_rows. A commit without exactly one
// commits row fails with "file commit %s is not available in the repository projection".
Result<filetree::FileVersionMap> projectedFileRows(const Context& ctx, Repository& repo,
                                                   const objects::ObjectId& commitID);

struct fileRowsBase {
  std::optional<objects::ObjectId> id;  // the base commit: the parent's row owner, or that owner's base
  filetree::FileVersionMap rows;  // its complete rows
};
// The base whose complete rows a child of `parentID` is measured against. An owner with complete rows is the base
// itself (its rows are the parent's rows as given); an owner that is a delta points at its base, whose rows are read.
// Errors, the parent missing from commits included, are returned as they are.
Result<fileRowsBase> fileRowsBaseOf(const Context& ctx, Repository& repo, const objects::ObjectId& parentID,
                                    const filetree::FileVersionMap& parentRows);

// Whether a version and a row agree in every field but the identity (metadata by sameFileMetadata, modification time
// as text, byte for byte).
bool sameProjectedFile(const filetree::sharedFileVersion& v, const filetree::FileVersion& row);

// The rows of a commit once written, as changes to its first parent's rows: at each key where they differ, the row
// or none. Every other key reads back as the parent's row.
using fileRowChanges = std::map<std::string, std::optional<filetree::FileVersion>>;

// What the projection of one commit gives.
struct fileTreeProjectionResult {
  std::vector<sharedChangeEvent> events;
  fileRowsPlan plan;
  // Given by fileTreeDeltaProjection for a delta plan; absent where the projection does not say.
  std::optional<fileRowChanges> rowChanges;
};

// The row commit_file_rows gives back for an entry the projection wrote: the fields as stored, the entry type as a
// directory flag, and metadata as decoded from the text the row holds (none when empty).
Result<filetree::FileVersion> writtenFileRow(const filetree::sharedFileVersion& entry);

// Brings the handle's rows cache from `parentID` to `commitID` after the projection wrote `projection` for it, when
// the cache follows projections: the parent's rows relabelled for a commit that reuses them, the owned rows of
// complete rows, the parent's rows with rowChanges applied for a delta. Anything else (rows another writer wrote
// first, a delta without rowChanges, a cache of another commit) empties the cache.
void followProjectedRows(Repository& repo, std::string_view commitID, std::string_view parentID,
                         const fileTreeProjectionResult& projection, bool written);
// Decides the rows and the change events of commit `commitID` with first parent `parentID` (none for a root), given
// its versions and `listed`, the entries of its changes object. The changes computed from the parent's rows must
// equal `listed` element by element, else "file commit %s lists changes that differ from its trees". Errors reading
// the parent's rows, its owner and base, or the base rows are returned unchanged.
Result<fileTreeProjectionResult> fileTreeProjection(const Context& ctx, Repository& repo,
                                                    const objects::ObjectId& commitID,
                                                    const std::optional<objects::ObjectId>& parentID,
                                                    std::vector<filetree::sharedFileVersion> versions,
                                                    const commit::SharedCommit& c,
                                                    const std::vector<filetree::fileChange>& listed);

// The file rows of a commit as the projection of its child reads them: the handle's knownFileRows in place when they
// belong to that commit, otherwise projectedFileRows read once. Holds a pointer into the handle, which must outlive it.
class projectedRowsOf {
 public:
  static Result<projectedRowsOf> read(const Context& ctx, Repository& repo, const objects::ObjectId& commitID);
  const filetree::FileVersion* find(const std::string& key) const;
  size_t size() const;
  void forEach(const std::function<void(const filetree::FileVersion&)>& visit) const;

 private:
  const filetree::FileVersionMap* known_ = nullptr;
  filetree::FileVersionMap read_;
};

// A row as an entry of a file list: every field copied (identity and modification time included), metadata kept only
// when it holds something, the entry type from the directory flag.
filetree::sharedFileVersion sharedEntryOfRow(const filetree::FileVersion& row);

// Where a commit's tree differs from its first parent's: the commit's entry (no modification time) at each key the
// comparison of the two trees reached, or none where the commit has no entry there. Every other key holds the
// parent's row unchanged.
using fileTreeDelta = std::map<std::string, std::optional<filetree::sharedFileVersion>>;

// fileTreeProjection computed from the parent's rows and the differences alone, reading only the parent's own delta
// rows and the base rows at the keys it needs, so a small change to a large tree costs in proportion to the change
// and to the rows the parent owns. Gives nullopt wherever only the full projection can decide or say what went
// wrong: a result that would need complete rows, parent rows that do not look as this projection writes them
// (a file without a saved copy under a restorable commit, metadata without a canonical form), a failed read, or
// listed changes that differ; the caller then runs fileTreeProjection over the whole entry list.
std::optional<fileTreeProjectionResult> fileTreeDeltaProjection(const Context& ctx, Repository& repo,
                                                                const objects::ObjectId& commitID,
                                                                const objects::ObjectId& parentID,
                                                                const projectedRowsOf& parentRows,
                                                                const fileTreeDelta& delta,
                                                                const commit::SharedCommit& c,
                                                                const std::vector<filetree::fileChange>& listed);

// "file commit %s is not available in the repository projection" unless exactly one commits row has the id.
Status requireProjectedCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID);

// The key range of a directory's descendants: [lower, upper). The whole Doveza ("", "." or "/") is everything below
// U+10FFFF; otherwise key + "/" up to key + "0" ("0" is the byte after "/").
struct keyBounds {
  std::string lower;
  std::string upper;
};
keyBounds underBounds(std::string_view directory);

// Reads every row of the standard file row columns; the row set is always closed. The first row error ends it.
Result<std::vector<filetree::FileVersion>> scanFileVersions(sqlitepool::Rows& rows);

// The files (not directories) below a directory at a commit in ascending key byte order, strictly after `cursor`
// (a path; empty for the start), at most `limit` (0 or less: no limit).
Result<std::vector<filetree::FileVersion>> FilesUnderAtCommit(const Context& ctx, Repository& repo,
                                                              const objects::ObjectId& commitID,
                                                              std::string_view directory, std::string_view cursor,
                                                              int64_t limit);
// The files directly in a directory whose base name ends with `suffix` (exactly, with regard to case), ordered by
// the name without the suffix in byte order and listed after `cursor` (such a name), at most `limit` (0 or less: no
// limit). Lengths count characters. A file whose whole name is the suffix is never listed.
Result<std::vector<filetree::FileVersion>> NamedFilesInAtCommit(const Context& ctx, Repository& repo,
                                                                const objects::ObjectId& commitID,
                                                                std::string_view directory, std::string_view suffix,
                                                                std::string_view cursor, int64_t limit);

}  // namespace quillomar::repository
