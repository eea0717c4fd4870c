// Restore of a whole Save or of one saved file into the working folder. Both only write the working tree: the result
// shows as unsaved changes against the current Save, no commit is made and no ref moves. The plan previews what a
// whole restore would create, overwrite and delete; the restore repeats every check under the workspace mutation
// lock instead of trusting an earlier plan. Nothing is journaled: each file is swapped in whole, so a failure in the
// middle leaves every file either old or restored, and the person sees the mix as unsaved changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::restore {

struct RestorePlanItem {
  std::string Path;    // the target's spelling for "create" and "overwrite", the current Save's for "delete"
  std::string Action;  // "create", "overwrite" or "delete"
  int64_t SizeBytes = 0;
  std::string FileType;
  bool Restorable = true;
};

struct RestorePlan {
  std::string TargetCommitID;
  std::string CurrentCommitID;  // empty without a Save
  std::vector<RestorePlanItem> Items;  // by action, then path, in byte order
  int64_t CreateCount = 0;
  int64_t OverwriteCount = 0;
  int64_t DeleteCount = 0;
};

// What restoring the Save would change. Failures give an empty plan: the mode check, "commit %s not found",
// "commit %s is not restorable", "target file %s is not restorable: %w" and database failures.
Result<RestorePlan> BuildRestorePlan(const Context& ctx, repository::Repository& repo, std::string_view targetID);

// Brings the whole working tree to the Save; the working tree must have no unsaved change ("save or discard current
// Doveza changes before restoring a save"). The status afterwards, against "HEAD".
Result<workingstatus::WorkingTreeStatus> PrepareRestoreWorkingTree(const Context& ctx, repository::Repository& repo,
                                                                   std::string_view targetID,
                                                                   const scan::ScanOptions& options);
// Writes one file as the Save had it, replacing what the path holds; the rest of the tree may hold unsaved changes.
Result<workingstatus::WorkingTreeStatus> PrepareFileRestoreWorkingTree(const Context& ctx,
                                                                       repository::Repository& repo,
                                                                       std::string_view commitID,
                                                                       std::string_view path,
                                                                       const scan::ScanOptions& options);

// A folder standing where the version is to be written may only hold what the current Save holds under it.
Status requireSavedFolderUnder(const Context& ctx, repository::Repository& repo, const scan::ScanOptions& options,
                               const filetree::FileVersion& version);
// The working-tree guard of a restore with the scan's exclusions; its conflict comes back marked as unpublished.
Status validateRestoreVersions(const repository::Repository& repo, const checkout::VersionSet& target,
                               const checkout::VersionSet& current, const scan::ScanOptions& options);

}  // namespace quillomar::restore
