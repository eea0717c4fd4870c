// Publishing a checkpoint: moving the shared Files HEAD (and with it, when asked, OBSERVED) to a prepared Files
// commit, together with the working-tree work that goes with the move: the files applied through a journaled file
// application before the refs move, a checkout through the checkout journal after it, or only the projection of the
// commit into the local SQL rows.
//
// A publication refuses to stack on unfinished work: a leftover file application is settled first, and a pending
// checkout of the expected HEAD refuses the publication until the checkout recovery finished it.
//
// An error that contains refs::ErrStatePublished means the refs moved and only derived data needs repair; any other
// error means they did not move. Everything runs under the workspace mutation lock: PublishFolderCheckpoint takes it,
// the other two require it held.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// "a previous checkout is pending" (the checkout journal's own value).
const Error& ErrCheckoutPending();

struct FolderCheckpointPublication;
using ReplanFunc = std::function<Result<std::pair<FolderCheckpointPublication, refs::PublishRefHooks>>(
    std::string_view currentHead)>;

// What to publish.
struct FolderCheckpointPublication {
  bool ApplyFilesBeforePublish = false;
  // Path -> the content hash it must hold before files are written ("" = must not exist).
  std::map<std::string, std::string> CheckoutPreconditions;
  bool MaterializeFiles = false;
  std::string CommitHash;        // 64 hex digits
  std::string ExpectedHead;      // "" or 64 hex digits
  std::string ExpectedObserved;  // "" or 64 hex digits
  bool AdvanceObserved = false;
  // Re-plans once when HEAD moved since the caller planned.
  ReplanFunc Replan;
  // Check a materialising publication out before returning, still under the lock. Set only by this library.
  bool checkoutBeforeUnlock = false;
};

// Takes the workspace mutation lock of the local root (at most 120 seconds), publishes with the checkout done before
// the lock goes, and releases it.
Status PublishFolderCheckpoint(const Context& ctx, const references::SyncWorkspace& ws,
                               const refs::PublishRefHooks& hooks, FolderCheckpointPublication publication);
// The shared core, for a caller holding the workspace mutation lock. Failures besides those of the steps: "invalid
// Doveza checkpoint publication", "finish the pending checkout before publishing another snapshot: %w" (wrapping
// ErrCheckoutPending), the in-use error of a pending checkout, and ErrStatePublished joined with any failure after
// the refs moved.
Status publishFolderCheckpointLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                     const refs::PublishRefHooks& hooks, FolderCheckpointPublication publication);
// Publishes a prepared controlled commit of `repo`: `sharedRefs` holds the Files refs read by the caller ("HEAD" and,
// when read, "OBSERVED"; a missing entry is empty). After the refs move the commit is imported into the local
// projection and the local refs rows are written with `createdAt` before the hooks' AfterPublish runs.
Status publishPreparedFolderCheckpointLocked(const Context& ctx, Repository& repo, std::string_view createdAt,
                                             const std::map<std::string, std::string>& sharedRefs,
                                             bool advanceObserved, bool materializeFiles,
                                             const PreparedControlledCommit& prepared,
                                             const ControlledCommitHooks& hooks);

}  // namespace quillomar::checkpoint
