// Revert of the file changes of one earlier Save, keeping everything saved after it. The plan previews, path by
// path, what the revert would do and whether it is safe now; its digest covers the plan and what the working tree
// held at those paths, so the preparation, which recomputes everything under the workspace mutation lock, refuses to
// go on when anything moved since the person confirmed the preview. The ready paths are written through the
// journaled file application, so an interrupted revert is recovered. Nothing is committed: the result shows as
// unsaved changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::restore {

// JSON keys: "path", "action", "state", "reason" (left out when empty), "isDirectory".
struct RevertPlanItem {
  std::string Path;
  std::string Action;  // "remove", "add_back" or "replace"
  std::string State;   // "ready", "conflict" or "already_reverted"
  std::string Reason;  // conflicts only
  bool IsDirectory = false;
};
void ToJSON(json::Writer& w, const RevertPlanItem& item);

// JSON keys: "previewDigest", "commitId", "parentId", "currentCommitId", "items" (an empty list is []),
// "readyCount", "conflictCount".
struct RevertPlan {
  std::string PreviewDigest;
  std::string CommitID;
  std::string ParentID;
  std::string CurrentCommitID;
  std::vector<RevertPlanItem> Items;  // by path, in byte order
  int64_t ReadyCount = 0;
  int64_t ConflictCount = 0;
};
void ToJSON(json::Writer& w, const RevertPlan& plan);

struct RevertPreparation {
  std::optional<workingstatus::WorkingTreeStatus> Status;  // absent when it could not be computed
  std::string Warning;
};

// The plan with the version sets the file application needs: before holds the Save's versions at the ready paths,
// after the parent's.
struct revertComputation {
  checkout::VersionSet before;
  checkout::VersionSet after;
  RevertPlan plan;
};
// On failure the error comes with a plan that holds the identities known so far.
Result<revertComputation> buildRevertPlan(const Context& ctx, repository::Repository& repo,
                                          std::string_view commitID, const scan::ScanOptions& options,
                                          RevertPlan* partial = nullptr);
Result<RevertPlan> BuildRevertPlan(const Context& ctx, repository::Repository& repo, std::string_view commitID,
                                   const scan::ScanOptions& options);

// "the Doveza changed before this save finished": the Files head is no longer the one the caller confirmed. Test
// with Is.
const Error& ErrFolderChanged();

// The preview digest: SHA-256 of the compact encoding, HTML characters escaped, of {"Plan": the plan with an empty
// digest, "Observed": the working-tree versions at the items' keys}.
Result<std::string> revertPreviewDigest(const RevertPlan& plan, const checkout::VersionSet& observed);

// Carries the revert out when the head and the preview are still those the person confirmed.
Result<RevertPreparation> PrepareRevertWorkingTree(const Context& ctx, repository::Repository& repo,
                                                   std::string_view commitID, std::string_view expectedCurrent,
                                                   std::string_view previewDigest, const scan::ScanOptions& options);

}  // namespace quillomar::restore
