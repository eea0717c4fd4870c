#include "core/VersionControlLib/repository/filesprojection.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/repository/filerows.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/rowids.h"
#include "core/VersionControlLib/sqlitepool/pagecache.h"
#include "core/VersionControlLib/sqlitepool/rowinsert.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/VersionControlLib/traversal/querydir.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/timefmt.h"
#include "core/base/utf8.h"
#include "core/json/json.h"

namespace quillomar::repository {

namespace filesprojection_cpp {

std::mutex rebuilderMu;
damagedObservedRebuilder& rebuilder() {
  static damagedObservedRebuilder f;
  return f;
}

std::function<void(std::string_view, std::string_view)>& refSyncHook() {
  static std::function<void(std::string_view, std::string_view)> hook;
  return hook;
}

fileProjectionTestHooks& projectionHooks() {
  static fileProjectionTestHooks hooks;
  return hooks;
}

treeBudget budgetOr(treeBudget budget) { return budget ? std::move(budget) : filetree::NewPortableTreeBudget(); }

filetree::ObjectReadFunc storeReader(const Context& ctx, const Repository& repo) {
  const objects::ObjectStore store = repo.objects;
  return [&ctx, store](const objects::ObjectId& id) { return store.Get(ctx, id); };
}

std::string filesRefPath(const Repository& repo, std::string_view name) {
  return repo.layout.RefsRoot + "/" + std::string(refs::FilesDomain) + "/" + std::string(name);
}

// Whether a commit is projected: its commits row and, where the graph table exists, its graph row.
class projectedCheck {
 public:
  projectedCheck(const Context& ctx, Repository& repo, bool graphTable) : ctx_(ctx), repo_(repo), graph_(graphTable) {}

  Result<bool> operator()(const objects::ObjectId& id) const {
    auto row = hasProjectedCommit(ctx_, repo_, id);
    if (!row || !*row || !graph_) return row;
    return commitgraph::hasCommitGraphEntry(ctx_, repo_.db, id.Hex());
  }

 private:
  const Context& ctx_;
  Repository& repo_;
  bool graph_;
};

sqlitepool::Arg nullIfEmpty(const std::string& s) { return s.empty() ? sqlitepool::Arg() : sqlitepool::Arg(s); }

// Discovers the unprojected ancestry of `commitID` in a query journal of its own and installs it parents first, in
// batches of at most 1024 ready commits. The journal and its directory go on every way out.
Status importThroughJournal(const Context& ctx, Repository& repo, std::string_view commitID,
                            const projectedCheck& projected, const treeBudget& budget) {
  traversal::queryDirectory dir(projectionQueryDirPrefix);
  auto path = dir.get();
  if (!path) return Fail(path.error());
  const std::vector<std::string> roots{std::string(commitID)};
  auto journal = traversal::openTraversalAt(ctx, *path, projectionTraversalNamespace, roots, /*persistent=*/false);
  if (!journal) {
    auto removed = dir.Remove();
    if (!removed) return Fail(Join({journal.error(), removed.error()}));
    return Fail(journal.error());
  }

  // Projected commits end the walk: they contribute no parents, in discovery and in ordering alike.
  const traversal::ObjectVisitor parents =
      [&](const objects::ObjectId& oid) -> Result<std::vector<objects::ObjectId>> {
    auto done = projected(oid);
    if (!done) return Fail(done.error());
    if (*done) return std::vector<objects::ObjectId>();
    auto c = readProjectionCommit(ctx, repo, oid);
    if (!c) return Fail(c.error());
    // A parent is read like any stored id: an upper-case spelling names no stored object.
    std::vector<objects::ObjectId> ids;
    ids.reserve(c->Parents.size());
    for (const std::string& parent : c->Parents) {
      auto pid = objects::ParseObjectIdToRead(parent);
      if (!pid) return Fail(pid.error());
      ids.push_back(*pid);
    }
    return ids;
  };
  Status walked = [&]() -> Status {
    for (;;) {
      auto progress = journal->Step(ctx, traversal::maximumTraversalBatch, parents);
      if (!progress) return Fail(progress.error());
      if (progress->Done) return Ok();
    }
  }();
  if (walked) {
    walked = journal->visitParentsFirst(ctx, traversal::maximumTraversalBatch, parents,
                                        [&](const std::vector<objects::ObjectId>& ids) -> Status {
                                          for (const objects::ObjectId& oid : ids) {
                                            auto done = projected(oid);
                                            if (!done) return Fail(done.error());
                                            if (*done) continue;
                                            auto c = readProjectionCommit(ctx, repo, oid);
                                            if (!c) return Fail(c.error());
                                            QUILLOMAR_TRY(installImportedFileCommit(ctx, repo, oid, *c, budget));
                                          }
                                          return Ok();
                                        });
  }
  std::vector<Error> errs;
  if (!walked) errs.push_back(walked.error());
  if (auto closed = journal->Close(); !closed) errs.push_back(closed.error());
  if (auto removed = dir.Remove(); !removed) errs.push_back(removed.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(std::move(errs[0]));
  return Fail(Join(std::move(errs)));
}

}  // namespace filesprojection_cpp

void setFileProjectionHooksForTesting(fileProjectionTestHooks hooks) {
  filesprojection_cpp::projectionHooks() = std::move(hooks);
}

void setFileRefSyncHookForTesting(std::function<void(std::string_view name, std::string_view commitID)> hook) {
  filesprojection_cpp::refSyncHook() = std::move(hook);
}

void setDamagedObservedRebuilder(damagedObservedRebuilder rebuild) {
  std::lock_guard<std::mutex> lock(filesprojection_cpp::rebuilderMu);
  filesprojection_cpp::rebuilder() = std::move(rebuild);
}

Result<bool> hasProjectedCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID) {
  int64_t count = 0;
  QUILLOMAR_TRY(
      repo.db.QueryRowContext(ctx, "SELECT COUNT(*) FROM commits WHERE id = ?", commitID.Hex()).Scan(count));
  return count > 0;
}

Result<commit::SharedCommit> readProjectionCommit(const Context& ctx, Repository& repo,
                                                  const objects::ObjectId& commitID) {
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, repo.objects, commitID, c));
  const std::string_view asRef = c.Restorable ? commit::FilesHeadRef : commit::FilesObservedRef;
  if (auto valid = commit::ValidatePortableRefCommit(commit::FilesDomain, asRef, c); !valid) {
    return Failf("invalid file commit %s: %w", commitID.Hex(), valid.error());
  }
  return c;
}

namespace filesprojection_cpp {

// The entries of `c` derived from its first parent's rows. Without `identities` the carried entries keep no file
// version id: the projection gives every row its own identity, so hashing each unchanged entry again is wasted work.
Result<std::vector<filetree::sharedFileVersion>> entriesFrom(const Context& ctx, Repository& repo,
                                                             const std::optional<objects::ObjectId>& parentID,
                                                             const commit::SharedCommit& c, const treeBudget& budget,
                                                             bool identities) {
  const filetree::ObjectReadFunc read = storeReader(ctx, repo);
  if (!parentID) {
    auto root = filetree::ParseTreeReference(c.TargetHash);
    if (!root) return Fail(root.error());
    auto reader = filetree::newDirectoryTreeReader(read, budget);
    return filetree::readFileTreeWith(reader, *root, c.Restorable);
  }
  commit::SharedCommit parent;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, repo.objects, *parentID, parent));
  auto rows = projectedFileRows(ctx, repo, *parentID);
  if (!rows) return Fail(rows.error());
  std::vector<filetree::sharedFileVersion> entries;
  entries.reserve(rows->size());
  for (const auto& [key, row] : *rows) {
    filetree::sharedFileVersion v = sharedEntryOfRow(row);
    v.ModifiedAt.clear();  // a row's time belongs to the projection, not to the tree
    if (identities) {
      v.ID = filetree::sharedFileVersionID(v);
    } else {
      v.ID.clear();
    }
    entries.push_back(std::move(v));
  }
  auto roots = filetree::ParseComparedTreeReferences({parent.TargetHash, c.TargetHash});
  if (!roots) return Fail(roots.error());
  return filetree::readFileTreeFromParent(read, (*roots)[0], (*roots)[1], entries, c.Restorable, budget);
}

// The entries at which the tree `root` differs from `parentRoot`, whose entries are `parentRows`: the same walk as
// readFileTreeFromParent, kept as changes over the parent's rows instead of applied to a copy of all of them.
Result<fileTreeDelta> treeDeltaOf(const filetree::ObjectReadFunc& read,
                                  const std::optional<objects::ObjectId>& parentRoot,
                                  const std::optional<objects::ObjectId>& root, const projectedRowsOf& parentRows,
                                  bool requireManifests, const treeBudget& budget) {
  fileTreeDelta delta;
  filetree::directoryTreeReader reader(read, budget);
  QUILLOMAR_TRY(reader.diff(
      {parentRoot, root},
      [&](std::span<const std::optional<filetree::directoryTreeEntryAt>> slots) -> Status {
        const auto& before = slots[0];
        const auto& after = slots[1];
        if (!after) {
          delta.insert_or_assign(before->NormalizedPath(), std::nullopt);
          return Ok();
        }
        auto v = filetree::sharedFileFromTreeEntry(requireManifests, *after);
        if (!v) return Fail(v.error());
        const std::string key = v->NormalizedPath;
        const std::string path = v->Path;
        delta.insert_or_assign(key, std::move(*v));
        if (before && before->Entry.isDirectory() && after->Entry.isDirectory() &&
            before->Entry.Name != after->Entry.Name) {
          // Only the spelling changed: everything below carries the directory's path, so it is all replaced by the
          // walk of the new subtree.
          const std::string prefix = key + "/";
          for (auto it = delta.lower_bound(prefix); it != delta.end() && it->first.starts_with(prefix); ++it) {
            it->second.reset();
          }
          parentRows.forEach([&](const filetree::FileVersion& row) {
            if (row.NormalizedPath.starts_with(prefix)) delta.insert_or_assign(row.NormalizedPath, std::nullopt);
          });
          return reader.walkAt(after->Entry.subtreeID(), path, key, [&](const filetree::directoryTreeEntryAt& at) -> Status {
            auto below = filetree::sharedFileFromTreeEntry(requireManifests, at);
            if (!below) return Fail(below.error());
            std::string belowKey = below->NormalizedPath;
            delta.insert_or_assign(std::move(belowKey), std::move(*below));
            return Ok();
          });
        }
        return Ok();
      }));
  return delta;
}

// The first parent a commit names, read like any stored id (an upper-case spelling names no stored commit); none for
// a root commit.
Result<std::optional<objects::ObjectId>> firstParentOf(const commit::SharedCommit& c) {
  if (c.Parents.empty()) return std::optional<objects::ObjectId>();
  auto id = objects::ParseObjectIdToRead(c.Parents.front());
  if (!id) return Fail(id.error());
  return std::optional<objects::ObjectId>(*id);
}

// Writes the rows of one commit as its projection decided them, in one transaction.
Status writeImportedFileCommit(const Context& ctx, Repository& repo, std::string_view commitID,
                               std::string_view parentID, const commit::SharedCommit& c,
                               const fileTreeProjectionResult& projection);

// Installs a commit from the differences between its tree and its first parent's. Gives false, with the budget as
// it was, when the full entry list has to decide (or to name what is wrong); errors are those of writing the rows.
Result<bool> installFromDelta(const Context& ctx, Repository& repo, const objects::ObjectId& id,
                              const commit::SharedCommit& c, const treeBudget& budget) {
  const std::string commitID = id.Hex();
  const std::string& parentID = c.Parents.front();
  const int64_t remaining = budget->remaining;
  const auto fullWay = [&]() -> Result<bool> {
    budget->remaining = remaining;
    return false;
  };
  auto parentObjectID = objects::ParseObjectIdToRead(parentID);
  if (!parentObjectID) return fullWay();
  commit::SharedCommit parent;
  if (!commit::ReadCommit(ctx, repo.objects, *parentObjectID, parent)) return fullWay();
  auto rows = projectedRowsOf::read(ctx, repo, *parentObjectID);
  if (!rows) return fullWay();
  const filetree::ObjectReadFunc read = storeReader(ctx, repo);
  auto roots = filetree::ParseComparedTreeReferences({parent.TargetHash, c.TargetHash});
  if (!roots) return fullWay();
  auto delta = treeDeltaOf(read, (*roots)[0], (*roots)[1], *rows, c.Restorable, budget);
  if (!delta) return fullWay();
  auto changes = filetree::readFileChanges(read, c.Changes);
  if (!changes) return fullWay();
  auto projection = fileTreeDeltaProjection(ctx, repo, id, *parentObjectID, *rows, *delta, c, *changes);
  if (!projection) return fullWay();
  QUILLOMAR_TRY(writeImportedFileCommit(ctx, repo, commitID, parentID, c, *projection));
  return true;
}

}  // namespace filesprojection_cpp

Result<std::vector<filetree::sharedFileVersion>> treeFilesFrom(const Context& ctx, Repository& repo,
                                                               const std::optional<objects::ObjectId>& parentID,
                                                               const commit::SharedCommit& c,
                                                               const treeBudget& budget) {
  return filesprojection_cpp::entriesFrom(ctx, repo, parentID, c, budget, /*identities=*/true);
}

Result<std::vector<filetree::sharedFileVersion>> importedTreeFiles(const Context& ctx, Repository& repo,
                                                                   const commit::SharedCommit& c,
                                                                   const treeBudget& budget) {
  auto parent = filesprojection_cpp::firstParentOf(c);
  if (!parent) return Fail(parent.error());
  return treeFilesFrom(ctx, repo, *parent, c, budget);
}

Status installImportedFileCommit(const Context& ctx, Repository& repo, const objects::ObjectId& id,
                                 const commit::SharedCommit& c, const treeBudget& budget) {
  const std::string commitID = id.Hex();  // the text the rows, the graph and the hooks are keyed with
  auto exists = hasProjectedCommit(ctx, repo, id);
  if (!exists) return Fail(exists.error());
  if (*exists) return commitgraph::rebuildCommitGraphEntry(ctx, repo.db, commitID, c.Parents);
  const treeBudget charged = filesprojection_cpp::budgetOr(budget);
  const fileProjectionTestHooks& hooks = filesprojection_cpp::projectionHooks();
  if (!c.Parents.empty() && !hooks.fullOnly) {
    auto installed = filesprojection_cpp::installFromDelta(ctx, repo, id, c, charged);
    if (!installed) return Fail(installed.error());
    if (*installed) {
      if (hooks.installed) hooks.installed(commitID, true);
      return Ok();
    }
  }
  auto parent = filesprojection_cpp::firstParentOf(c);
  if (!parent) return Failf("file commit %s: %w", commitID, parent.error());
  // The projection sets every row's identity itself.
  auto files = filesprojection_cpp::entriesFrom(ctx, repo, *parent, c, charged, /*identities=*/false);
  if (!files) return Failf("file commit %s: %w", commitID, files.error());
  auto changes = filetree::readFileChanges(filesprojection_cpp::storeReader(ctx, repo), c.Changes);
  if (!changes) return Failf("file commit %s: %w", commitID, changes.error());
  QUILLOMAR_TRY(insertImportedFileCommit(ctx, repo, id, *parent, std::move(*files), c, *changes));
  if (hooks.installed) hooks.installed(commitID, false);
  return Ok();
}

namespace filesprojection_cpp {

// Records the manifests of the rows' files that are not recorded yet. A Save has recorded its manifests already, so
// which are missing is asked many to a query rather than once per file; each missing one is then imported from the
// store once.
Status importManifestsTx(const Context& ctx, Repository& repo, sqlitepool::Tx& tx,
                         const std::vector<filetree::sharedFileVersion>& rows) {
  std::vector<std::string_view> hashes;
  for (const auto& entry : rows) {
    if (entry.EntryType != filetree::sharedEntryTypeDirectory && !entry.ManifestHash.empty()) {
      hashes.push_back(entry.ManifestHash);
    }
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::set<std::string, std::less<>> recorded;
  std::vector<sqlitepool::Arg> args;
  std::string query;
  for (size_t start = 0; start < hashes.size();) {
    // A few fixed sizes keep the query texts prepared across commits.
    const size_t n = sqlitepool::rowsForNextInsert(hashes.size() - start);
    query = "SELECT hash FROM file_manifests WHERE hash IN (?";
    for (size_t i = 1; i < n; ++i) query.append(",?");
    query.append(")");
    args.assign(hashes.begin() + static_cast<std::ptrdiff_t>(start),
                hashes.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto found = tx.QueryArgs(ctx, query, args);
    if (!found) return Fail(found.error());
    while (found->Next()) {
      std::string hash;
      QUILLOMAR_TRY(found->Scan(hash));
      recorded.insert(std::move(hash));
    }
    QUILLOMAR_TRY(found->Close());
    start += n;
  }
  for (std::string_view hash : hashes) {
    if (recorded.count(hash) == 0) QUILLOMAR_TRY(importManifestTx(ctx, repo, tx, hash));
  }
  return Ok();
}

}  // namespace filesprojection_cpp

Status insertFileVersionRow(const Context& ctx, sqlitepool::Tx& tx, std::string_view commitID, bool deleted,
                            const filetree::sharedFileVersion& entry) {
  std::string metadata;
  if (!filetree::emptyFileMetadata(entry.Metadata)) {
    auto text = json::Marshal(*entry.Metadata);
    if (!text) return Fail(text.error());
    metadata = std::move(*text);
  }
  using filesprojection_cpp::nullIfEmpty;
  const bool directory = entry.EntryType == filetree::sharedEntryTypeDirectory;
  auto done = tx.ExecContext(
      ctx,
      "INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, modified_at, "
      "content_hash, manifest_hash, is_deleted, is_binary, entry_type, metadata_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      entry.ID, commitID, entry.Path, entry.NormalizedPath, entry.FileType, entry.SizeBytes,
      nullIfEmpty(entry.ModifiedAt), nullIfEmpty(entry.ContentHash), nullIfEmpty(entry.ManifestHash),
      int64_t{deleted ? 1 : 0}, int64_t{entry.IsBinary ? 1 : 0}, directory ? "directory" : "file", metadata);
  if (!done) return Fail(done.error());
  return Ok();
}

Status importManifestTx(const Context& ctx, Repository& repo, sqlitepool::Tx& tx, std::string_view manifestID) {
  int64_t present = 0;
  QUILLOMAR_TRY(tx.QueryRowContext(ctx, "SELECT COUNT(*) FROM file_manifests WHERE hash = ?", manifestID).Scan(present));
  if (present > 0) return Ok();
  auto id = objects::ParseObjectIdToRead(manifestID);
  if (!id) return Fail(id.error());
  auto object = repo.objects.Get(ctx, *id);
  if (!object) return Fail(object.error());
  if (object->type != objects::ObjectTypeManifest) return Failf("manifest %s has type %s", manifestID, object->type);
  auto manifest = chunking::decodeManifestPayload(object->payload);
  if (!manifest) return Fail(manifest.error());
  const std::string now = FormatDBTime(Time::Now());
  QUILLOMAR_TRY(tx.ExecContext(
      ctx, "INSERT INTO file_manifests (hash, file_size_bytes, chunk_count, created_at) VALUES (?, ?, ?, ?)",
      manifestID, manifest->FileSize, static_cast<int64_t>(manifest->ChunkList.size()), now));
  int64_t order = 0;
  for (const auto& chunk : manifest->ChunkList) {
    QUILLOMAR_TRY(tx.ExecContext(ctx,
                                 "INSERT OR IGNORE INTO chunks (hash, size_bytes, storage_path, created_at, ref_count) "
                                 "VALUES (?, ?, ?, ?, 1)",
                                 chunk.hash, chunk.sizeBytes, chunking::chunkStoragePath(chunk.hash), now));
    QUILLOMAR_TRY(tx.ExecContext(ctx,
                                 "INSERT INTO file_manifest_chunks (manifest_hash, chunk_hash, chunk_order, "
                                 "offset_start, offset_end) VALUES (?, ?, ?, ?, ?)",
                                 manifestID, chunk.hash, order, chunk.offsetStart, chunk.offsetEnd));
    ++order;
  }
  return Ok();
}

Status insertImportedFileCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                                const std::optional<objects::ObjectId>& parentID,
                                std::vector<filetree::sharedFileVersion> files, const commit::SharedCommit& c,
                                const std::vector<filetree::fileChange>& changes) {
  auto projection = fileTreeProjection(ctx, repo, commitID, parentID, std::move(files), c, changes);
  if (!projection) return Fail(projection.error());
  return filesprojection_cpp::writeImportedFileCommit(ctx, repo, commitID.Hex(), optionalObjectIdHex(parentID), c,
                                                      *projection);
}

Status filesprojection_cpp::writeImportedFileCommit(const Context& ctx, Repository& repo, std::string_view commitID,
                                                    std::string_view parentID, const commit::SharedCommit& c,
                                                    const fileTreeProjectionResult& projection) {
  const fileRowsPlan& plan = projection.plan;

  // The handle is a copy that shares the connection; the transaction rolls back unless it is committed.
  sqlitepool::DB handle = repo.db;
  auto tx = handle.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  std::string rowsOwner;
  if (plan.reusesParentRows) {
    if (!projection.events.empty()) return Failf("file commit %s matches its parent but has changes", commitID);
    auto owner = tx->QueryRowContext(ctx, "SELECT COALESCE(file_rows_commit_id, id) FROM commits WHERE id = ?",
                                     parentID)
                     .Scan(rowsOwner);
    if (!owner) return Failf("resolve parent file rows: %w", owner.error());
  }
  using filesprojection_cpp::nullIfEmpty;
  const std::string parent(parentID);
  const std::string rowsBase = optionalObjectIdHex(plan.rowsBase);
  auto inserted = tx->ExecContext(
      ctx,
      // Only an existing row is ignored: OR IGNORE would also drop a row that fails a column check, and the
      // commit would then surface later as a bare foreign-key failure instead of naming the bad field.
      "INSERT INTO commits (id, parent_id, mode, kind, event_type, message, created_by, created_at, "
      "file_count, content_root_hash, restorable, file_rows_commit_id, file_rows_base_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
      commitID, nullIfEmpty(parent), c.Mode, c.Kind, c.EventType, c.Message, c.CreatedBy,
      SortableDBTime(c.CreatedAt), c.FileCount, nullIfEmpty(c.ContentRoot), int64_t{c.Restorable ? 1 : 0},
      nullIfEmpty(rowsOwner), nullIfEmpty(rowsBase));
  if (!inserted) return Fail(inserted.error());
  QUILLOMAR_TRY(commitgraph::insertCommitGraphTx(ctx, *tx, commitID, c.Parents));
  // Another writer projected it first, or it owns no rows.
  if (inserted->RowsAffected == 0 || plan.reusesParentRows) {
    QUILLOMAR_TRY(tx->Commit());
    followProjectedRows(repo, commitID, parentID, projection, inserted->RowsAffected != 0);
    return Ok();
  }

  auto cache = sqlitepool::widerPageCache::For(
      ctx, *tx, plan.ownedRows.size() + plan.deletionRows.size() + projection.events.size());
  if (!cache) return Fail(cache.error());
  QUILLOMAR_TRY(importManifestsTx(ctx, repo, *tx, plan.ownedRows));
  // One row to a statement, whose prepared text the connection keeps. Several rows to a statement would save calls
  // but not time: both tables check foreign keys and index random ids, so a statement of many rows has to journal
  // every page it changes for its own rollback, which costs more than the calls it saves.
  for (const auto& entry : plan.ownedRows) {
    QUILLOMAR_TRY(insertFileVersionRow(ctx, *tx, commitID, false, entry));
  }
  for (const auto& row : plan.deletionRows) {
    QUILLOMAR_TRY(insertFileVersionRow(ctx, *tx, commitID, true, sharedEntryOfRow(row)));
  }
  for (const auto& e : projection.events) {
    QUILLOMAR_TRY(tx->ExecContext(ctx,
                                  "INSERT INTO change_events (id, commit_id, path, old_path, change_type, "
                                  "old_file_version_id, new_file_version_id, old_content_hash, new_content_hash, "
                                  "size_delta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  e.ID, commitID, e.Path, nullIfEmpty(e.OldPath), e.ChangeType,
                                  nullIfEmpty(e.OldFileVersionID), nullIfEmpty(e.NewFileVersionID),
                                  nullIfEmpty(e.OldContentHash), nullIfEmpty(e.NewContentHash), e.SizeDelta));
  }
  QUILLOMAR_TRY(cache->Restore());
  QUILLOMAR_TRY(tx->Commit());
  followProjectedRows(repo, commitID, parentID, projection, true);
  return Ok();
}

Result<objects::ObjectId> importFileCommitObject(const Context& ctx, Repository& repo, std::string_view commitID,
                                                 treeBudget budget) {
  if (!commit::isObjectIdentity(commitID)) return Failf("invalid file commit id %q", commitID);
  // Rows and objects are keyed by the lower-case spelling; an upper-case one is refused as a read of it is.
  auto id = objects::ParseObjectIdToRead(commitID);
  if (!id) return Fail(id.error());
  return importFileCommitObject(ctx, repo, *id, std::move(budget));
}

Result<objects::ObjectId> importFileCommitObject(const Context& ctx, Repository& repo, const objects::ObjectId& id,
                                                 treeBudget budget) {
  const std::string commitID = id.Hex();  // the text the rows and the journal are keyed with
  auto graphTable = commitgraph::commitGraphTable(ctx, repo.db);
  if (!graphTable) return Fail(graphTable.error());
  const filesprojection_cpp::projectedCheck projected(ctx, repo, *graphTable);
  auto done = projected(id);
  if (!done) return Fail(done.error());
  if (*done) return id;

  auto c = readProjectionCommit(ctx, repo, id);
  if (!c) return Fail(c.error());
  bool parentsProjected = true;
  for (const std::string& parent : c->Parents) {
    // A parent is read like any stored id: an upper-case spelling names no stored commit.
    auto parentID = objects::ParseObjectIdToRead(parent);
    if (!parentID) return Fail(parentID.error());
    auto p = projected(*parentID);
    if (!p) return Fail(p.error());
    if (!*p) {
      parentsProjected = false;
      break;
    }
  }
  if (parentsProjected) {
    QUILLOMAR_TRY(installImportedFileCommit(ctx, repo, id, *c, budget));
    return id;
  }
  QUILLOMAR_TRY(filesprojection_cpp::importThroughJournal(ctx, repo, commitID, projected, budget));
  return id;
}

Result<std::map<std::string, std::string>> sharedFileRefs(const Repository& repo, std::span<const std::string> names) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    auto value = refs::readRefValue(filesprojection_cpp::filesRefPath(repo, name));
    if (!value) return Fail(value.error());
    out[name] = value->present ? value->value : std::string();
  }
  return out;
}

Status publishFileRefs(const Context& ctx, Repository& repo, const objects::ObjectId& id,
                       const std::map<std::string, std::string>& expected, std::span<const std::string> names) {
  const std::string commitID = id.Hex();  // the text a ref file holds
  auto release = refs::acquireBoundedWorkspaceMutationLock(ctx, repo.localPath);
  if (!release) return Fail(release.error());
  std::vector<refs::BatchRefMutation> batch;
  for (const std::string& name : names) {
    if (TrimSpace(name).empty()) continue;
    auto found = expected.find(name);
    batch.push_back({"files", name, found == expected.end() ? std::string() : found->second, std::string(commitID)});
  }
  Status st = batch.empty() ? Ok() : refs::publishRefMutationsAtomicLocked(repo.layout, batch, {});
  Status released = (*release)();
  if (!st) {
    if (!released) return Fail(Join({st.error(), released.error()}));
    return st;
  }
  return released;
}

Result<objects::ObjectId> createPublishAndProjectFileCommit(const Context& ctx, Repository& repo,
                                                            const fileCommitWriter& write, std::string_view createdAt,
                                                            const std::map<std::string, std::string>& expected,
                                                            std::span<const std::string> names) {
  auto written = write();
  if (!written) return Fail(written.error());
  // Parsed before anything is published, so a ref can only ever be given an id's own text.
  auto commitID = objects::ParseObjectIdToRead(*written);
  if (!commitID) return Fail(commitID.error());
  const std::string id = commitID->Hex();
  QUILLOMAR_TRY(publishFileRefs(ctx, repo, *commitID, expected, names));
  auto imported = importFileCommitObject(ctx, repo, *commitID);
  if (!imported) return Failf("shared commit %s was published but local projection failed: %w", id, imported.error());
  if (Status st = updateLocalFileRefs(ctx, repo, *commitID, createdAt, names); !st) {
    return Failf("shared commit %s was published but local refs failed: %w", id, st.error());
  }
  return *commitID;
}

Result<bool> projectFileRefTx(const Context& ctx, Repository& repo, sqlitepool::Tx& tx, std::string_view name,
                              const objects::ObjectId& id, const Time& at) {
  const std::string commitID = id.Hex();  // a ref file names a commit by exactly this text
  auto value = refs::readRefValue(filesprojection_cpp::filesRefPath(repo, name));
  if (!value) return Fail(value.error());
  if (!value->present || value->value != commitID) return true;
  QUILLOMAR_TRY(updateRefTx(ctx, tx, name, id, at));
  return false;
}

Result<bool> projectFileRef(const Context& ctx, Repository& repo, std::string_view name,
                            const objects::ObjectId& commitID) {
  sqlitepool::DB handle = repo.db;
  auto tx = handle.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  auto stale = projectFileRefTx(ctx, repo, *tx, name, commitID, Time::Now());
  if (!stale) return Fail(stale.error());
  if (*stale) {
    QUILLOMAR_TRY(tx->Rollback());
    return true;
  }
  QUILLOMAR_TRY(tx->Commit());
  return false;
}

Status updateLocalFileRefs(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                           std::string_view createdAt, std::span<const std::string> names) {
  sqlitepool::DB handle = repo.db;
  auto tx = handle.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const Time at = ParseDBTime(createdAt);
  for (const std::string& name : names) {
    auto stale = projectFileRefTx(ctx, repo, *tx, name, commitID, at);
    if (!stale) return Fail(stale.error());
  }
  return tx->Commit();
}

Status syncFileRefFromShared(const Context& ctx, Repository& repo, std::string_view path, std::string_view name,
                             treeBudget budget) {
  for (int attempt = 0; attempt < fileRefSyncAttempts; ++attempt) {
    std::string commitID;
    auto value = refs::readRefValue(path);
    if (value) {
      if (!value->present) return Ok();  // removed since it was listed: nothing to project
      commitID = value->value;
    } else {
      if (name != refs::ObservedRef || !Is(value.error(), refs::ErrHistoryUnreadable())) return Fail(value.error());
      damagedObservedRebuilder rebuild;
      {
        std::lock_guard<std::mutex> lock(filesprojection_cpp::rebuilderMu);
        rebuild = filesprojection_cpp::rebuilder();
      }
      if (!rebuild) return Fail(value.error());
      auto rebuilt = rebuild(ctx, repo, value.error());
      if (!rebuilt) return Fail(rebuilt.error());
      commitID = std::move(*rebuilt);
    }
    auto imported = importFileCommitObject(ctx, repo, commitID, budget);
    if (!imported) return Fail(imported.error());
    auto local = refCommitID(ctx, repo, name);
    if (!local) return Fail(local.error());
    if (local->commitID && local->commitID->Hex() == commitID) return Ok();
    if (filesprojection_cpp::refSyncHook()) filesprojection_cpp::refSyncHook()(name, commitID);
    auto stale = projectFileRef(ctx, repo, name, *imported);
    if (!stale) return Fail(stale.error());
    if (!*stale) return Ok();
  }
  // The ref kept moving: the next sync writes the row.
  return Ok();
}

Status syncFileProjectionFromShared(const Context& ctx, Repository& repo) {
  const std::string dir = repo.layout.RefsRoot + "/" + std::string(refs::FilesDomain);
  auto entries = storagefile::readBoundedRefEntries(dir);
  if (!entries) {
    if (IsNotFound(entries.error())) return Ok();
    return Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.kind == platform::FileKind::kDirectory || e.name.starts_with(".")) continue;
    if (e.name != refs::HeadRef && e.name != refs::ObservedRef) return Failf("invalid Files ref %q", e.name);
    names.push_back(e.name);
  }
  for (const std::string& name : names) {
    QUILLOMAR_TRY(syncFileRefFromShared(ctx, repo, dir + "/" + name, name));
  }
  return Ok();
}

}  // namespace quillomar::repository
