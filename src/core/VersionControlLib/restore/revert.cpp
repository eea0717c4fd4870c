#include "core/VersionControlLib/restore/revert.h"

#include <algorithm>
#include <utility>

#include "core/VersionControlLib/checkout/application.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/history/ancestry.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/restore/restore.h"
#include "core/base/sha256.h"

namespace quillomar::restore {

namespace revert_cpp {

using checkout::VersionSet;
using filetree::FileVersion;

constexpr std::string_view caseChange = "A filename case change needs a manual check.";
constexpr std::string_view laterSaved = "This path has later saved changes.";
constexpr std::string_view unsaved = "This path has unsaved changes.";
constexpr std::string_view unavailable = "The original file content is unavailable.";
constexpr std::string_view laterInDirectory = "This directory contains later or unsaved files.";
constexpr std::string_view refreshWarning =
    "Revert prepared, but the view could not be refreshed. Open View changes to review and Save the files.";

const FileVersion* at(const VersionSet& set, const std::string& key) {
  auto it = set.find(key);
  return it == set.end() ? nullptr : &it->second;
}

// Two versions are the same when both are absent, or both present with the same spelling byte for byte, the same
// kind and, for files, the same content.
bool same(const FileVersion* a, const FileVersion* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Path != b->Path || a->IsDirectory != b->IsDirectory) return false;
  return a->IsDirectory || a->ContentHash == b->ContentHash;
}

Result<VersionSet> versionsOf(const Context& ctx, repository::Repository& repo, const objects::ObjectId& commitID) {
  auto rows = repository::fileVersionsForCommit(ctx, repo, commitID);
  if (!rows) return Fail(rows.error());
  VersionSet out;
  for (auto& [key, v] : *rows) out.emplace(key, std::move(v));
  return out;
}

void writeObservedVersion(json::Writer& w, const FileVersion& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Path", v.Path);
  w.Field("NormalizedPath", v.NormalizedPath);
  w.Field("FileType", v.FileType);
  w.Field("SizeBytes", v.SizeBytes);
  w.Field("ModifiedAt", v.ModifiedAt);
  w.Field("ContentHash", v.ContentHash);
  w.Field("ManifestHash", v.ManifestHash);
  w.Field("IsBinary", v.IsBinary);
  w.Field("IsDirectory", v.IsDirectory);
  w.Key("Metadata");
  w.Null();
  w.EndObject();
}

}  // namespace revert_cpp

const Error& ErrFolderChanged() {
  static const Error err("the Doveza changed before this save finished");
  return err;
}

void ToJSON(json::Writer& w, const RevertPlanItem& item) {
  w.BeginObject();
  w.Field("path", item.Path);
  w.Field("action", item.Action);
  w.Field("state", item.State);
  w.FieldOmitEmpty("reason", item.Reason);
  w.Field("isDirectory", item.IsDirectory);
  w.EndObject();
}

void ToJSON(json::Writer& w, const RevertPlan& plan) {
  w.BeginObject();
  w.Field("previewDigest", plan.PreviewDigest);
  w.Field("commitId", plan.CommitID);
  w.Field("parentId", plan.ParentID);
  w.Field("currentCommitId", plan.CurrentCommitID);
  w.Field("items", plan.Items);
  w.Field("readyCount", plan.ReadyCount);
  w.Field("conflictCount", plan.ConflictCount);
  w.EndObject();
}

Result<std::string> revertPreviewDigest(const RevertPlan& plan, const checkout::VersionSet& observed) {
  RevertPlan undigested = plan;
  undigested.PreviewDigest.clear();
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("Plan", undigested);
  w.Key("Observed");
  w.BeginObject();
  for (const auto& [key, v] : observed) {  // a std::map: keys in byte order
    w.Key(key);
    revert_cpp::writeObservedVersion(w, v);
  }
  w.EndObject();
  w.EndObject();
  QUILLOMAR_TRY(w.Finish());
  return Sha256Hex(out);
}

Result<revertComputation> buildRevertPlan(const Context& ctx, repository::Repository& repo,
                                          std::string_view commitID, const scan::ScanOptions& options,
                                          RevertPlan* partial) {
  RevertPlan scratch;
  RevertPlan& known = partial != nullptr ? *partial : scratch;
  known = RevertPlan{};
  known.CommitID = std::string(commitID);
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto selectedID = objects::ParseObjectIdToRead(commitID);
  if (!selectedID) return Fail(selectedID.error());
  auto selected = repository::readProjectionCommit(ctx, repo, *selectedID);
  if (!selected) return Fail(selected.error());
  if (selected->Mode != "controlled" || !selected->Restorable || selected->Parents.size() != 1) {
    return Failf("select a saved file change with one parent to revert");
  }
  known.ParentID = selected->Parents.front();
  auto head = repository::CurrentFilesHead(ctx, repo);
  if (!head) return Fail(head.error());
  known.CurrentCommitID = repository::optionalObjectIdHex(*head);
  const auto notInHistory = [] { return Failf("selected change is not in this Doveza's current history"); };
  if (!*head) return notInHistory();
  const objects::ObjectId headID = **head;
  const history::GraphOpener opener = [&] { return commitgraph::openCommitGraph(ctx, repo.db); };
  const history::CommitReader read = [&](const objects::ObjectId& id) {
    return repository::readProjectionCommit(ctx, repo, id);
  };
  auto inHistory = history::ancestryReadingGraph(ctx, commitID, known.CurrentCommitID, "", opener, read);
  if (!inHistory) return Fail(inHistory.error());
  if (!*inHistory) return notInHistory();

  // The parent arrives as the stored text of a commit: it is parsed as the row key it must be right before its rows
  // are read. The selected id was parsed above, refusing the spellings no row has; the head was parsed with its ref.
  auto parentID = repository::projectedCommitID(known.ParentID);
  if (!parentID) return Fail(parentID.error());
  auto parentSet = revert_cpp::versionsOf(ctx, repo, *parentID);
  if (!parentSet) return Fail(parentSet.error());
  auto commitSet = revert_cpp::versionsOf(ctx, repo, *selectedID);
  if (!commitSet) return Fail(commitSet.error());
  auto headSet = revert_cpp::versionsOf(ctx, repo, headID);
  if (!headSet) return Fail(headSet.error());
  auto scanned = scan::scanWorkingTree(ctx, repo, options.ExcludeOSMetadata, options.ExcludePatterns, options.Known);
  if (!scanned) return Fail(scanned.error());
  checkout::VersionSet working;
  for (const auto& f : *scanned) {
    filetree::FileVersion v;
    v.Path = f.Path;
    v.NormalizedPath = f.NormalizedPath;
    v.IsDirectory = f.IsDirectory;
    v.ContentHash = f.ContentHash;
    working.emplace(f.NormalizedPath, std::move(v));
  }
  const auto& P = *parentSet;
  const auto& C = *commitSet;
  const auto& H = *headSet;

  revertComputation out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : P) keys.push_back(k);
  for (const auto& [k, v] : C) {
    if (!P.contains(k)) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> itemKeys;
  for (const auto& key : keys) {
    const auto* p = revert_cpp::at(P, key);
    const auto* c = revert_cpp::at(C, key);
    if (revert_cpp::same(p, c)) continue;
    const auto* w = revert_cpp::at(working, key);
    const auto* h = revert_cpp::at(H, key);
    const auto* named = c != nullptr ? c : p;
    RevertPlanItem item;
    item.Path = named->Path;
    item.IsDirectory = named->IsDirectory;
    item.Action = p == nullptr ? "remove" : c == nullptr ? "add_back" : "replace";
    const auto conflict = [&](std::string_view reason) {
      item.State = "conflict";
      item.Reason = std::string(reason);
    };
    if (p != nullptr && c != nullptr && p->Path != c->Path) {
      conflict(revert_cpp::caseChange);
    } else if (revert_cpp::same(w, p)) {
      item.State = "already_reverted";
    } else if (!revert_cpp::same(h, c)) {
      conflict(revert_cpp::laterSaved);
    } else if (!revert_cpp::same(w, c)) {
      conflict(revert_cpp::unsaved);
    } else if (p != nullptr && !p->IsDirectory && !repo.verifyManifestAvailable(ctx, p->ManifestHash)) {
      conflict(revert_cpp::unavailable);
    } else {
      item.State = "ready";
      if (c != nullptr) out.before.emplace(key, *c);
      if (p != nullptr) out.after.emplace(key, *p);
    }
    out.plan.Items.push_back(std::move(item));
    itemKeys.push_back(key);
  }

  // A folder the revert would remove may only hold what the selected Save held there.
  for (size_t i = 0; i < itemKeys.size(); ++i) {
    auto& item = out.plan.Items[i];
    const std::string& key = itemKeys[i];
    if (item.State != "ready") continue;
    const auto* c = revert_cpp::at(C, key);
    const auto* p = revert_cpp::at(P, key);
    if (c == nullptr || !c->IsDirectory || (p != nullptr && p->IsDirectory)) continue;
    const std::string prefix = key + "/";
    for (auto it = working.lower_bound(prefix); it != working.end() && it->first.starts_with(prefix); ++it) {
      if (!revert_cpp::same(revert_cpp::at(C, it->first), &it->second)) {
        item.State = "conflict";
        item.Reason = std::string(revert_cpp::laterInDirectory);
        out.before.erase(key);
        out.after.erase(key);
        break;
      }
    }
  }

  checkout::VersionSet observed;
  for (const auto& key : itemKeys) {
    if (const auto* w = revert_cpp::at(working, key); w != nullptr) observed.emplace(key, *w);
  }
  for (const auto& item : out.plan.Items) {
    if (item.State == "ready") ++out.plan.ReadyCount;
    if (item.State == "conflict") ++out.plan.ConflictCount;
  }
  std::sort(out.plan.Items.begin(), out.plan.Items.end(),
            [](const RevertPlanItem& a, const RevertPlanItem& b) { return a.Path < b.Path; });
  out.plan.CommitID = known.CommitID;
  out.plan.ParentID = known.ParentID;
  out.plan.CurrentCommitID = known.CurrentCommitID;
  auto digest = revertPreviewDigest(out.plan, observed);
  if (!digest) return Fail(digest.error());
  out.plan.PreviewDigest = *digest;
  known = out.plan;
  return out;
}

Result<RevertPlan> BuildRevertPlan(const Context& ctx, repository::Repository& repo, std::string_view commitID,
                                   const scan::ScanOptions& options) {
  auto built = buildRevertPlan(ctx, repo, commitID, options);
  if (!built) return Fail(built.error());
  return std::move(built->plan);
}

Result<RevertPreparation> PrepareRevertWorkingTree(const Context& ctx, repository::Repository& repo,
                                                   std::string_view commitID, std::string_view expectedCurrent,
                                                   std::string_view previewDigest, const scan::ScanOptions& options) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  return refs::withBoundedWorkspaceMutationLock(ctx, repo.layout.LocalRoot, [&]() -> Result<RevertPreparation> {
    auto built = buildRevertPlan(ctx, repo, commitID, options);
    if (!built) return Fail(built.error());
    const RevertPlan& plan = built->plan;
    if (expectedCurrent.empty() || expectedCurrent != plan.CurrentCommitID) return Fail(ErrFolderChanged());
    if (previewDigest.empty() || previewDigest != plan.PreviewDigest) {
      return Failf("Revert preview changed; reopen the preview before continuing");
    }
    if (plan.ConflictCount > 0) return Failf("Revert blocked: affected files have changed; review the current files first");
    if (plan.ReadyCount == 0) return Failf("these file changes are already reverted");
    auto ws = references::OpenMutationWorkspace(repo.folderPath, repo.localHome());
    if (!ws) return Fail(ws.error());
    QUILLOMAR_TRY(checkout::prepareApplicationVersions(ctx, *ws, repo, expectedCurrent, commitID, built->before,
                                                       built->after, true));
    Status applied = checkout::applyPreparedFiles(ctx, *ws);
    if (applied) applied = checkout::completeFileApplication(*ws);
    if (applied && repo.afterRevertCompletion) applied = repo.afterRevertCompletion();
    if (!applied) {
      // Unfinished: the backups go back. Completed: the reverted files stay and only the journal goes.
      if (auto recovered = checkout::recoverFileApplicationLocked(ctx, *ws); !recovered) {
        return Fail(Join({applied.error(), recovered.error()}));
      }
      return Fail(applied.error());
    }
    RevertPreparation out;
    Status removed = checkout::removeFileApplication(*ws);
    if (removed) {
      auto entries =
          scan::scanWorkingTree(ctx, repo, options.ExcludeOSMetadata, options.ExcludePatterns, options.Known);
      if (entries) {
        auto status = workingstatus::treeStatusAgainstRef(ctx, repo, *entries, "HEAD");
        if (status) out.Status = std::move(*status);
      }
    }
    if (!out.Status) out.Warning = std::string(revert_cpp::refreshWarning);
    return out;
  });
}

}  // namespace quillomar::restore
