#include "core/VersionControlLib/checkpoint/cleanup.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/traversal/processedamong.h"
#include "core/base/error.h"

namespace quillomar::checkpoint {

namespace cleanup_cpp {

// Files go in this order: what names other objects first, the content last.
constexpr std::array<std::string_view, 7> removalOrder = {
    objects::ObjectTypeCommit, objects::ObjectTypeChanges,  objects::ObjectTypeIndex, objects::ObjectTypeRecord,
    objects::ObjectTypeTree,   objects::ObjectTypeManifest, objects::ObjectTypeBlob};

// The sync workspace of the repository's layout with the repository's own store; the collection works on it.
struct cleanupWorkspace {
  references::SyncWorkspace ws;

  explicit cleanupWorkspace(const Repository& repo) : ws(repo.layout, repo.objects, repo.localHome()) {}
  cleanupWorkspace(const cleanupWorkspace&) = delete;
  cleanupWorkspace& operator=(const cleanupWorkspace&) = delete;
};

Status joinFailures(std::vector<Error> failures) {
  if (failures.empty()) return Ok();
  return Fail(Join(std::move(failures)));
}

}  // namespace cleanup_cpp

Status CleanupUnreachableObjectRootsExcept(const Context& ctx, Repository& repo,
                                           std::span<const objects::ObjectId> roots,
                                           std::span<const std::string> keepRoots) {
  return refs::withBoundedWorkspaceMutationLock(
      ctx, repo.localPath, [&]() { return cleanupUnreachableObjectRootsLocked(ctx, repo, roots, keepRoots); });
}

Status CleanupUnreachableObjectRoots(const Context& ctx, Repository& repo, std::span<const objects::ObjectId> roots) {
  return CleanupUnreachableObjectRootsExcept(ctx, repo, roots, {});
}

Status cleanupUnreachableObjectRootsLocked(const Context& ctx, Repository& repo,
                                           std::span<const objects::ObjectId> roots,
                                           std::span<const std::string> keepRoots) {
  if (roots.empty()) return Ok();
  createdObjects candidates;
  for (const objects::ObjectId& id : roots) {
    auto content = repo.objects.Get(ctx, id);
    if (!content) {
      if (IsNotFound(content.error())) continue;
      return Fail(content.error());
    }
    auto loose = objectgc::ObjectModTime(&repo.objects, id.Hex());
    if (!loose) return Fail(loose.error());
    if (!loose->found) continue;  // held only in a pack
    candidates[id] = createdObject{content->type, loose->time};
  }
  return cleanupFailedControlledCommitObjectsExcept(ctx, repo, candidates, keepRoots);
}

Status cleanupFailedControlledCommitObjectsExcept(const Context& ctx, Repository& repo, const createdObjects& created,
                                                  std::span<const std::string> keepRoots) {
  if (created.empty()) return Ok();
  cleanup_cpp::cleanupWorkspace ws(repo);
  auto lease = objectgc::tryObjectRetentionLease(ws.ws);
  if (!lease) return Fail(lease.error());
  const auto releaseLease = [&](Status st) -> Status {
    Status released = (*lease)();
    if (!st && !released) return Fail(Join({st.error(), released.error()}));
    if (!st) return st;
    return released;
  };

  auto live = markCleanupRoots(ctx, repo, keepRoots);
  if (!live) return releaseLease(Fail(live.error()));
  if (Status removed = cleanupObjectBatch(ctx, repo, created, *live); !removed) {
    Status closed = live->Close();
    if (!closed) return releaseLease(Fail(Join({removed.error(), closed.error()})));
    return releaseLease(removed);
  }
  Status finished = live->Finish(ctx);
  if (!finished) {
    Status closed = live->Close();
    if (!closed) finished = Fail(Join({finished.error(), closed.error()}));
  }
  return releaseLease(finished);
}

Result<traversal::ObjectTraversal> markCleanupRoots(const Context& ctx, Repository& repo,
                                                    std::span<const std::string> keepRoots) {
  cleanup_cpp::cleanupWorkspace ws(repo);
  auto local = objectgc::localObjectRoots(ws.ws);
  if (!local) return Fail(local.error());
  std::vector<std::string> roots;
  roots.reserve(local->size() + keepRoots.size());
  for (const objects::ObjectId& id : *local) roots.push_back(id.Hex());
  for (const std::string& keep : keepRoots) {
    auto id = objects::ParseObjectIdToRead(keep);
    if (!id) return Fail(id.error());
    auto content = repo.objects.Get(ctx, *id);
    if (!content) {
      if (IsNotFound(content.error())) continue;
      return Fail(content.error());
    }
    roots.push_back(id->Hex());
  }
  return completeCleanupTraversal(ctx, ws.ws, cleanupTraversalNamespace, roots, false);
}

Result<traversal::ObjectTraversal> completeCleanupTraversal(const Context& ctx, const commitgraph::ObjectStoreWorkspace& ws,
                                                            std::string_view ns, std::span<const std::string> roots,
                                                            bool tolerateMissingRoots) {
  auto walk = commitgraph::OpenObjectTraversal(ctx, ws, ns, roots);
  if (!walk) return Fail(walk.error());
  std::vector<std::string> sortedRoots(roots.begin(), roots.end());
  std::sort(sortedRoots.begin(), sortedRoots.end());
  // The collection's reader: the objects root and each fan-out directory are checked once per step.
  objectgc::gcReferenceReader reader(ws, [&](const objects::ObjectId& id, const Error& err) {
    return tolerateMissingRoots && IsNotFound(err) && std::binary_search(sortedRoots.begin(), sortedRoots.end(), id.Hex());
  });
  const traversal::BatchVisitor visit = reader.visitor(ctx);
  const traversal::LookaheadFunc ahead = reader.lookahead(ctx);
  for (;;) {
    reader.beginStep();
    // A filled step keeps each transaction at the full batch even where the history is a narrow chain of commits.
    auto progress = walk->stepFilledBatch(ctx, cleanupTraversalBatch, visit, ahead);
    if (!progress) {
      Status closed = walk->Close();
      if (!closed) return Fail(Join({progress.error(), closed.error()}));
      return Fail(progress.error());
    }
    if (progress->Done) break;
  }
  return std::move(*walk);
}

Result<bool> reusedSince(const objects::ObjectStore& store, const objects::ObjectId& id, platform::FileTime createdAt) {
  auto loose = objectgc::ObjectModTime(&store, id.Hex());
  if (!loose) return Fail(loose.error());
  if (loose->found && loose->time > createdAt) return true;
  if (!store.packs) return false;
  return store.packs->heldOnDisk(id);
}

Status cleanupObjectBatch(const Context& ctx, Repository& repo, const createdObjects& created,
                          traversal::ObjectTraversal& live) {
  // Reachability of the whole record in a few journal queries; then the reuse test of what the walk did not reach.
  std::vector<objects::ObjectId> ids;
  ids.reserve(created.size());
  for (const auto& entry : created) ids.push_back(entry.first);
  auto reached = traversal::processedAmong(ctx, live, ids);
  if (!reached) return Fail(reached.error());
  std::vector<std::pair<objects::ObjectId, createdObject>> candidates;
  size_t i = 0;
  for (const auto& entry : created) {
    if ((*reached)[i++]) continue;
    auto reused = reusedSince(repo.objects, entry.first, entry.second.ModTime);
    if (!reused) return Fail(reused.error());
    if (*reused) continue;
    candidates.push_back(entry);
  }
  if (candidates.empty()) return Ok();

  {
    sqlitepool::DB handle = repo.db;
    auto tx = handle.BeginTx(ctx);
    if (!tx) return Fail(tx.error());
    for (const auto& c : candidates) {
      if (c.second.Type != objects::ObjectTypeManifest) continue;
      const std::string hash = c.first.Hex();
      QUILLOMAR_TRY(tx->ExecContext(ctx,
                                    "UPDATE chunks SET ref_count = MAX(ref_count - 1, 0) WHERE hash IN "
                                    "(SELECT chunk_hash FROM file_manifest_chunks WHERE manifest_hash = ?)",
                                    hash));
      QUILLOMAR_TRY(tx->ExecContext(ctx, "DELETE FROM file_manifest_chunks WHERE manifest_hash = ?", hash));
      QUILLOMAR_TRY(tx->ExecContext(ctx, "DELETE FROM file_manifests WHERE hash = ?", hash));
    }
    for (const auto& c : candidates) {
      if (c.second.Type != objects::ObjectTypeBlob) continue;
      QUILLOMAR_TRY(tx->ExecContext(
          ctx, "DELETE FROM chunks WHERE hash = ? AND NOT EXISTS (SELECT 1 FROM file_manifest_chunks WHERE chunk_hash = ?)",
          c.first.Hex(), c.first.Hex()));
    }
    QUILLOMAR_TRY(tx->Commit());
  }

  std::vector<Error> failures;
  for (std::string_view type : cleanup_cpp::removalOrder) {
    for (const auto& c : candidates) {
      if (c.second.Type != type) continue;
      auto removed = objectgc::RemoveObjectOfType(ctx, &repo.objects, c.first.Hex(), type, c.second.ModTime);
      if (!removed) failures.push_back(removed.error());
    }
  }
  return cleanup_cpp::joinFailures(std::move(failures));
}

}  // namespace quillomar::checkpoint
