// Checkpoints: one Files commit of a controlled Doveza, built under the workspace mutation lock and published as the
// new Files HEAD. This header holds what every checkpoint operation shares: the hooks its caller plugs in, the
// prepared commit handed to the publication hooks, the snapshot shown to participants and the dependencies they
// return, how participants' state changes become the commit's state root, how file metadata is resolved, and the
// writing of the Files commit object itself.
//
// Everything written here is unreferenced until the Files refs move. The operation keeps two things for its failure
// path: the created-object record (every object it newly wrote) and the ObjectRoots function of the dependencies;
// when the checkpoint is not published it hands both to the clean-up (cleanup.h).
//
// One task; every hook is called synchronously and at most once per checkpoint, in this order: PrepareDependencies,
// ResolveFileMetadata, (the commit object is written, the durability batch flushed), Validate, Prepare, AfterPublish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/stateindex/collections.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::checkpoint {

using chunking::createdObject;
using chunking::createdObjects;
using repository::Repository;

// The environment variable whose trimmed value is the actor identity of Files commits made on this installation.
inline constexpr std::string_view installationIDVariable = "QUILLOMAR_ZEL_INSTALLATION_ID";

// Commit kinds and event types of Files commits.
inline constexpr std::string_view CommitKindUser = "user_commit";
inline constexpr std::string_view CommitKindSystem = "system_commit";
inline constexpr std::string_view CommitKindSoft = "soft_commit";
inline constexpr std::string_view EventFolderInitialized = "folder_initialized";
inline constexpr std::string_view EventSavedVersion = "saved_version";
inline constexpr std::string_view EventObservedChange = "observed_change";
inline constexpr std::string_view ModeControlled = "controlled";

// One entry of the new tree as the hooks see it.
struct PreparedCommitFile {
  std::string Path;  // the saved spelling
  std::string ContentHash;
  bool IsDirectory = false;
  std::optional<filetree::FileMetadata> Metadata;  // absent when the file has none
};

// What Prepare and AfterPublish receive.
struct PreparedControlledCommit {
  objects::ObjectId CommitID;
  std::optional<objects::ObjectId> ParentCommitID;  // the expected head; none for a first commit
  int64_t FileCount = 0;       // non-directory entries of the new tree
  int64_t ChangedFileCount = 0;
  Time CommittedAt;  // the Doveza-clock time of the checkpoint, UTC
  std::vector<PreparedCommitFile> Files;
  std::vector<commit::CommitMetadataRef> MetadataRefs;
};

// What a checkpoint operation returns.
struct CommitResult {
  objects::ObjectId CommitID;  // the published commit, or the unchanged head when nothing was published
  bool Changed = false;  // a commit was published
  int64_t FileCount = 0;
  int64_t ChangedFileCount = 0;
  Time CommittedAt;
};

class CheckpointSnapshot;
struct PreparedCheckpointDependencies;

// The undo step that Prepare hands back; it runs only when the publication fails, also when Prepare itself failed
// after setting it.
using UndoFunc = refs::UndoFunc;
using ControlledCommitGate = std::function<Status(const PreparedControlledCommit& prepared, UndoFunc& undo)>;
// The resolver of file metadata: comparison key -> metadata of every non-directory entry.
using FileMetadataResolver = std::function<Result<std::map<std::string, filetree::FileMetadata>>(
    const std::vector<PreparedCommitFile>& files)>;

// The hooks every checkpoint operation accepts; all optional unless an operation says otherwise.
struct ControlledCommitHooks {
  bool ApplyFilesBeforePublish = false;
  // Destination path -> the content hash it must hold before files are written ("" = must not exist).
  std::map<std::string, std::string> CheckoutPreconditions;
  bool UpdateWorkingTree = false;
  // Replacement state root (an absent inner root is the empty state); absent inherits the parent's. The dependency
  // step replaces it with the resolved root.
  std::optional<stateindex::IndexRoot> StateRoot;
  std::function<Status()> Validate;
  ControlledCommitGate Prepare;
  std::function<Status(const PreparedControlledCommit& prepared)> AfterPublish;
  std::function<Result<PreparedCheckpointDependencies>(const CheckpointSnapshot& snapshot)> PrepareDependencies;
  FileMetadataResolver ResolveFileMetadata;
  // A Save whose shared HEAD moved since its list was shown moves onto it: the new head, none when the ref is gone.
  std::function<Status(const std::optional<objects::ObjectId>& head)> RebaseOntoHead;
};

// What participants see of the checkpoint. A Save and a metadata checkpoint carry their own Repository copy (whose
// object store writes through the checkpoint's durability batch); a controlled commit carries none, and then the
// three accessors give their argument back unchanged.
class CheckpointSnapshot {
 public:
  std::optional<objects::ObjectId> ParentCommitID;  // the expected head; none for a first commit
  // Comparison key -> manifest id of every file of the new tree that has a stored manifest.
  std::map<std::string, std::string> FileObjects;

  CheckpointSnapshot() = default;
  // A snapshot that hands out `repo` (a copy is kept).
  explicit CheckpointSnapshot(const Repository& repo) : repo_(std::make_shared<Repository>(repo)) {}

  // The checkpoint's Repository when there is one, else `given`.
  Repository Objects(const Repository& given) const;
  // The checkpoint's object store when `given` has the same root directory (byte-equal), else `given`.
  objects::ObjectStore ObjectStore(const objects::ObjectStore& given) const;
  // A copy of `given` whose object store is the checkpoint's when both use the same store root, else `given`.
  references::SyncWorkspace Workspace(const references::SyncWorkspace& given) const;

 private:
  std::shared_ptr<const Repository> repo_;
};

// What a participant returns. One set carries either a replacement StateRoot or RecordChanges, never both.
struct PreparedCheckpointDependencies {
  std::vector<stateindex::CollectionChange> RecordChanges;
  std::optional<stateindex::IndexRoot> StateRoot;  // as ControlledCommitHooks::StateRoot
  std::vector<commit::CommitMetadataRef> CommitMetadataRefs;
  // The object roots the participant wrote, so that a failed checkpoint can remove the roots themselves.
  std::function<std::vector<objects::ObjectId>()> ObjectRoots;

  // Merges the other's state part into this one: "checkpoint participants prepared conflicting state roots" for two
  // different roots, "checkpoint cannot combine a replacement root with record changes" when a root meets a record
  // change on either side; else takes the other's root when it has one and appends its record changes in order.
  // CommitMetadataRefs and ObjectRoots are not merged.
  Status MergeState(const PreparedCheckpointDependencies& other);
};

// The ready-made resolver for checkpoints that leave file metadata as it is: every non-directory entry's comparison
// key -> a copy of its own metadata (an empty record when it has none). Never fails.
Result<std::map<std::string, filetree::FileMetadata>> PreserveFileMetadata(const std::vector<PreparedCommitFile>& files);

// ---- The dependency step ----
// Applies the updates to `root` through a persistent index over the repository's object store (a stale expected id
// fails there), extends deps.ObjectRoots with the new root (when not the empty index) and returns it.
Result<stateindex::IndexRoot> prepareIndexedState(const Context& ctx, const Repository& repo,
                                                  const stateindex::IndexRoot& root,
                                                  const std::vector<stateindex::IndexChange>& updates,
                                                  PreparedCheckpointDependencies& deps);
// The resolved state root (possibly absent) of `current` merged with the dependencies; record changes are applied
// over the parent's state root (empty for a first commit).
Result<std::optional<stateindex::IndexRoot>> resolveCheckpointState(
    const Context& ctx, const Repository& repo, std::string_view parentCommitID,
    const std::optional<stateindex::IndexRoot>& current, PreparedCheckpointDependencies& deps);
// Validates a copy of the dependencies' metadata references ("invalid or duplicate commit metadata reference"),
// resolves the state root into hooks.StateRoot and returns the copied references.
Result<std::vector<commit::CommitMetadataRef>> applyCheckpointDependencies(const Context& ctx, const Repository& repo,
                                                                          std::string_view parentCommitID,
                                                                          ControlledCommitHooks& hooks,
                                                                          PreparedCheckpointDependencies& deps);

// ---- File metadata ----
// Resolves the metadata of every file of the new tree through `resolver`, checks and copies it, and attaches it to
// `files` (directories keep what they had). Failures: "Doveza checkpoint requires a file metadata resolver",
// "resolve checkpoint metadata: %w", "file metadata is unavailable for %s", "file metadata is invalid for %s: %w",
// "file metadata contains files outside the prospective checkpoint".
Result<std::vector<PreparedCommitFile>> resolveCheckpointMetadata(std::vector<filetree::File>& files,
                                                                  const FileMetadataResolver& resolver);

// ---- The Files commit object ----
struct FileCommitInput {
  std::optional<stateindex::IndexRoot> StateRoot;  // absent: the parent's
  std::string ParentCommitID;
  std::string Mode;
  std::string Kind;
  std::string EventType;
  std::string Message;
  std::string CreatedAt;  // database time text
  std::string CreatedBy;  // author
  int64_t FileCount = 0;
  std::string ContentRoot;  // empty: the tree id
  bool Restorable = false;
  std::vector<commit::CommitMetadataRef> MetadataRefs;
};
// The SharedCommit of a new Files commit over the stored tree and changes, as it is stored: the state root resolved
// against the parent ("invalid Doveza parent" for a parent of another domain; a non-empty root must load) and the
// actor identity of the Doveza (the story actor while a story clock covers it, else the installation identity).
Result<commit::SharedCommit> fileCommitFor(const Context& ctx, const Repository& repo, const objects::ObjectId& treeID,
                                           const std::optional<objects::ObjectId>& changesID,
                                           const FileCommitInput& input);
// Stores the trees of `entries` (only the changed directories when `hint` is given), the changes object of `events`
// and the commit object, entering every newly created object in `created`, and returns the commit id. A commit whose
// changes cannot be synchronised fails with "this Save changes too much to sync at once, save fewer changes at a
// time: %w" before it is stored.
Result<objects::ObjectId> createFileCommitObjectTracked(const Context& ctx, const Repository& repo,
                                                  const std::vector<filetree::sharedFileVersion>& entries,
                                                  const std::vector<filetree::changeEventDraft>& events,
                                                  const std::optional<filetree::incrementalTreeBase>& hint,
                                                  createdObjects* created, const FileCommitInput& input);

}  // namespace quillomar::checkpoint
