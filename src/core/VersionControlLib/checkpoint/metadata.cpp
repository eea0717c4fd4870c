#include "core/VersionControlLib/checkpoint/metadata.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/VersionControlLib/checkpoint/cleanup.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/chunking/roots.h"
#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/error.h"

namespace quillomar::checkpoint {

namespace metadata_cpp {

filetree::File fileOfVersion(const filetree::FileVersion& v) {
  filetree::File f;
  f.Path = v.Path;
  f.NormalizedPath = v.NormalizedPath;
  f.FileType = v.FileType;
  f.SizeBytes = v.SizeBytes;
  f.ContentHash = v.ContentHash;
  f.IsBinary = v.IsBinary;
  f.IsDirectory = v.IsDirectory;
  f.Metadata = v.Metadata;
  return f;
}

// The rows of the base commit, importing the commit into the index database first when it has no rows there yet.
Result<repository::FileVersionsByPath> baseVersions(const Context& ctx, Repository& repo, std::string_view baseHead) {
  // Text that names no row is not projected either: the import says what is wrong with it.
  auto id = repository::projectedCommitID(baseHead);
  if (id) {
    auto rows = repository::fileVersionsForCommit(ctx, repo, *id);
    if (rows || !Is(rows.error(), repository::errNotInRepositoryProjection())) return rows;
  }
  auto imported = repository::importFileCommitObject(ctx, repo, baseHead);
  if (!imported) return Fail(imported.error());
  id = repository::projectedCommitID(baseHead);
  if (!id) return Fail(id.error());
  return repository::fileVersionsForCommit(ctx, repo, *id);
}

// What a checkpoint that was not published leaves for its clean-up. The created objects go first: they are the
// checkpoint's own and only the dependencies' roots may still be needed by what the objects would have referenced.
struct pendingCleanup {
  bool createdArmed = false;
  createdObjects created;
  std::optional<PreparedCheckpointDependencies> deps;
};

Status body(const Context& ctx, Repository& repo, std::string_view baseHead, std::string_view message,
            std::string_view author, ControlledCommitHooks hooks, CommitResult& result, bool& published,
            pendingCleanup& pending, objects::durabilityBatch& batch, Repository& store) {
  const std::vector<std::string> names = {std::string(refs::HeadRef)};
  auto shared = repository::sharedFileRefs(repo, names);
  if (!shared) return Fail(shared.error());
  const std::string sharedHead = (*shared)[std::string(refs::HeadRef)];
  // Returned as it is: callers prepare their change again on exactly this error.
  if (sharedHead != baseHead) return Fail(ErrFolderChangedBeforeSave());

  repository::FileVersionsByPath base;
  if (!baseHead.empty()) {
    auto rows = baseVersions(ctx, repo, baseHead);
    if (!rows) return Fail(rows.error());
    base = std::move(*rows);
  }
  // The base rows were found under this text, so it is an id's own spelling.
  const std::optional<objects::ObjectId> parentID =
      baseHead.empty() ? std::nullopt : std::optional<objects::ObjectId>(objects::ObjectIdOfCheckedText(baseHead));
  std::vector<filetree::File> files;
  files.reserve(base.size());
  std::map<std::string, std::string> manifests;
  for (const auto& entry : base) {
    files.push_back(fileOfVersion(entry.second));
    manifests[entry.first] = entry.second.IsDirectory ? std::string() : entry.second.ManifestHash;
  }
  int64_t fileCount = 0;
  for (const filetree::File& f : files) fileCount += f.IsDirectory ? 0 : 1;

  if (!hooks.ResolveFileMetadata) return Failf("metadata checkpoint requires file metadata resolver");

  std::vector<commit::CommitMetadataRef> metadataRefs;
  if (hooks.PrepareDependencies) {
    CheckpointSnapshot snapshot(store);
    snapshot.ParentCommitID = parentID;
    for (const auto& m : manifests) {
      if (!m.second.empty()) snapshot.FileObjects[m.first] = m.second;
    }
    auto prepared = hooks.PrepareDependencies(snapshot);
    if (!prepared) {
      // A participant that failed half-way may still name the roots it wrote.
      return Failf("prepare Doveza checkpoint dependencies: %w", prepared.error());
    }
    pending.deps = std::move(*prepared);
    auto refsOut = applyCheckpointDependencies(ctx, store, baseHead, hooks, *pending.deps);
    if (!refsOut) return Fail(refsOut.error());
    metadataRefs = std::move(*refsOut);
  }
  if (baseHead.empty() && (!hooks.StateRoot || !hooks.StateRoot->has_value())) {
    return Failf("initial state checkpoint requires a nonempty state root");
  }

  auto preparedFiles = resolveCheckpointMetadata(files, hooks.ResolveFileMetadata);
  if (!preparedFiles) return Fail(preparedFiles.error());

  pending.createdArmed = true;
  const Time committedAt = folderclock::FolderNow(repo.folderPath).UTC();
  const std::string createdAt = FormatDBTime(committedAt);

  const filetree::ManifestMap manifestMap(manifests.begin(), manifests.end());
  std::optional<filetree::incrementalTreeBase> hint;
  if (!baseHead.empty()) {
    auto id = objects::ParseObjectIdToRead(baseHead);
    if (!id) return Fail(id.error());
    commit::SharedCommit baseCommit;
    QUILLOMAR_TRY(commit::ReadCommit(ctx, store.objects, *id, baseCommit));
    auto baseRoot = filetree::ParseTreeReference(baseCommit.TargetHash);
    if (!baseRoot) return Fail(baseRoot.error());
    const filetree::FileVersionMap baseMap(base.begin(), base.end());
    hint = filetree::incrementalTreeBase{*baseRoot,
                                         filetree::changedTreePaths(baseMap, files, manifestMap)};
  }
  const filetree::sharedFileSnapshot tree = filetree::buildSharedFileTree(files, manifestMap, {});

  FileCommitInput input;
  input.StateRoot = hooks.StateRoot;
  input.ParentCommitID = std::string(baseHead);
  input.Mode = std::string(ModeControlled);
  input.Kind = std::string(CommitKindSystem);
  input.EventType = std::string(EventSavedVersion);
  input.Message = std::string(message);
  input.CreatedAt = createdAt;
  input.CreatedBy = std::string(author);
  input.FileCount = fileCount;
  input.ContentRoot = chunking::contentRootHash(files, manifests);
  input.Restorable = true;
  input.MetadataRefs = metadataRefs;
  auto commitID = createFileCommitObjectTracked(ctx, store, tree.versions, {}, hint, &pending.created, input);
  if (!commitID) return Fail(commitID.error());
  if (Status st = batch.flush(); !st) return Failf("make Doveza checkpoint objects durable: %w", st.error());

  PreparedControlledCommit prepared;
  prepared.CommitID = *commitID;
  prepared.ParentCommitID = parentID;
  prepared.FileCount = fileCount;
  prepared.ChangedFileCount = 0;
  prepared.CommittedAt = committedAt;
  prepared.Files = std::move(*preparedFiles);
  prepared.MetadataRefs = metadataRefs;

  const CommitResult full{prepared.CommitID, true, fileCount, 0, committedAt};
  const bool materialize = !hooks.CheckoutPreconditions.empty();
  Status st = publishPreparedFolderCheckpointLocked(ctx, repo, createdAt, *shared, false, materialize, prepared, hooks);
  if (st) {
    published = true;
    result = full;
    return Ok();
  }
  if (Is(st.error(), refs::ErrStatePublished())) {
    published = true;
    result = full;
    return st;
  }
  return Failf("publish Doveza checkpoint: %w", st.error());
}

}  // namespace metadata_cpp

Status createMetadataCheckpoint(const Context* ctx, Repository* repo, std::string_view baseHead,
                                std::string_view message, std::string_view author, ControlledCommitHooks hooks,
                                CommitResult& result) {
  if (repo == nullptr || repo->objects.root.empty() || repo->localPath.empty()) {
    return Failf("repository is unavailable");
  }
  if (baseHead.empty() && !hooks.StateRoot && !hooks.PrepareDependencies) {
    return Failf("metadata checkpoint requires a base HEAD or initial state");
  }
  const Context background = Context::Background();
  const Context& c = ctx != nullptr ? *ctx : background;
  auto release = ctx != nullptr ? refs::acquireWorkspaceMutationLockContext(c, repo->localPath)
                                : refs::acquireBoundedWorkspaceMutationLock(c, repo->localPath);
  if (!release) return Fail(release.error());

  storagefile::DirectoryFlush barrier = storagefile::syncDirectory;
  if (repo->durabilityBarrier) barrier = repo->durabilityBarrier;
  std::shared_ptr<objects::durabilityBatch> batch = objects::newDurabilityBatch(barrier);
  Repository store = *repo;
  store.objects = repo->objects.inDurabilityBatch(batch);

  bool published = false;
  metadata_cpp::pendingCleanup pending;
  Status st = metadata_cpp::body(c, *repo, baseHead, message, author, std::move(hooks), result, published, pending,
                                 *batch, store);

  std::vector<Error> failures;
  if (!st) failures.push_back(st.error());
  if (!published) {
    if (pending.createdArmed) {
      batch->release();
      if (Status cleaned = cleanupFailedControlledCommitObjectsExcept(c, *repo, pending.created, {}); !cleaned) {
        failures.push_back(cleaned.error());
      }
    }
    if (pending.deps && pending.deps->ObjectRoots) {
      const std::vector<objects::ObjectId> roots = pending.deps->ObjectRoots();
      if (!roots.empty()) {
        batch->release();
        if (Status cleaned = cleanupUnreachableObjectRootsLocked(c, *repo, roots, {}); !cleaned) {
          failures.push_back(cleaned.error());
        }
      }
    }
  }
  batch->release();
  if (Status released = (*release)(); !released) failures.push_back(released.error());
  if (failures.empty()) return Ok();
  if (failures.size() == 1) return Fail(std::move(failures[0]));
  return Fail(Join(std::move(failures)));
}

Status CreateMetadataCheckpointAtomic(Repository* repo, std::string_view baseHead, std::string_view message,
                                      std::string_view author, ControlledCommitHooks hooks, CommitResult& result) {
  return createMetadataCheckpoint(nullptr, repo, baseHead, message, author, std::move(hooks), result);
}

Status CreateMetadataCheckpointAtomicContext(const Context* ctx, Repository* repo, std::string_view baseHead,
                                             std::string_view message, std::string_view author,
                                             ControlledCommitHooks hooks, CommitResult& result) {
  if (ctx == nullptr) return Failf("checkpoint context is required");
  return createMetadataCheckpoint(ctx, repo, baseHead, message, author, std::move(hooks), result);
}

namespace metadata_cpp {

const Error& errIndexedStateUnchanged() {
  static const Error err = NewSentinel("indexed state is unchanged");
  return err;
}

}  // namespace metadata_cpp

Status CommitState(Repository& repo, std::string_view parent, std::string_view message, std::string_view author,
                   const std::vector<stateindex::IndexChange>& changes, CommitResult& result) {
  if (changes.empty()) return Failf("no indexed state changes");
  const std::string parentID(parent);
  ControlledCommitHooks hooks;
  hooks.PrepareDependencies = [&repo, parentID,
                               &changes](const CheckpointSnapshot& snapshot) -> Result<PreparedCheckpointDependencies> {
    const Context ctx = Context::Background();
    const Repository store = snapshot.Objects(repo);
    std::optional<objects::ObjectId> parentCommit;
    if (!parentID.empty()) {
      auto id = objects::ParseObjectIdToRead(parentID);
      if (!id) return Fail(id.error());
      parentCommit = *id;
    }
    auto old = repository::stateRootForCommit(ctx, store.objects, parentCommit);
    if (!old) return Fail(old.error());
    PreparedCheckpointDependencies deps;
    auto root = prepareIndexedState(ctx, store, *old, changes, deps);
    if (!root) return Fail(root.error());
    if (*root == *old) return Fail(metadata_cpp::errIndexedStateUnchanged());
    deps.StateRoot = *root;
    return deps;
  };
  hooks.ResolveFileMetadata = PreserveFileMetadata;
  Status st = createMetadataCheckpoint(nullptr, &repo, parent, message, author, std::move(hooks), result);
  // Nothing to record is the caller's answer, not a failure of the checkpoint's steps: given as it is unless a
  // clean-up failure came with it.
  if (!st && !st.error().IsJoin() && Is(st.error(), metadata_cpp::errIndexedStateUnchanged())) {
    return Fail(metadata_cpp::errIndexedStateUnchanged());
  }
  return st;
}

}  // namespace quillomar::checkpoint
