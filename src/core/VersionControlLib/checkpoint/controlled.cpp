#include "core/VersionControlLib/checkpoint/controlled.h"

#include <map>
#include <memory>
#include <utility>

#include "core/VersionControlLib/checkpoint/cleanup.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/chunking/roots.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/base/error.h"
#include "core/base/utf8.h"

namespace quillomar::checkpoint {

namespace controlled_cpp {

filetree::FileMap fileMapOf(const std::vector<filetree::File>& files) {
  filetree::FileMap out;
  out.reserve(files.size());
  for (const filetree::File& f : files) out[f.NormalizedPath] = f;
  return out;
}

filetree::FileVersionMap versionMapOf(const repository::FileVersionsByPath& rows) {
  return filetree::FileVersionMap(rows.begin(), rows.end());
}

void fillOldVersionIDs(std::vector<filetree::changeEventDraft>& drafts, const repository::FileVersionsByPath& base) {
  for (filetree::changeEventDraft& d : drafts) {
    auto found = base.find(d.OldNormalizedPath);
    if (!d.OldNormalizedPath.empty() && found != base.end()) d.OldFileVersionID = found->second.ID;
  }
}

int64_t fileCountOf(const std::vector<filetree::File>& files) {
  int64_t n = 0;
  for (const filetree::File& f : files) n += f.IsDirectory ? 0 : 1;
  return n;
}

// Runs the clean-up of an unpublished commit (the participants' roots first, then the created objects) and joins
// its failures after the commit's own.
Error withCleanup(const Context& ctx, Repository& repo, Error failure, const PreparedCheckpointDependencies* deps,
                  const createdObjects& created) {
  std::vector<Error> failures = {std::move(failure)};
  if (deps != nullptr && deps->ObjectRoots) {
    const std::vector<objects::ObjectId> roots = deps->ObjectRoots();
    if (Status st = cleanupUnreachableObjectRootsLocked(ctx, repo, roots, {}); !st) failures.push_back(st.error());
  }
  if (Status st = cleanupFailedControlledCommitObjectsExcept(ctx, repo, created, {}); !st) {
    failures.push_back(st.error());
  }
  if (failures.size() == 1) return failures[0];
  return Join(std::move(failures));
}

}  // namespace controlled_cpp

const Error& ErrFolderChangedBeforeSave() {
  static const Error err = NewSentinel("the Doveza changed before this save finished");
  return err;
}

namespace controlled_cpp {

// The body of a controlled commit, under the lock.
Status controlledCommitLocked(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                              std::string_view message, std::string_view author,
                              const std::optional<std::string>& expectedHead, std::string_view kind,
                              std::string_view eventType, ControlledCommitHooks hooks, CommitResult& result) {
  if (kind != CommitKindUser && kind != CommitKindSystem) return Failf("unsupported controlled commit kind %q", kind);
  const std::string text = TrimSpace(message).empty() ? std::string(defaultControlledMessage) : std::string(message);
  const std::string createdBy = folderclock::commitAuthor(repo.folderPath, author);
  files = scan::withParentDirectories(files);
  const Time committedAt = folderclock::FolderNow(repo.folderPath);
  const std::string createdAt = FormatDBTime(committedAt);

  auto local = repository::refCommitID(ctx, repo, refs::HeadRef);
  if (!local) return Fail(local.error());
  const std::string head = repository::optionalObjectIdHex(local->commitID);
  const std::vector<std::string> names = {std::string(refs::HeadRef), std::string(refs::ObservedRef)};
  auto shared = repository::sharedFileRefs(repo, names);
  if (!shared) return Fail(shared.error());
  const std::string sharedHead = (*shared)[std::string(refs::HeadRef)];
  if (sharedHead != head || (expectedHead && *expectedHead != head)) {
    return Failf("%w; check the Doveza again and retry", ErrFolderChangedBeforeSave());
  }

  repository::FileVersionsByPath base;
  if (local->commitID) {
    auto rows = repository::fileVersionsForCommit(ctx, repo, *local->commitID);
    if (!rows) return Fail(rows.error());
    base = std::move(*rows);
  }
  std::vector<filetree::changeEventDraft> drafts =
      filetree::committedChangeEvents(repo.folderPath, head, versionMapOf(base), fileMapOf(files));

  createdObjects created;
  std::optional<PreparedCheckpointDependencies> deps;
  const auto fail = [&](Error e) -> Status {
    return Fail(withCleanup(ctx, repo, std::move(e), deps ? &*deps : nullptr, created));
  };

  // Content: unchanged files keep their base manifest; the rest is stored through a private copy with its own row
  // collector and chunk scratch, and the rows are recorded in one step at the end.
  Repository store = repo;
  store.manifestRows = std::make_shared<chunking::manifestRows>();
  store.chunking = std::make_shared<chunking::chunkScratch>();
  std::map<std::string, std::string> manifests;
  for (const filetree::File& f : files) {
    if (f.IsDirectory) continue;
    auto known = base.find(f.NormalizedPath);
    if (known != base.end() && !known->second.IsDirectory && known->second.ContentHash == f.ContentHash &&
        known->second.SizeBytes == f.SizeBytes && !known->second.ManifestHash.empty()) {
      manifests[f.NormalizedPath] = known->second.ManifestHash;
      continue;
    }
    auto stored = store.storeFileManifestTracked(ctx, &created, f);
    if (!stored) return fail(stored.error());
    manifests[f.NormalizedPath] = stored->Hash.Hex();
  }
  if (Status st = store.recordManifestRows(ctx, store.manifestRows->manifests); !st) return fail(st.error());

  std::vector<commit::CommitMetadataRef> metadataRefs;
  if (hooks.PrepareDependencies) {
    CheckpointSnapshot snapshot;
    snapshot.ParentCommitID = local->commitID;
    for (const auto& m : manifests) {
      if (!m.second.empty()) snapshot.FileObjects[m.first] = m.second;
    }
    auto prepared = hooks.PrepareDependencies(snapshot);
    if (!prepared) return fail(prepared.error());
    deps = std::move(*prepared);
    auto refsOut = applyCheckpointDependencies(ctx, repo, head, hooks, *deps);
    if (!refsOut) return fail(refsOut.error());
    metadataRefs = std::move(*refsOut);
  }

  fillOldVersionIDs(drafts, base);
  const filetree::ManifestMap manifestMap(manifests.begin(), manifests.end());
  const filetree::sharedFileSnapshot snapshot = filetree::buildSharedFileTree(files, manifestMap, drafts);

  FileCommitInput input;
  input.StateRoot = hooks.StateRoot;
  input.ParentCommitID = head;
  input.Mode = std::string(ModeControlled);
  input.Kind = std::string(kind);
  input.EventType = std::string(eventType);
  input.Message = text;
  input.CreatedAt = createdAt;
  input.CreatedBy = createdBy;
  input.FileCount = fileCountOf(files);
  input.ContentRoot = chunking::contentRootHash(files, manifests);
  input.Restorable = true;
  input.MetadataRefs = metadataRefs;
  auto commitID = createFileCommitObjectTracked(ctx, repo, snapshot.versions, snapshot.drafts, std::nullopt,
                                                &created, input);
  if (!commitID) return fail(Errorf("build Doveza checkpoint: %w", commitID.error()));

  PreparedControlledCommit prepared;
  prepared.CommitID = *commitID;
  prepared.ParentCommitID = local->commitID;
  prepared.FileCount = input.FileCount;
  prepared.ChangedFileCount = static_cast<int64_t>(drafts.size());
  prepared.CommittedAt = committedAt;
  prepared.MetadataRefs = metadataRefs;
  std::vector<filetree::File> sorted = files;
  scan::SortFiles(sorted);
  for (const filetree::File& f : sorted) {
    prepared.Files.push_back({f.Path, f.ContentHash, f.IsDirectory, filetree::copyFileMetadata(f.Metadata)});
  }

  const CommitResult published{prepared.CommitID, true, prepared.FileCount, prepared.ChangedFileCount,
                               committedAt};
  Status st = publishPreparedFolderCheckpointLocked(ctx, repo, createdAt, *shared, true, false, prepared, hooks);
  if (st) {
    result = published;
    return Ok();
  }
  if (Is(st.error(), refs::ErrStatePublished())) {
    result = published;
    return st;
  }
  return fail(Errorf("publish Doveza checkpoint: %w", st.error()));
}

}  // namespace controlled_cpp

Status createControlledCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                              std::string_view message, std::string_view author,
                              const std::optional<std::string>& expectedHead, std::string_view kind,
                              std::string_view eventType, ControlledCommitHooks hooks, CommitResult& result) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  return refs::withBoundedWorkspaceMutationLock(ctx, repo.localPath, [&]() {
    return controlled_cpp::controlledCommitLocked(ctx, repo, std::move(files), message, author, expectedHead, kind,
                                                  eventType, std::move(hooks), result);
  });
}

Status CreateInitialControlledCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                     std::string_view author, CommitResult& result) {
  return createControlledCommit(ctx, repo, std::move(files), initialCommitMessage, author, std::nullopt,
                                CommitKindUser, EventFolderInitialized, {}, result);
}

Status CreateInitialControlledCommitAt(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                       std::string_view expectedHead, std::string_view author, CommitResult& result) {
  return createControlledCommit(ctx, repo, std::move(files), initialCommitMessage, author,
                                std::string(expectedHead), CommitKindUser, EventFolderInitialized, {}, result);
}

Status CreateInitialCheckpoint(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                               std::string_view author, ControlledCommitHooks hooks, CommitResult& result) {
  return createControlledCommit(ctx, repo, std::move(files), initialCommitMessage, author, std::nullopt,
                                CommitKindUser, EventFolderInitialized, std::move(hooks), result);
}

Status CreateSoftCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                        std::string_view message, std::string_view author, CommitResult& result) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  const std::string text = TrimSpace(message).empty() ? std::string(defaultSoftMessage) : std::string(message);
  const std::string createdBy = TrimSpace(author).empty() ? std::string(defaultSoftAuthor) : std::string(author);
  files = scan::withParentDirectories(files);
  const Time committedAt = folderclock::FolderNow(repo.folderPath);
  const std::string createdAt = FormatDBTime(committedAt);
  const int64_t fileCount = controlled_cpp::fileCountOf(files);

  auto observed = repository::fileVersionsForRef(ctx, repo, refs::ObservedRef);
  if (!observed) return Fail(observed.error());
  repository::RefFileVersions base = std::move(*observed);
  if (!base.commitID) {
    auto head = repository::fileVersionsForRef(ctx, repo, refs::HeadRef);
    if (!head) return Fail(head.error());
    base = std::move(*head);
  }
  const std::string baseID = repository::optionalObjectIdHex(base.commitID);  // "" without a base
  std::vector<filetree::changeEventDraft> drafts = filetree::committedChangeEvents(
      repo.folderPath, baseID, controlled_cpp::versionMapOf(base.rows), controlled_cpp::fileMapOf(files));
  if (base.commitID && drafts.empty()) {
    result = CommitResult{*base.commitID, false, fileCount, 0, committedAt};
    return Ok();
  }
  const std::vector<std::string> names = {std::string(refs::ObservedRef)};
  auto shared = repository::sharedFileRefs(repo, names);
  if (!shared) return Fail(shared.error());
  const std::string expected = (*shared)[std::string(refs::ObservedRef)];
  // A shared OBSERVED this device has not projected yet (another device moved it) must not be replaced by a commit
  // whose parent is the older base: its commits would drop out of the history and could be collected.
  if (!expected.empty() && (!base.commitID || expected != baseID)) {
    return Failf("publish soft commit: version conflict for files/OBSERVED: expected %s, current %s", baseID,
                 expected);
  }

  controlled_cpp::fillOldVersionIDs(drafts, base.rows);
  const filetree::sharedFileSnapshot snapshot = filetree::buildSharedFileTree(files, {}, drafts);
  FileCommitInput input;
  input.ParentCommitID = baseID;
  input.Mode = std::string(ModeControlled);
  input.Kind = std::string(CommitKindSoft);
  input.EventType = std::string(EventObservedChange);
  input.Message = text;
  input.CreatedAt = createdAt;
  input.CreatedBy = createdBy;
  input.FileCount = fileCount;
  input.ContentRoot = chunking::observedRootHash(files);
  input.Restorable = false;

  // Created, published by compare-and-swap of OBSERVED under the lock, and projected.
  auto write = [&]() -> Result<std::string> {
    auto id =
        createFileCommitObjectTracked(ctx, repo, snapshot.versions, snapshot.drafts, std::nullopt, nullptr, input);
    if (!id) return Fail(id.error());
    return id->Hex();
  };
  auto commitID = repository::createPublishAndProjectFileCommit(ctx, repo, write, createdAt, *shared, names);
  if (!commitID) return Failf("publish soft commit: %w", commitID.error());
  result = CommitResult{*commitID, true, fileCount, static_cast<int64_t>(drafts.size()), committedAt};
  return Ok();
}

}  // namespace quillomar::checkpoint
