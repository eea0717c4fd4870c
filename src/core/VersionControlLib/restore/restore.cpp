#include "core/VersionControlLib/restore/restore.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/VersionControlLib/checkout/apply.h"
#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/exclude.h"
#include "platform/fs.h"

namespace quillomar::restore {

namespace restore_cpp {

using checkout::VersionSet;

using SaveID = std::optional<objects::ObjectId>;

// The Save that a caller's argument, a ref or a status names by text: none for empty text (no Save yet); any other
// text must be the row key of a projected commit, "file commit %s is not available in the repository projection".
Result<SaveID> projectedSave(std::string_view commitID) {
  if (commitID.empty()) return SaveID();
  auto id = repository::projectedCommitID(commitID);
  if (!id) return Fail(id.error());
  return SaveID(*id);
}

// The Save's versions; an empty set without a Save.
Result<VersionSet> commitVersions(const Context& ctx, repository::Repository& repo, const SaveID& commitID) {
  VersionSet out;
  if (!commitID) return out;
  auto rows = repository::fileVersionsForCommit(ctx, repo, *commitID);
  if (!rows) return Fail(rows.error());
  for (auto& [key, v] : *rows) out.emplace(key, std::move(v));
  return out;
}

// The current Save, none before the first one.
Result<SaveID> headCommit(const Context& ctx, repository::Repository& repo) {
  auto head = repository::refCommitID(ctx, repo, "HEAD");
  if (!head) return Fail(head.error());
  return SaveID(head->commitID);
}

// The guard's conflict of a restore: nothing was saved, so the message tells the person to keep a copy first.
Error markUnpublished(const Error& err) {
  if (const auto* c = As<checkout::CheckoutWorkingTreeConflict>(err); c != nullptr && !c->Unpublished) {
    return checkout::newCheckoutWorkingTreeConflict(c->Path, true);
  }
  return err;
}

Result<workingstatus::WorkingTreeStatus> statusAfter(const Context& ctx, repository::Repository& repo,
                                                     const scan::ScanOptions& options) {
  auto entries = scan::scanWorkingTree(ctx, repo, options.ExcludeOSMetadata, options.ExcludePatterns, options.Known);
  if (!entries) return Fail(entries.error());
  return workingstatus::treeStatusAgainstRef(ctx, repo, *entries, "HEAD");
}

// On a file system that tells letter case apart, writing the target's spelling of a path would put a second entry
// beside the current one. The current entry is renamed to the target's spelling first (never over anything), so
// the write replaces it as it would on a file system that ignores case.
Status respellCurrentEntry(const repository::Repository& repo, const VersionSet& before,
                           const filetree::FileVersion& version) {
  auto it = before.find(version.NormalizedPath);
  if (it == before.end() || it->second.Path == version.Path) return Ok();
  auto from = repository::workingTreePath(repo, it->second.Path);
  if (!from) return Fail(from.error());
  auto to = repository::workingTreePath(repo, version.Path);
  if (!to) return Fail(to.error());
  if (*from == *to) return Ok();
  auto info = platform::Lstat(*from);
  if (!info) return IsNotFound(info.error()) ? Ok() : Fail(info.error());
  if (auto moved = platform::RenameNoReplace(*from, *to); !moved) {
    return Fail(repository::fileInUse(version.Path, Errorf("rename %s to %s: %w", *from, *to, moved.error())));
  }
  return Ok();
}

}  // namespace restore_cpp

Result<RestorePlan> BuildRestorePlan(const Context& ctx, repository::Repository& repo, std::string_view targetID) {
  auto build = [&]() -> Result<RestorePlan> {
    QUILLOMAR_TRY(repository::requireControlledMode(repo));
    auto targetCommit = repository::namedCommitID(targetID);
    if (!targetCommit) return Fail(targetCommit.error());
    auto meta = repository::lookupCommitMeta(ctx, repo, *targetCommit);
    if (!meta) return Fail(meta.error());
    if (meta->Mode != "controlled" || !meta->Restorable) return Failf("commit %s is not restorable", targetID);
    RestorePlan plan;
    plan.TargetCommitID = std::string(targetID);
    auto head = restore_cpp::headCommit(ctx, repo);
    if (!head) return Fail(head.error());
    // The parse accepted only the row key's own spelling, so its hex is the ref's text.
    plan.CurrentCommitID = *head ? (*head)->Hex() : std::string();
    auto current = restore_cpp::commitVersions(ctx, repo, *head);
    if (!current) return Fail(current.error());
    auto target = restore_cpp::commitVersions(ctx, repo, restore_cpp::SaveID(*targetCommit));
    if (!target) return Fail(target.error());
    for (const auto& [key, v] : *target) {
      if (v.IsDirectory) continue;
      if (auto st = repo.verifyManifestAvailable(ctx, v.ManifestHash); !st) {
        return Failf("target file %s is not restorable: %w", v.Path, st.error());
      }
    }
    const auto item = [](const filetree::FileVersion& v, std::string_view action) {
      return RestorePlanItem{v.Path, std::string(action), v.SizeBytes, v.FileType, true};
    };
    for (const auto& [key, v] : *target) {
      auto it = current->find(key);
      if (it == current->end()) {
        plan.Items.push_back(item(v, "create"));
      } else if (it->second.IsDirectory != v.IsDirectory || it->second.ManifestHash != v.ManifestHash ||
                 it->second.ContentHash != v.ContentHash || it->second.SizeBytes != v.SizeBytes) {
        plan.Items.push_back(item(v, "overwrite"));
      }
    }
    for (const auto& [key, v] : *current) {
      if (!target->contains(key)) plan.Items.push_back(item(v, "delete"));
    }
    std::sort(plan.Items.begin(), plan.Items.end(), [](const RestorePlanItem& a, const RestorePlanItem& b) {
      return a.Action != b.Action ? a.Action < b.Action : a.Path < b.Path;
    });
    for (const auto& i : plan.Items) {
      if (i.Action == "create") ++plan.CreateCount;
      if (i.Action == "overwrite") ++plan.OverwriteCount;
      if (i.Action == "delete") ++plan.DeleteCount;
    }
    return plan;
  };
  return build();
}

Status validateRestoreVersions(const repository::Repository& repo, const checkout::VersionSet& target,
                               const checkout::VersionSet& current, const scan::ScanOptions& options) {
  const auto matcher = scan::CompileScanExcludePatterns(scan::EffectiveScanExcludePatterns(options));
  auto st = checkout::validateCheckoutVersionsScanned(repo, target, current, &matcher);
  if (!st) return Fail(restore_cpp::markUnpublished(st.error()));
  return Ok();
}

namespace restore_cpp {

// The folder standing where the version is to be written, with the current Save's versions at and under its key;
// no path when the version's path holds no folder.
struct folderInTheWay {
  std::string path;
  checkout::VersionSet saved;
};

Result<folderInTheWay> savedFolderUnder(const Context& ctx, repository::Repository& repo,
                                        const filetree::FileVersion& version) {
  folderInTheWay out;
  auto path = repository::workingTreePath(repo, version.Path);
  if (!path) return Fail(path.error());
  auto info = platform::Lstat(*path);
  if (!info) return IsNotFound(info.error()) ? Result<folderInTheWay>(out) : Fail(info.error());
  if (!info->IsDir()) return out;
  auto head = headCommit(ctx, repo);
  if (!head) return Fail(head.error());
  auto saved = commitVersions(ctx, repo, *head);
  if (!saved) return Fail(saved.error());
  const std::string& key = version.NormalizedPath;
  for (auto& [k, v] : *saved) {
    if (k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '/')) out.saved.emplace(k, v);
  }
  out.path = *path;
  return out;
}

}  // namespace restore_cpp

Status requireSavedFolderUnder(const Context& ctx, repository::Repository& repo, const scan::ScanOptions& options,
                               const filetree::FileVersion& version) {
  auto folder = restore_cpp::savedFolderUnder(ctx, repo, version);
  if (!folder) return Fail(folder.error());
  if (folder->path.empty()) return Ok();
  checkout::VersionSet target;
  target.emplace(version.NormalizedPath, version);
  return validateRestoreVersions(repo, target, folder->saved, options);
}

Result<workingstatus::WorkingTreeStatus> PrepareRestoreWorkingTree(const Context& ctx, repository::Repository& repo,
                                                                   std::string_view targetID,
                                                                   const scan::ScanOptions& options) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  return refs::withBoundedWorkspaceMutationLock(
      ctx, repo.layout.LocalRoot, [&]() -> Result<workingstatus::WorkingTreeStatus> {
        if (auto plan = BuildRestorePlan(ctx, repo, targetID); !plan) return Fail(plan.error());
        auto before = restore_cpp::statusAfter(ctx, repo, options);
        if (!before) return Fail(before.error());
        if (before->HasChanges) return Failf("save or discard current Doveza changes before restoring a save");
        auto targetSave = restore_cpp::projectedSave(targetID);
        if (!targetSave) return Fail(targetSave.error());
        auto target = restore_cpp::commitVersions(ctx, repo, *targetSave);
        if (!target) return Fail(target.error());
        auto currentSave = restore_cpp::projectedSave(before->HeadCommitID);
        if (!currentSave) return Fail(currentSave.error());
        auto current = restore_cpp::commitVersions(ctx, repo, *currentSave);
        if (!current) return Fail(current.error());
        const auto delta = checkout::checkoutDelta(*current, *target);
        QUILLOMAR_TRY(validateRestoreVersions(repo, delta.right, delta.left, options));
        const auto write = [&](const filetree::FileVersion& v) -> Status {
          QUILLOMAR_TRY(restore_cpp::respellCurrentEntry(repo, delta.left, v));
          return repository::restoreFileVersion(ctx, repo, v);
        };
        // Folders are emptied entry by entry and only of what the plan held: a file created after the guard stops
        // the removal instead of being deleted with its folder.
        const auto remove = [&](std::string_view abs) -> Status {
          auto st = checkout::removeCheckedWorkingEntry(repo, delta.left, abs, nullptr);
          if (!st) return Fail(restore_cpp::markUnpublished(st.error()));
          return Ok();
        };
        QUILLOMAR_TRY(checkout::applyCheckoutVersionsWithOperations(repo, delta.right, delta.left, write, remove));
        return restore_cpp::statusAfter(ctx, repo, options);
      });
}

Result<workingstatus::WorkingTreeStatus> PrepareFileRestoreWorkingTree(const Context& ctx,
                                                                       repository::Repository& repo,
                                                                       std::string_view commitID,
                                                                       std::string_view path,
                                                                       const scan::ScanOptions& options) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto id = repository::namedCommitID(commitID);
  if (!id) return Fail(id.error());
  auto version = repository::fileVersionForRestorableCommit(ctx, repo, *id, path);
  if (!version) return Fail(version.error());
  return refs::withBoundedWorkspaceMutationLock(
      ctx, repo.layout.LocalRoot, [&]() -> Result<workingstatus::WorkingTreeStatus> {
        QUILLOMAR_TRY(requireSavedFolderUnder(ctx, repo, options, *version));
        // A folder in the way is emptied entry by entry, only of what the current Save holds, so that a file
        // created after the check stops the restore instead of going with the folder.
        auto folder = restore_cpp::savedFolderUnder(ctx, repo, *version);
        if (!folder) return Fail(folder.error());
        if (!folder->path.empty()) {
          if (auto st = checkout::removeCheckedWorkingEntry(repo, folder->saved, folder->path, nullptr); !st) {
            return Fail(restore_cpp::markUnpublished(repository::fileInUse(version->Path, st.error())));
          }
        }
        QUILLOMAR_TRY(repository::restoreFileVersionIn(ctx, repo, nullptr, "", *version));
        return restore_cpp::statusAfter(ctx, repo, options);
      });
}

}  // namespace quillomar::restore
