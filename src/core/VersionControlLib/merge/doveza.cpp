#include "core/VersionControlLib/merge/doveza.h"

#include <algorithm>
#include <utility>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/history/mergebases.h"
#include "core/VersionControlLib/merge/combine.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/timefmt.h"

namespace quillomar::merge {

namespace doveza {

const filetree::sharedFileVersion* Find(const filetree::SharedFileVersionMap& tree, std::string_view key) {
  auto it = tree.find(std::string(key));
  return it == tree.end() ? nullptr : &it->second;
}

history::CommitReader StoreReader(const Context& ctx, const references::SyncWorkspace& ws) {
  return [&ctx, &ws](const objects::ObjectId& id) -> Result<commit::SharedCommit> { return ws.Commit(ctx, id); };
}

// The entities both heads name, keyed by domain + NUL + entity so that the union sorts in byte order.
std::string MetadataKey(const commit::CommitMetadataRef& r) { return r.Domain + std::string(1, '\0') + r.EntityID; }

// The bases a walk found, as ids. The walks name commits by the text their records and graph rows hold; from stored
// tips every base is a stored spelling, and any other text is handed on as the id its digits spell, as the history
// library's own typed queries do.
std::vector<objects::ObjectId> BaseIds(const std::vector<std::string>& bases) {
  std::vector<objects::ObjectId> out;
  out.reserve(bases.size());
  for (const std::string& text : bases) out.push_back(objects::ObjectIdOfCheckedText(text));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace doveza

void ToJSON(json::Writer& w, const FolderMergePlan& p) {
  w.BeginObject();
  w.Field("baseCommit", p.BaseCommit);
  w.Field("localCommit", p.LocalCommit);
  w.Field("originCommit", p.OriginCommit);
  w.Field("conflicts", p.Conflicts);
  if (!p.StateConflicts.empty()) w.Field("stateConflicts", p.StateConflicts);
  w.EndObject();
}

Status FromJSON(const json::Value& v, FileConflict& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("path", &c.Path)
      .Field("localRoot", &c.LocalRoot)
      .Field("originRoot", &c.OriginRoot)
      .Field("structural", &c.Structural)
      .Field("localDeleted", &c.LocalDeleted)
      .Field("originDeleted", &c.OriginDeleted)
      .Field("choices", &c.Choices)
      .Finish();
}

Status FromJSON(const json::Value& v, StateConflict& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &c.ID)
      .Field("collection", &c.Collection)
      .Field("key", &c.Key)
      .Field("localDeleted", &c.LocalDeleted)
      .Field("originDeleted", &c.OriginDeleted)
      .Finish();
}

Status FromJSON(const json::Value& v, FolderMergePlan& p, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("baseCommit", &p.BaseCommit)
      .Field("localCommit", &p.LocalCommit)
      .Field("originCommit", &p.OriginCommit)
      .Field("conflicts", &p.Conflicts)
      .Field("stateConflicts", &p.StateConflicts)
      .Finish();
}

void ToJSON(json::Writer& w, const FileResolutionResult& r) {
  w.BeginObject();
  w.Field("commitHash", r.CommitHash.Hex());
  w.Field("renames", r.Renames);
  w.Field("commitMap", r.CommitMap);
  w.Field("safetySnapshot", r.SafetySnapshot);
  w.EndObject();
}

Result<std::vector<objects::ObjectId>> findPlannedMergeBases(const Context& ctx,
                                                             std::shared_ptr<commitgraph::commitGraph> graph,
                                                             const history::CommitReader& read,
                                                             const std::optional<objects::ObjectId>& planned,
                                                             const objects::ObjectId& local,
                                                             const objects::ObjectId& origin) {
  // The walks take commits as the text of their records: the ids enter them as their stored spellings.
  const std::string plannedBase = planned ? planned->Hex() : std::string();
  const std::string first = local.Hex();
  const std::string second = origin.Hex();
  // Without a usable graph the walk stops at the planned base, whose older history may be missing here; only when
  // that walk does not confirm the planned base is the whole history searched.
  const history::MergeBaseFallback walk =
      [&ctx, &plannedBase, &first, &second](const history::CommitReader& r) -> Result<std::vector<std::string>> {
    if (!plannedBase.empty()) {
      auto bounded = history::findMergeBases(ctx, first, second, plannedBase, r, nullptr);
      if (!bounded) return bounded;
      if (bounded->size() == 1 && bounded->front() == plannedBase) return bounded;
    }
    return history::findMergeBases(ctx, first, second, "", r, nullptr);
  };
  Result<std::vector<std::string>> bases =
      graph ? history::paintMergeBasesOr(ctx, first, second, std::move(graph), read, walk) : walk(read);
  if (!bases) return Fail(bases.error());
  return doveza::BaseIds(*bases);
}

Result<std::optional<objects::ObjectId>> plannedMergeBase(const Context& ctx, const references::SyncWorkspace& ws,
                                                          const plannedFolderMerge& planned) {
  commitgraph::openedCommitGraph opened = commitgraph::openCommitGraph(ctx, ws.Layout());
  auto bases = findPlannedMergeBases(ctx, opened.graph, doveza::StoreReader(ctx, ws), planned.base, planned.local,
                                     planned.origin);
  opened.graph.reset();
  opened.release();
  return history::singleMergeBase(bases);
}

Result<plannedFolderMerge> parseFolderMergePlan(const FolderMergePlan& plan) {
  // The checks come in the order the history search met these texts: the heads are compared as written, then read
  // local first; an empty head is skipped by that read and then has no merge base.
  if (plan.LocalCommit == plan.OriginCommit) return Fail(Error("merge requires distinct branch heads"));
  plannedFolderMerge out;
  for (const auto& head : {std::pair{&plan.LocalCommit, &out.local}, std::pair{&plan.OriginCommit, &out.origin}}) {
    if (head.first->empty()) continue;
    auto id = objects::ParseObjectIdToRead(*head.first);
    if (!id) return Fail(id.error());
    *head.second = *id;
  }
  if (plan.LocalCommit.empty() || plan.OriginCommit.empty()) {
    return Fail(Error("merge base does not match branch history"));
  }
  // Only a stored spelling can equal a base the search finds; any other text is as good as no base.
  if (auto base = objects::ParseObjectIdToRead(plan.BaseCommit)) out.base = *base;
  return out;
}

Result<folderMergeInput> readFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                         const FolderMergePlan& plan) {
  auto planned = parseFolderMergePlan(plan);
  if (!planned) return Fail(planned.error());
  return readPlannedFolderMerge(ctx, ws, *planned);
}

Result<folderMergeInput> readPlannedFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                const plannedFolderMerge& planned) {
  if (planned.local == planned.origin) return Fail(Error("merge requires distinct branch heads"));
  auto base = plannedMergeBase(ctx, ws, planned);
  if (!base) return Fail(base.error());
  if (!*base || !planned.base || **base != *planned.base) {
    return Fail(Error("merge base does not match branch history"));
  }
  if (**base == planned.local || **base == planned.origin) {
    return Fail(Error("branch history requires fast-forward, not merge"));
  }
  folderMergeInput in;
  in.baseID = **base;
  in.localID = planned.local;
  in.originID = planned.origin;
  const std::pair<const objects::ObjectId*, std::pair<commit::SharedCommit*, filetree::SharedFileVersionMap*>>
      sides[] = {
          {&in.baseID, {&in.base, &in.baseFiles}},
          {&in.localID, {&in.local, &in.localFiles}},
          {&in.originID, {&in.origin, &in.originFiles}},
      };
  for (const auto& side : sides) {
    if (auto st = commit::ReadCommit(ctx, ws.Store(), *side.first, *side.second.first); !st) return Fail(st.error());
    if (auto st = commit::ValidatePortableRefCommit("files", commit::FilesHeadRef, *side.second.first);
        !st) {
      return Fail(st.error());
    }
    auto tree = ws.fileTree(ctx, *side.first);
    if (!tree) return Fail(tree.error());
    *side.second.second = std::move(*tree);
  }
  return in;
}

FolderMergeAnalysis AnalyzeFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                       const std::optional<objects::ObjectId>& baseCommit,
                                       const objects::ObjectId& localCommit, const objects::ObjectId& originCommit) {
  FolderMergeAnalysis out;
  auto in = readPlannedFolderMerge(ctx, ws, plannedFolderMerge{baseCommit, localCommit, originCommit});
  if (!in) {
    out.err = in.error();
    return out;
  }
  FolderMergePlan plan;
  plan.BaseCommit = in->baseID.Hex();
  plan.LocalCommit = in->localID.Hex();
  plan.OriginCommit = in->originID.Hex();
  plan.Conflicts = analyzeFileTreeConflicts(in->baseFiles, in->localFiles, in->originFiles);
  for (FileConflict& c : plan.Conflicts) {
    if (c.Structural) continue;
    const std::string key = pathrules::NormalizeRelativePath(c.Path);
    const auto* l = doveza::Find(in->localFiles, key);
    const auto* o = doveza::Find(in->originFiles, key);
    if (l && o && !l->isDirectory() && !o->isDirectory()) {
      c.Choices.emplace_back(choiceCombine);
    }
  }
  // A trial merge that takes the origin record for every conflict, so that it runs to the end and meets them all;
  // the preview store it writes to is thrown away.
  Status previewed = withStatePreview(ctx, ws, [&](const stateindex::PersistentIndex& index) -> Status {
    auto roots = folderMergeStateRootsOf(index, *in);
    if (!roots) return Fail(roots.error());
    auto merged = mergeSnapshotState(index, roots->base, roots->local, roots->origin,
                                     [&plan](const StateConflict& c) -> Result<std::string> {
                                       plan.StateConflicts.push_back(c);
                                       return c.conflict.Right;
                                     });
    if (!merged) return Fail(merged.error());
    return Ok();
  });
  std::sort(plan.StateConflicts.begin(), plan.StateConflicts.end(),
            [](const StateConflict& a, const StateConflict& b) { return a.ID < b.ID; });
  out.plan = std::move(plan);
  if (!previewed) out.err = previewed.error();
  return out;
}

Result<fileTreeMerger> prepareFolderMergeFiles(const Context& ctx, const references::SyncWorkspace& ws,
                                               const MergeDecisions& decisions,
                                               const FileRebaseMetadataResolver& resolver, bool store,
                                               const folderMergeInput& in) {
  const std::vector<FileConflict> conflicts = analyzeFileTreeConflicts(in.baseFiles, in.localFiles, in.originFiles);
  fileTreeMerger merger = newFileTreeMerger(in.baseFiles, in.localFiles, in.originFiles, conflicts, decisions);
  merger.combine = [&ctx, &ws, &in, store](std::string_view key) -> Result<filetree::sharedFileVersion> {
    static const filetree::sharedFileVersion none;
    const auto* b = doveza::Find(in.baseFiles, key);
    const auto* l = doveza::Find(in.localFiles, key);
    const auto* o = doveza::Find(in.originFiles, key);
    const std::string display = o ? o->Path : (l ? l->Path : std::string(key));
    auto text = combineSharedFiles(ctx, ws, display, b != nullptr, l != nullptr, o != nullptr, b ? *b : none,
                                   l ? *l : none, o ? *o : none);
    if (!text) return Fail(text.error());
    return combinedFileVersion(ctx, ws, *text, store, o ? *o : none);
  };
  if (auto st = merger.apply(in.baseFiles, in.localFiles, resolver); !st) return Fail(st.error());
  return merger;
}

StateConflictResolver stateDecisionResolver(const MergeDecisions& decisions) {
  return [&decisions](const StateConflict& c) -> Result<std::string> {
    auto it = decisions.find(c.ID);
    if (it != decisions.end()) {
      if (it->second == choiceUseLocal) return c.conflict.Left;
      if (it->second == choiceUseOrigin) return c.conflict.Right;
    }
    return Fail(c.AsError());
  };
}

Result<folderMergeStateRoots> folderMergeStateRootsOf(const stateindex::PersistentIndex& index,
                                                      const folderMergeInput& in) {
  // The handle judges the text: it also names an object its cache holds by another spelling of the same id.
  folderMergeStateRoots roots;
  for (const auto& side : {std::pair{&in.base, &roots.base}, std::pair{&in.local, &roots.local},
                           std::pair{&in.origin, &roots.origin}}) {
    auto root = index.rootToRead(side.first->StateRoot);
    if (!root) return Fail(root.error());
    *side.second = *root;
  }
  return roots;
}

Result<stateindex::IndexRoot> prepareFolderMergeState(const stateindex::PersistentIndex& index,
                                                      const MergeDecisions& decisions,
                                                      const SnapshotStatePolicy& policy, const folderMergeInput& in) {
  auto roots = folderMergeStateRootsOf(index, in);
  if (!roots) return Fail(roots.error());
  auto merged = mergeSnapshotState(index, roots->base, roots->local, roots->origin, stateDecisionResolver(decisions));
  if (!merged || !policy) return merged;
  SnapshotStateStep step;
  step.BaseRoot = roots->base;
  step.LocalRoot = roots->local;
  step.OriginRoot = roots->origin;
  step.MergedRoot = *merged;
  step.LocalCommitID = in.localID;
  return policy(index, step);
}

Result<std::vector<commit::CommitMetadataRef>> folderMergeMetadata(const FolderMergeOptions& options,
                                                                   const folderMergeInput& in) {
  std::vector<commit::CommitMetadataRef> refs;
  if (options.MetadataRefs) {
    refs = *options.MetadataRefs;
  } else {
    std::map<std::string, commit::CommitMetadataRef> byKey;
    for (const auto* head : {&in.local, &in.origin}) {
      for (const commit::CommitMetadataRef& r : head->MetadataRefs) {
        auto [it, added] = byKey.emplace(doveza::MetadataKey(r), r);
        if (!added && it->second.RevisionID != r.RevisionID) {
          return Fail(Errorf("commit metadata requires a resolution for %s / %s", r.Domain, r.EntityID));
        }
      }
    }
    refs.reserve(byKey.size());
    for (auto& entry : byKey) refs.push_back(std::move(entry.second));
  }
  if (auto st = commit::validateCommitMetadataRefs(refs); !st) return Fail(st.error());
  return refs;
}

Result<std::map<std::string, std::string>> PreviewFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                              const MergeDecisions& decisions,
                                                              const FolderMergeOptions& options,
                                                              const FolderMergePlan& plan) {
  auto in = readFolderMerge(ctx, ws, plan);
  if (!in) return Fail(in.error());
  auto merger = prepareFolderMergeFiles(ctx, ws, decisions, options.MetadataResolver, false, *in);
  if (!merger) return Fail(merger.error());
  if (auto refs = folderMergeMetadata(options, *in); !refs) return Fail(refs.error());
  Status previewed = withStatePreview(ctx, ws, [&](const stateindex::PersistentIndex& index) -> Status {
    auto root = prepareFolderMergeState(index, decisions, options.StatePolicy, *in);
    if (!root) return Fail(root.error());
    return Ok();
  });
  if (!previewed) return Fail(previewed.error());
  return merger->renames;
}

Result<FileResolutionResult> PrepareFolderMerge(const Context& ctx, const references::SyncWorkspace& ws,
                                                const MergeDecisions& decisions, std::string_view actor,
                                                std::string_view message, const FolderMergeOptions& options,
                                                const FolderMergePlan& plan) {
  auto in = readFolderMerge(ctx, ws, plan);
  if (!in) return Fail(in.error());
  auto merger = prepareFolderMergeFiles(ctx, ws, decisions, options.MetadataResolver, true, *in);
  if (!merger) return Fail(merger.error());
  auto refs = folderMergeMetadata(options, *in);
  if (!refs) return Fail(refs.error());
  const stateindex::PersistentIndex index = stateindex::NewPersistentIndex(ctx, ws.Store());
  auto stateRoot = prepareFolderMergeState(index, decisions, options.StatePolicy, *in);
  if (!stateRoot) return Fail(stateRoot.error());
  auto tree = ws.putFileTree(ctx, merger->tree, in->localFiles);
  if (!tree) return Fail(tree.error());

  const std::string& root = ws.Layout().FolderRoot;
  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = "files";
  c.Operation = "system_commit";
  c.Kind = "system_commit";
  c.EventType = "saved_version";
  c.Mode = "controlled";
  c.Restorable = true;
  c.Parents = {in->localID.Hex(), in->originID.Hex()};
  c.TargetHash = tree->root.Hex();
  c.ContentRoot = c.TargetHash;
  if (tree->changes) c.Changes = tree->changes->Hex();
  c.StateRoot = stateindex::IndexRootHex(*stateRoot);
  for (const auto& entry : merger->tree) {
    if (!entry.second.isDirectory()) ++c.FileCount;
  }
  c.CreatedAt = FormatDBTime(folderclock::FolderNow(root));
  c.ActorID = folderclock::FolderActor(root, actor);
  c.CreatedBy = actor;
  c.Message = message;
  c.MetadataRefs = std::move(*refs);
  if (auto st = commit::ValidatePortableRefCommit("files", commit::FilesHeadRef, c); !st) {
    return Fail(st.error());
  }
  if (auto st = filetree::checkFileCommitSyncs(ctx, ws.Store(), c); !st) return Fail(st.error());
  auto id = ws.Store().PutJSON(ctx, objects::ObjectTypeCommit, c);
  if (!id) return Fail(id.error());
  FileResolutionResult result;
  result.CommitHash = *id;
  result.Renames = std::move(merger->renames);
  return result;
}

}  // namespace quillomar::merge
