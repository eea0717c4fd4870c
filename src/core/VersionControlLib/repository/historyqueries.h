// The read operations of a Repository over its index database: the files of a commit, one file's versions, the
// history list and its keyset pages, the changes of a commit, the Saves that touched a file or a directory, the cache
// of commit summaries, and the differences between two commits' file trees. Their results, orders, limits and
// messages are a contract that many features rely on (browsers, Saves, history views, agents' history tools).
//
// Every operation runs on the handle's single connection and reads each result set to its end (or closes it) before
// the next statement. Only SaveCommitSummaries writes. No operation updates or deletes rows of commits, file_versions
// or change_events, so an operation that runs two statements still finds what the first one saw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/metadatachanges.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// One commit as the history shows it. ParentID is none, Message and CreatedBy are empty, when the row holds NULL.
struct HistoryEntry {
  objects::ObjectId ID;
  std::optional<objects::ObjectId> ParentID;
  std::string Mode;
  std::string Kind;
  std::string EventType;
  std::string Message;
  std::string CreatedAt;
  std::string CreatedBy;
  int64_t ChangedFileCount = 0;  // every change row, directory changes included
  int64_t AddedFileCount = 0;    // these four count only changes with a content hash on some side
  int64_t ModifiedFileCount = 0;
  int64_t DeletedFileCount = 0;
  int64_t RenamedFileCount = 0;
  int64_t FileCount = 0;
  bool Restorable = false;
};

// One change of a commit. The queries here leave SelectionKey empty and IsDirectory false.
struct HistoryChange {
  std::string ID;
  std::string SelectionKey;
  std::string Path;
  std::string OldPath;
  std::string ChangeType;
  std::string OldHash;
  std::string NewHash;
  int64_t SizeDelta = 0;
  std::string FileType;
  std::string Modified;
  bool IsDirectory = false;
};

struct CommitDelta {
  HistoryEntry Commit;                // "commit"
  std::vector<HistoryChange> Changes;  // "changes"
};

// One recoverable version of a file.
struct FileVersionEntry {
  objects::ObjectId CommitID;
  std::string Message;
  std::string CreatedAt;
  std::string FileType;
  int64_t SizeBytes = 0;
  std::string ContentHash;
  std::string ManifestHash;
  bool IsBinary = false;
  bool Current = false;
};

struct ObservedStatus {
  std::optional<objects::ObjectId> CommitID;  // none without an OBSERVED row
  std::string Kind;
  bool HasObservedChanges = false;
  int64_t ChangedFileCount = 0;
};

struct DirectorySaveChange {
  std::string Path;
  std::string ChangeType;
  std::string ContentHash;
};

struct DirectorySave {
  objects::ObjectId CommitID;
  std::string Message;
  std::string CreatedAt;
  std::string CreatedBy;
  std::vector<DirectorySaveChange> Changes;
};

struct FileSaveEntry {
  objects::ObjectId CommitID;
  std::string Message;
  std::string CreatedAt;
  std::string CreatedBy;
  std::string ChangeType;
  std::string OldPath;
  std::string ContentHash;
};

using FileVersionsByPath = std::map<std::string, filetree::FileVersion>;

// "is not available in the repository projection": the commit has no row; the file rows read wraps it as
// "file commit %s %w", and callers that can import the commit test for it and read again.
const Error& errNotInRepositoryProjection();

// ---- File rows of a commit ----
// The id of a commit whose rows a caller holding its text asks for. Rows are keyed by the 64 lower-case digits, so
// any other text names no row and fails as a read of it does: "file commit %s is not available in the repository
// projection", recognisable as errNotInRepositoryProjection.
Result<objects::ObjectId> projectedCommitID(std::string_view commitID);
// The commit's rows (directories included, deleted markers left out) by normalized path; "file commit %s is not
// available in the repository projection" without exactly one commits row.
Result<FileVersionsByPath> fileVersionsForCommit(const Context& ctx, Repository& repo,
                                                 const objects::ObjectId& commitID);
// The handle's knownFileRows when they belong to the commit, otherwise fileVersionsForCommit.
Result<FileVersionsByPath> parentFileRows(const Context& ctx, Repository& repo, const objects::ObjectId& commitID);
struct RefFileVersions {
  FileVersionsByPath rows;
  std::optional<objects::ObjectId> commitID;  // none: no row
};
// The rows of the commit a local ref row names; no row gives empty rows and no commit.
Result<RefFileVersions> fileVersionsForRef(const Context& ctx, Repository& repo, std::string_view name);
// The rows of LatestCommitID; none without commits.
Result<FileVersionsByPath> latestFileVersions(const Context& ctx, Repository& repo);

// The commit's files (directories left out) as File records sorted by comparison key.
Result<std::vector<filetree::File>> FilesAtCommit(const Context& ctx, Repository& repo,
                                                  const objects::ObjectId& commitID);
Result<std::vector<filetree::File>> LatestFiles(const Context& ctx, Repository& repo);
// Normalized path -> manifest id of the commit's files, as their rows hold it.
Result<std::map<std::string, std::string>> FileObjectsAtCommit(const Context& ctx, Repository& repo,
                                                               const objects::ObjectId& commitID);
// The version of one path; nullopt when the commit has none. "commit and file path are required" for a blank path,
// "file commit %s is not available in the repository projection".
Result<std::optional<filetree::FileVersion>> FileVersionAtCommit(const Context& ctx, Repository& repo,
                                                                 const objects::ObjectId& commitID,
                                                                 std::string_view path);
// A page of the commit's rows in key order, directories included. "invalid file page", "file commit is unavailable
// in the repository projection".
Result<std::vector<filetree::FileVersion>> FilesPageAtCommit(const Context& ctx, Repository& repo,
                                                             const objects::ObjectId& commitID, int64_t offset,
                                                             int64_t limit);
// Visits each pair of differing entries of the two commits' file trees (the base's as the old side); either side
// may be absent. "commit %s is not a Doveza commit"; read failures and the visitor's failure are returned.
Status DiffFilesAt(const Context& ctx, const Repository& repo, const objects::ObjectId& baseCommitID,
                   const objects::ObjectId& targetCommitID, const filetree::PortableFileDiffVisitor& visit);
// The files whose metadata the commit set or changed against its parent, over this handle's own database and trees.
Result<std::vector<filetree::FileMetadataChange>> FileMetadataChangesAtCommit(const Context& ctx,
                                                                              const Repository& repo,
                                                                              std::string_view commitID,
                                                                              std::string_view parentCommitID);

// ---- History ----
// The entry of a commit; nullopt without a row.
Result<std::optional<HistoryEntry>> LookupHistoryEntry(const Context& ctx, Repository& repo,
                                                       const objects::ObjectId& commitID);
// Every commit, newest created_at first.
Result<std::vector<HistoryEntry>> ListHistory(const Context& ctx, Repository& repo);
struct HistoryPage {
  std::vector<HistoryEntry> entries;
  std::string next;  // "<created_at>|<rowid>" of the last entry, or empty on the last page
};
// Keyset pages over (created_at, rowid) descending. "history page size must be positive", "invalid history cursor".
Result<HistoryPage> ListHistoryPage(const Context& ctx, Repository& repo, std::string_view cursor, int pageSize);
// The same, through the commits recorded no later than the head's row: "history head %s is not recorded". No head
// gives an empty page.
Result<HistoryPage> ListHistoryPageThrough(const Context& ctx, Repository& repo,
                                           const std::optional<objects::ObjectId>& headCommitID,
                                           std::string_view cursor, int pageSize);
// The commit of the local ref row HEAD, none when absent.
Result<std::optional<objects::ObjectId>> HeadCommitID(const Context& ctx, Repository& repo);
// The newest commit (by created_at) that has change rows; nullopt when none has.
Result<std::optional<objects::ObjectId>> LatestChangedCommitID(const Context& ctx, Repository& repo);
Result<ObservedStatus> LatestObservedStatus(const Context& ctx, Repository& repo);
// The commit's change rows ordered by change type then path.
Result<std::vector<HistoryChange>> ListChanges(const Context& ctx, Repository& repo,
                                               const objects::ObjectId& commitID);
// Each commit's changed paths (and differing old paths), at most `limit` rows per commit; commits without any are
// absent. "changed path limit must be positive".
Result<std::map<objects::ObjectId, std::vector<std::string>>> ChangedFilePaths(
    const Context& ctx, Repository& repo, const std::vector<objects::ObjectId>& commitIDs, int limit);
// The first-parent chain from the target down to (not including) the base (none: the root), oldest first, each with
// its changes. "target commit not found: %s", "base commit not found: %s", "base commit %s is not an ancestor of
// target %s", "commit ancestry is incomplete at %s", "cyclic commit ancestry at %s".
Result<std::vector<CommitDelta>> CommitRange(const Context& ctx, Repository& repo,
                                             const std::optional<objects::ObjectId>& baseCommitID,
                                             const objects::ObjectId& targetCommitID);
// The same for ids as a person or an agent typed them (a history tool's arguments): each trimmed, an empty base is
// the root, "target commit id is required" for a blank target; text that is no id names no recorded commit.
Result<std::vector<CommitDelta>> CommitRange(const Context& ctx, Repository& repo, std::string_view baseCommitID,
                                             std::string_view targetCommitID);
// Cached summaries of one projector, in batches of at most 500 ids per query.
inline constexpr size_t commitSummaryBatch = 500;
Result<std::map<objects::ObjectId, std::string>> CommitSummaries(const Context& ctx, Repository& repo,
                                                                 std::string_view projector,
                                                                 const std::vector<objects::ObjectId>& commitIDs);
Status SaveCommitSummaries(const Context& ctx, Repository& repo, std::string_view projector,
                           const std::map<objects::ObjectId, std::string>& summaries);

// ---- Versions and Saves of paths (controlled Folders only; others give nothing) ----
Result<std::vector<FileVersionEntry>> ListRecoverableFileVersions(const Context& ctx, Repository& repo,
                                                                  std::string_view path);
Result<std::vector<FileSaveEntry>> ListFileSaves(const Context& ctx, Repository& repo, std::string_view path,
                                                 int limit);
struct DirectorySaves {
  std::vector<DirectorySave> saves;
  bool complete = true;
};
// The limit counts changed files; a Save that does not fit whole is left out and complete is false.
Result<DirectorySaves> ListDirectorySaves(const Context& ctx, Repository& repo, std::string_view directory,
                                          int limit);

// ---- Versioned Doveza state ----
// The state root text a Files commit carries: `knownRoot` as it is when given (even none, which gives ""); otherwise
// "" without a commit, and the commit's own StateRoot as stored ("invalid Doveza parent" for a commit of another
// domain). A root is loaded through a persistent index over the store before it is given (a load failure instead).
Result<std::string> stateRootForCommit(const Context& ctx, const objects::ObjectStore& store,
                                       const std::optional<objects::ObjectId>& commitID,
                                       const std::optional<stateindex::IndexRoot>& knownRoot);
// The same for a commit given as an id (none: no commit) and no known root, with the root as an index root (none
// when the commit carries no state).
Result<stateindex::IndexRoot> stateRootForCommit(const Context& ctx, const objects::ObjectStore& store,
                                                 const std::optional<objects::ObjectId>& commitID);
struct StateAtCommit {
  stateindex::PersistentIndex index;  // reads through the handle's object store
  std::string root;
};
// The state at a commit (none: no commit, and no state).
Result<StateAtCommit> StateAt(const Context& ctx, const Repository& repo,
                              const std::optional<objects::ObjectId>& commitID);

// Test hook: ListFileSaves reads the path's rows first (1), the newest commits first (2), or chooses (0).
void SetFileSavesPlanForTesting(int plan);
// Test hook: the batch queries CommitSummaries ran, counted while counting is on.
void SetCommitSummaryQueryCounting(bool on);
int64_t CommitSummaryQueries();

}  // namespace quillomar::repository
