// The working-tree status of a Doveza: what differs between its files on disk and the files of a saved commit, each
// change named by a selection key that stays the same while the change does; the re-checks that a Save of selected
// changes runs on what the person picked; and the canonical source, the saved state at HEAD to which readers pin.
//
// Nothing here changes the working tree or the history; only the scan's stat index is written. The operations take
// no locks: callers that act on a status hold the workspace mutation lock and re-check what they act on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::workingstatus {

using filetree::File;
using filetree::FileVersion;
using filetree::changeEventDraft;

// One change as callers see it.
struct HistoryChange {
  std::string ID;            // the draft's identity: new on every computation
  std::string SelectionKey;  // stable while the change stays the same
  std::string Path;          // current path; the saved path for "deleted"
  std::string OldPath;       // saved path; empty for "added"
  std::string ChangeType;    // "added", "deleted", "modified" or "renamed"
  std::string OldHash;
  std::string NewHash;
  int64_t SizeDelta = 0;
  std::string FileType;  // from the source entry, "File" without one
  std::string Modified;  // database time text of the source entry, empty without one
  bool IsDirectory = false;
};

struct WorkingTreeStatus {
  std::string HeadCommitID;  // the commit compared against; empty when the ref does not exist
  bool HasChanges = false;
  int64_t FileCount = 0;         // entries that are not directories
  int64_t ChangedFileCount = 0;  // the atomic change count
  std::vector<HistoryChange> Changes;  // by new key, then old key, then change type
};

// The saved state a reader pins to. JSON keys: "commitId", "contentRoot", "dirty", "localChanges".
struct CanonicalSourceDescriptor {
  std::string CommitID;
  std::string ContentRoot;  // the identity of the commit's file tree
  bool Dirty = false;
  int64_t LocalChanges = 0;
};
void ToJSON(json::Writer& w, const CanonicalSourceDescriptor& d);

// "folder_not_saved": the Doveza has no first Save, or unsaved changes where a clean source is required. Test with Is.
const Error& ErrFolderNotSaved();

// A draft with the directory flag of its source entry.
struct selectableWorkingTreeDraft {
  changeEventDraft draft;
  bool isDirectory = false;
};
// Drafts by selection key.
using selectableDrafts = std::map<std::string, selectableWorkingTreeDraft>;

// ---- Plain functions ----

// The status of entries against saved versions (the entries are completed with their parent directories first).
// HasChanges is also set when `exists` is false.
WorkingTreeStatus treeStatus(const std::vector<File>& entries, std::string_view commitID, bool exists,
                             const filetree::FileVersionMap& saved);
// One change per draft, in draft order.
std::vector<HistoryChange> historyChangesFromDrafts(const std::vector<changeEventDraft>& drafts,
                                                    const filetree::FileVersionMap& saved,
                                                    const filetree::FileMap& current);
// (atomic count, total count): a directory change that contains another change does not count.
std::pair<int64_t, int64_t> countAtomicWorkingTreeChanges(const std::vector<HistoryChange>& changes);
// The lower-case hex SHA-256 of "working-tree-change-v1", the change type, the old and new comparison keys and
// content hashes, each followed by a zero byte, and "directory" or "file".
std::string selectionKeyForDraft(bool isDirectory, const changeEventDraft& draft);
// A saved version as a working-tree entry (no kind, no identity, no manifest; an unparsable time is the zero time).
File fileFromVersion(const FileVersion& v);
// Whether a selected draft's new key lies below the directory key (directory drafts only with the flag).
bool hasSelectedDescendant(std::string_view directoryKey, const selectableDrafts& selected,
                           bool includeDirectories);
// Whether at least one changed file was inside the directory (by old key) and every such file is selected.
bool allChangedFileDescendantsSelected(std::string_view directoryKey, const selectableDrafts& all,
                                       const selectableDrafts& selected);

// ---- Operations of a Repository ----

struct RefFileVersions {
  std::string commitID;
  bool exists = false;
  filetree::FileVersionMap versions;
};
// The local ref's commit and its saved versions; a missing ref gives exists false and none.
Result<RefFileVersions> refFileVersions(const Context& ctx, repository::Repository& repo, std::string_view ref);
// Status of the entries against the commit of a local ref (controlled mode only).
Result<WorkingTreeStatus> treeStatusAgainstRef(const Context& ctx, repository::Repository& repo,
                                               const std::vector<File>& entries, std::string_view ref);
// Against "HEAD".
Result<WorkingTreeStatus> GetWorkingTreeStatus(const Context& ctx, repository::Repository& repo,
                                               const std::vector<File>& entries);
// Against "OBSERVED", or "HEAD" when "OBSERVED" does not exist.
Result<WorkingTreeStatus> GetObservedTreeStatus(const Context& ctx, repository::Repository& repo,
                                                const std::vector<File>& entries);
// Against a given commit of the repository index (controlled mode only).
Result<WorkingTreeStatus> GetWorkingTreeStatusAtCommit(const Context& ctx, repository::Repository& repo,
                                                       const std::vector<File>& entries, std::string_view commitID);
// Scans the working tree itself (operating-system clutter excluded, the stat index reused) and compares it with
// "HEAD" (controlled mode only). Named apart from the record it returns.
Result<WorkingTreeStatus> ScanWorkingTreeStatus(const Context& ctx, repository::Repository& repo);
// Scans and compares with a commit, whatever the mode; HasChanges only when a change exists.
Result<WorkingTreeStatus> WorkingTreeStatusAtCommit(const Context& ctx, repository::Repository& repo,
                                                    std::string_view commitID);

// The re-checks of a Save of selected changes; every difference gives "%s changed while Save changes was running;
// review the refreshed changes and try again".
Status verifyWorkingPathAbsent(const repository::Repository& repo, std::string_view path);
Status verifyWorkingEntryForSaveMatches(const Context& ctx, const repository::Repository& repo, const File& entry);
Status verifyWorkingFileMatches(const Context& ctx, const repository::Repository& repo, const File& entry);

// The canonical source. A null repository gives "repository is unavailable".
Result<CanonicalSourceDescriptor> SourceAtCommit(const Context& ctx, const repository::Repository* repo,
                                                 std::string_view commitID);
Result<CanonicalSourceDescriptor> CommittedSource(const Context& ctx, repository::Repository* repo);
Result<CanonicalSourceDescriptor> CanonicalSource(const Context& ctx, repository::Repository* repo);
Result<CanonicalSourceDescriptor> RequireCleanCanonicalSource(const Context& ctx, repository::Repository* repo);
Status ValidateCleanCanonicalSource(const Context& ctx, repository::Repository* repo,
                                    const CanonicalSourceDescriptor& expected);

}  // namespace quillomar::workingstatus
