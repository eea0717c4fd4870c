// The three-way merge of a Doveza's Files history: checking that base, local head and origin head really form a
// three-way merge, listing what needs a person's decision, previewing the decisions without storing anything, and
// writing the merged files, state and merge commit into the Doveza's object store.
//
// Nothing here moves a ref: publishing the merge commit and checking it out is the caller's job. Every call loads the
// merge afresh from the three commit identities of the plan, so a plan read back from JSON serves as well. A plan
// keeps its commits as the text it was written with; they are parsed once where a call starts, and everything below
// that works on ObjectId values.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/VersionControlLib/merge/statemerge.h"
#include "core/VersionControlLib/merge/treemerge.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::merge {

// The plan of one merge, handed from analysis to preview and preparation. The commits are the text the plan was
// written or read back with (hex of ids from the analysis); parseFolderMergePlan judges them.
struct FolderMergePlan {
  std::string BaseCommit;    // "baseCommit"
  std::string LocalCommit;   // "localCommit": this device's Files HEAD
  std::string OriginCommit;  // "originCommit": the Team copy's Files HEAD
  std::vector<FileConflict> Conflicts;        // "conflicts", always present
  std::vector<StateConflict> StateConflicts;  // "stateConflicts", sorted by ID, left out when empty
};
void ToJSON(json::Writer& w, const FolderMergePlan& p);
// A plan read back from JSON; its state conflicts lack the record ids, which preview and preparation do not use.
Status FromJSON(const json::Value& v, FolderMergePlan& p, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, FileConflict& c, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, StateConflict& c, const json::DecodeOptions& o);

// What a state policy sees of the state merge (no root: the empty state).
struct SnapshotStateStep {
  stateindex::IndexRoot BaseRoot;
  stateindex::IndexRoot LocalRoot;
  stateindex::IndexRoot OriginRoot;
  stateindex::IndexRoot MergedRoot;  // after the decisions
  objects::ObjectId LocalCommitID;
};
// Gives the final state root from the merged one (or fails).
using SnapshotStatePolicy = std::function<Result<stateindex::IndexRoot>(const stateindex::PersistentIndex& index,
                                                                        const SnapshotStateStep& step)>;

struct FolderMergeOptions {
  SnapshotStatePolicy StatePolicy;              // may be empty
  FileRebaseMetadataResolver MetadataResolver;  // may be empty
  // Absent: the heads' references are merged. Present: exactly this list, even when empty.
  std::optional<std::vector<commit::CommitMetadataRef>> MetadataRefs;
};

// The commits of a plan as ids.
struct plannedFolderMerge {
  // None when the plan names no stored commit as its base: empty text, or text that spells no stored id (which no
  // merge base found in the history can equal).
  std::optional<objects::ObjectId> base;
  objects::ObjectId local;
  objects::ObjectId origin;
};

// The loaded merge, owned by one call.
struct folderMergeInput {
  objects::ObjectId baseID, localID, originID;
  commit::SharedCommit base, local, origin;
  filetree::SharedFileVersionMap baseFiles, localFiles, originFiles;
};

struct FileResolutionResult {
  objects::ObjectId CommitHash;                 // "commitHash", as hex
  std::map<std::string, std::string> Renames;   // "renames": local path -> kept-both path
  std::map<std::string, std::string> CommitMap;  // "commitMap": left empty here
  std::string SafetySnapshot;                   // "safetySnapshot": filled by the caller
};
void ToJSON(json::Writer& w, const FileResolutionResult& r);

// Decisions for files (by comparison key or path) and state records (by StateConflict ID) in one map.
using MergeDecisions = std::map<std::string, std::string>;

// The analysis; on a failure inside the state preview the plan is kept as far as it was filled, beside the error.
struct FolderMergeAnalysis {
  FolderMergePlan plan;
  std::optional<Error> err;
};
// The base is the heads' common ancestor as the caller found it; none (histories without one) fails as a base
// that does not match.
FolderMergeAnalysis AnalyzeFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                       const std::optional<objects::ObjectId>& baseCommit,
                                       const objects::ObjectId& localCommit, const objects::ObjectId& originCommit);
// The renames kept-both copies will get; nothing stays in the Doveza's object store.
Result<std::map<std::string, std::string>> PreviewFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                              const MergeDecisions& decisions,
                                                              const FolderMergeOptions& options,
                                                              const FolderMergePlan& plan);
// Stores the merged files, state, tree, change list and the merge commit (parents: local, origin). A failure may
// leave unreferenced objects behind; no ref and no working file changes.
Result<FileResolutionResult> PrepareFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                const MergeDecisions& decisions, std::string_view actor,
                                                std::string_view message, const FolderMergeOptions& options,
                                                const FolderMergePlan& plan);

// ---- Steps ----
// The plan's commits as ids, judged as the history reads judge them: "merge requires distinct branch heads" for
// equal head texts, then each head as a read takes it ("invalid object hash", "object hash mismatch: %s"), then
// "merge base does not match branch history" for an empty head (it has no merge base with anything). A base text
// that spells no stored id gives no base, which fails later with that same message once the history is searched.
Result<plannedFolderMerge> parseFolderMergePlan(const FolderMergePlan& plan);
// parseFolderMergePlan, then readPlannedFolderMerge.
Result<folderMergeInput> readFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                         const FolderMergePlan& plan);
// "merge requires distinct branch heads", the failures of the merge-base search (the multiple-merge-bases one among
// them), "merge base does not match branch history", "branch history requires fast-forward, not merge", then the
// commit reads, checks and tree loads.
Result<folderMergeInput> readPlannedFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                const plannedFolderMerge& planned);
// The single merge base of the planned heads (none when they have none).
Result<std::optional<objects::ObjectId>> plannedMergeBase(const Context& ctx, const references::SyncWorkspace& ws,
                                                          const plannedFolderMerge& planned);
// The merge bases, sorted: painted over the graph when there is one; otherwise (or when painting gives up) the
// ancestry walk bounded at the planned base, and the whole history when that does not confirm the planned base.
Result<std::vector<objects::ObjectId>> findPlannedMergeBases(const Context& ctx,
                                                             std::shared_ptr<commitgraph::commitGraph> graph,
                                                             const history::CommitReader& read,
                                                             const std::optional<objects::ObjectId>& planned,
                                                             const objects::ObjectId& local,
                                                             const objects::ObjectId& origin);
Result<fileTreeMerger> prepareFolderMergeFiles(const Context& ctx, const references::SyncWorkspace& ws,
                                               const MergeDecisions& decisions,
                                               const FileRebaseMetadataResolver& resolver, bool store,
                                               const folderMergeInput& in);
// The three commits' state roots as the index reads them: each root's text is judged by the handle that reads it
// (index.h), base, local then origin.
struct folderMergeStateRoots {
  stateindex::IndexRoot base, local, origin;
};
Result<folderMergeStateRoots> folderMergeStateRootsOf(const stateindex::PersistentIndex& index,
                                                      const folderMergeInput& in);
Result<stateindex::IndexRoot> prepareFolderMergeState(const stateindex::PersistentIndex& index,
                                                      const MergeDecisions& decisions,
                                                      const SnapshotStatePolicy& policy, const folderMergeInput& in);
StateConflictResolver stateDecisionResolver(const MergeDecisions& decisions);
// "commit metadata requires a resolution for %s / %s" when the heads name one entity at two revisions.
Result<std::vector<commit::CommitMetadataRef>> folderMergeMetadata(const FolderMergeOptions& options,
                                                                   const folderMergeInput& in);

}  // namespace quillomar::merge
