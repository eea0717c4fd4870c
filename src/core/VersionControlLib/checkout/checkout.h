// Checkout of published Files: bringing the working folder to the commit the Files HEAD names, after the HEAD moved
// (a Save that brought in files it did not take from the folder, a fast-forward or merge from the Team copy),
// without ever overwriting a change the person made meanwhile. Also the checks cloud sync runs before it moves the
// ref, the file safety snapshots it writes first, and the recovery of an interrupted checkout.
//
// Safety snapshot format: <local root>/sync-snapshots/<id>.json (0600, directory 0700, the directory not flushed),
// canonical JSON (compact, keys sorted, no trailing newline) of {"commitMap": [{"newHash","oldHash"}...] or null,
// "createdAt": wall-clock UTC with nine fractional digits, "domain": "files", "head", "id": "snapshot-" + UUID v4,
// "origin", "sourceDevice"}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkout {

// Incoming files would overwrite unsaved work. Text: "unsaved_files_block_incoming: " + {"paths":[...],"total":n}.
struct UnsavedFilesBlockIncomingError : ErrorDetail {
  std::vector<std::string> Paths;  // the first 20 conflicting paths in byte order
  int64_t Total = 0;
  std::string Message() const;
};
Error newUnsavedFilesBlockIncomingError(std::vector<std::string> paths);

// The version set of a commit's tree read from shared objects (Path, NormalizedPath, ContentHash, IsDirectory).
Result<VersionSet> fileCheckoutVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                        const objects::ObjectId& commitID);
// "working_tree_dirty: commit local changes before pull" when the working folder has changes against the Files
// HEAD (or, without a HEAD, holds anything to save).
Status ValidateFileWorkingTreeClean(const Context& ctx, const references::SyncWorkspace& ws);
// Refuses when checking out `incoming` over `current` would overwrite unsaved work; without a current commit, when
// the working folder has anything to save.
Status ValidateIncomingFiles(const Context& ctx, const references::SyncWorkspace& ws,
                             const std::optional<objects::ObjectId>& current, const objects::ObjectId& incoming);
// The same for ids given as text (surrounding white space ignored, empty for no current commit): "invalid object
// hash" for text that is no id, "object hash mismatch: %s" for a spelling no stored commit has.
Status ValidateIncomingFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view current,
                             std::string_view incoming);

// The checkout of the current Files HEAD; the caller holds the workspace mutation lock.
Status checkoutPublishedFilesLocked(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target);
// The same under the bounded workspace mutation lock.
Status CheckoutPublishedFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target);
// Advice without the lock: whether the working folder may take the pending checkout of the target.
Status CheckPublishedFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target);
// Settles a pending file application, then finishes an interrupted checkout of the target, if one is pending.
Status RecoverPendingCheckout(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target);

// Whether both commits have the same tree; false when `a` is empty or either cannot be read.
bool sameFileTree(const Context& ctx, const references::SyncWorkspace& ws, std::string_view a, std::string_view b);
// Imports the commit into the local projection and brings the projection up to the shared Files refs.
Status projectPublishedCommitLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    std::string_view commitID);
// Writes the difference between the base's files (none without a base) and the commit's files into the
// repository's working folder; both must be projected.
Status applyCommitTreeFrom(const Context& ctx, repository::Repository& repo, const objects::ObjectId& commitID,
                           const std::optional<objects::ObjectId>& baseID);
// The versions whose paths do not exist in the working folder.
Result<VersionSet> missingWorkingVersions(const repository::Repository& repo, const VersionSet& set);

// Removes a working-tree entry that the before set planned to remove. A folder is emptied entry by entry, and only
// of entries the before set holds with the same kind (files with their before content): anything else, such as a
// file created after the guard ran, stops the removal with the guard's conflict. Only the shared directory at the
// Doveza root is refused.
Status removeCheckedWorkingEntry(const repository::Repository& repo, const VersionSet& before,
                                 std::string_view absolutePath, objects::durabilityBatch* batch);

// Test seam: called with a step ("write" and "remove" with the key, before each; "flushed" and "projected" with the
// target) of the locked checkout; a failure stops the checkout there. Off unless a test sets it.
void setCheckoutHookForTesting(std::function<Status(std::string_view step, std::string_view key)> hook);

// Safety snapshots.
struct commitMapping {
  std::string NewHash;
  std::string OldHash;
};
Result<std::string> CreateFileSafetySnapshot(const references::SyncWorkspace& ws, std::string_view head,
                                             std::string_view origin,
                                             const std::optional<std::vector<commitMapping>>& commitMap,
                                             std::string_view sourceDevice);
Status DiscardFileSafetySnapshot(const references::SyncWorkspace& ws, std::string_view id);

}  // namespace quillomar::checkout
