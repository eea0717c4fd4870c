#include "core/VersionControlLib/checkpoint/checkpoint.h"

#include <cstdlib>
#include <utility>

#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/base/error.h"
#include "core/base/utf8.h"

namespace quillomar::checkpoint {

namespace checkpoint_cpp {

std::optional<filetree::FileMetadata> copyMetadata(const std::optional<filetree::FileMetadata>& m) {
  return filetree::copyFileMetadata(m);
}

std::string installationActor() {
  const char* value = std::getenv(std::string(installationIDVariable).c_str());
  if (value == nullptr) return {};
  return std::string(TrimSpace(value));
}

}  // namespace checkpoint_cpp

// ---- The snapshot ----

Repository CheckpointSnapshot::Objects(const Repository& given) const {
  if (!repo_) return given;
  return *repo_;
}

objects::ObjectStore CheckpointSnapshot::ObjectStore(const objects::ObjectStore& given) const {
  if (!repo_ || repo_->objects.root != given.root) return given;
  return repo_->objects;
}

references::SyncWorkspace CheckpointSnapshot::Workspace(const references::SyncWorkspace& given) const {
  if (!repo_ || repo_->objects.root != given.Store().root) return given;
  return references::SyncWorkspace(given.Layout(), repo_->objects, given.LocalHome());
}

// ---- Dependencies ----

Status PreparedCheckpointDependencies::MergeState(const PreparedCheckpointDependencies& other) {
  if (StateRoot && other.StateRoot && *StateRoot != *other.StateRoot) {
    return Fail(Errorf("checkpoint participants prepared conflicting state roots"));
  }
  const bool anyRoot = StateRoot.has_value() || other.StateRoot.has_value();
  const bool anyChange = !RecordChanges.empty() || !other.RecordChanges.empty();
  if (anyRoot && anyChange) return Fail(Errorf("checkpoint cannot combine a replacement root with record changes"));
  if (other.StateRoot) StateRoot = *other.StateRoot;
  RecordChanges.insert(RecordChanges.end(), other.RecordChanges.begin(), other.RecordChanges.end());
  return Ok();
}

Result<std::map<std::string, filetree::FileMetadata>> PreserveFileMetadata(
    const std::vector<PreparedCommitFile>& files) {
  std::map<std::string, filetree::FileMetadata> out;
  for (const PreparedCommitFile& f : files) {
    if (f.IsDirectory) continue;
    auto copy = checkpoint_cpp::copyMetadata(f.Metadata);
    std::string key = pathrules::NormalizeRelativePath(f.Path);
    filetree::FileMetadata value = copy ? std::move(*copy) : filetree::FileMetadata{};
    // A Save lists its files in key order, so each key mostly goes in at the end without a search.
    if (out.empty() || out.rbegin()->first < key) {
      out.emplace_hint(out.end(), std::move(key), std::move(value));
    } else {
      out[std::move(key)] = std::move(value);
    }
  }
  return out;
}

Result<stateindex::IndexRoot> prepareIndexedState(const Context& ctx, const Repository& repo,
                                                  const stateindex::IndexRoot& root,
                                                  const std::vector<stateindex::IndexChange>& updates,
                                                  PreparedCheckpointDependencies& deps) {
  stateindex::PersistentIndex index = stateindex::NewPersistentIndex(ctx, repo.objects);
  auto next = index.Apply(root, updates);
  if (!next) return Fail(next.error());
  auto previous = deps.ObjectRoots;
  stateindex::IndexRoot added = *next;
  deps.ObjectRoots = [previous, added]() {
    std::vector<objects::ObjectId> roots;
    if (previous) roots = previous();
    if (added) roots.push_back(*added);
    return roots;
  };
  return *next;
}

Result<std::optional<stateindex::IndexRoot>> resolveCheckpointState(
    const Context& ctx, const Repository& repo, std::string_view parentCommitID,
    const std::optional<stateindex::IndexRoot>& current, PreparedCheckpointDependencies& deps) {
  PreparedCheckpointDependencies merged;
  merged.StateRoot = current;
  QUILLOMAR_TRY(merged.MergeState(deps));
  if (merged.RecordChanges.empty()) return merged.StateRoot;

  std::optional<objects::ObjectId> parentID;
  if (!parentCommitID.empty()) {
    auto id = objects::ParseObjectIdToRead(parentCommitID);
    if (!id) return Fail(id.error());
    parentID = *id;
  }
  auto parentRoot = repository::stateRootForCommit(ctx, repo.objects, parentID);
  if (!parentRoot) return Fail(parentRoot.error());
  stateindex::RecordCollections collections(stateindex::NewPersistentIndex(ctx, repo.objects), *parentRoot);
  auto updates = collections.Prepare(merged.RecordChanges);
  if (!updates) return Fail(updates.error());
  auto root = prepareIndexedState(ctx, repo, *parentRoot, *updates, deps);
  if (!root) return Fail(root.error());
  return std::optional<stateindex::IndexRoot>(*root);
}

Result<std::vector<commit::CommitMetadataRef>> applyCheckpointDependencies(const Context& ctx, const Repository& repo,
                                                                          std::string_view parentCommitID,
                                                                          ControlledCommitHooks& hooks,
                                                                          PreparedCheckpointDependencies& deps) {
  std::vector<commit::CommitMetadataRef> refs = deps.CommitMetadataRefs;
  QUILLOMAR_TRY(commit::validateCommitMetadataRefs(refs));
  auto root = resolveCheckpointState(ctx, repo, parentCommitID, hooks.StateRoot, deps);
  if (!root) return Fail(root.error());
  hooks.StateRoot = *root;
  return refs;
}

// ---- File metadata ----

Result<std::vector<PreparedCommitFile>> resolveCheckpointMetadata(std::vector<filetree::File>& files,
                                                                  const FileMetadataResolver& resolver) {
  if (!resolver) return Fail(Errorf("Doveza checkpoint requires a file metadata resolver"));
  std::vector<PreparedCommitFile> prepared;
  prepared.reserve(files.size());
  for (const filetree::File& f : files) {
    prepared.push_back({f.Path, f.ContentHash, f.IsDirectory, checkpoint_cpp::copyMetadata(f.Metadata)});
  }
  // The resolver sees the list read-only, so it gets the list itself rather than a copy of every entry.
  auto resolved = resolver(prepared);
  if (!resolved) return Fail(Errorf("resolve checkpoint metadata: %w", resolved.error()));

  size_t fileCount = 0;
  // Listed in key order, each entry's answer mostly follows the previous one's: that one is tried before a search.
  auto next = resolved->begin();
  for (PreparedCommitFile& entry : prepared) {
    if (entry.IsDirectory) continue;
    ++fileCount;
    const std::string key = pathrules::NormalizeRelativePath(entry.Path);
    auto found = next != resolved->end() && next->first == key ? next : resolved->find(key);
    if (found == resolved->end()) return Fail(Errorf("file metadata is unavailable for %s", entry.Path));
    next = std::next(found);
    const filetree::FileMetadata& m = found->second;
    if (auto valid = filetree::ValidateFileMetadata(&m); !valid) {
      return Fail(Errorf("file metadata is invalid for %s: %w", entry.Path, valid.error()));
    }
    entry.Metadata = checkpoint_cpp::copyMetadata(std::optional<filetree::FileMetadata>(m));
  }
  if (resolved->size() > fileCount) {
    return Fail(Errorf("file metadata contains files outside the prospective checkpoint"));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].IsDirectory) continue;
    files[i].Metadata = checkpoint_cpp::copyMetadata(prepared[i].Metadata);
  }
  return prepared;
}

// ---- The commit object ----

Result<commit::SharedCommit> fileCommitFor(const Context& ctx, const Repository& repo, const objects::ObjectId& treeID,
                                           const std::optional<objects::ObjectId>& changesID,
                                           const FileCommitInput& input) {
  // The parent is only read when no replacement root is given, so only then does its text have to name an object.
  std::optional<objects::ObjectId> parentID;
  if (!input.StateRoot && !input.ParentCommitID.empty()) {
    auto id = objects::ParseObjectIdToRead(input.ParentCommitID);
    if (!id) return Fail(id.error());
    parentID = *id;
  }
  auto stateRoot = repository::stateRootForCommit(ctx, repo.objects, parentID, input.StateRoot);
  if (!stateRoot) return Fail(stateRoot.error());

  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = "files";
  if (!input.ParentCommitID.empty()) c.Parents = {input.ParentCommitID};
  c.Operation = input.Kind;
  c.Kind = input.Kind;
  c.TargetHash = treeID.Hex();
  if (changesID) c.Changes = changesID->Hex();
  c.StateRoot = *stateRoot;
  c.CreatedAt = input.CreatedAt;
  c.ActorID = folderclock::FolderActor(repo.folderPath, checkpoint_cpp::installationActor());
  c.Message = input.Message;
  c.Mode = input.Mode;
  c.EventType = input.EventType;
  c.CreatedBy = input.CreatedBy;
  c.FileCount = input.FileCount;
  c.Restorable = input.Restorable;
  c.ContentRoot = input.ContentRoot.empty() ? c.TargetHash : input.ContentRoot;
  c.MetadataRefs = input.MetadataRefs;
  return c;
}

Result<objects::ObjectId> createFileCommitObjectTracked(const Context& ctx, const Repository& repo,
                                                        const std::vector<filetree::sharedFileVersion>& entries,
                                                        const std::vector<filetree::changeEventDraft>& events,
                                                        const std::optional<filetree::incrementalTreeBase>& hint,
                                                        createdObjects* created, const FileCommitInput& input) {
  auto tree = filetree::putFileTreeTracked(ctx, repo.objects, entries, hint, created);
  if (!tree) return Fail(tree.error());
  auto changes = filetree::putFileChangesTracked(ctx, repo.objects, events, created);
  if (!changes) return Fail(changes.error());

  auto c = fileCommitFor(ctx, repo, *tree, *changes, input);
  if (!c) return Fail(c.error());
  QUILLOMAR_TRY(filetree::checkFileCommitSyncs(ctx, repo.objects, *c));

  auto put = repo.objects.PutJSONTrackedResult(ctx, objects::ObjectTypeCommit, *c);
  if (!put) {
    // A commit published before its directory flush failed is still this operation's to remove.
    if (auto published = objects::PublishedPut(put.error())) {
      filetree::recordCreatedObject(created, *published, objects::ObjectTypeCommit);
    }
    return Fail(put.error());
  }
  filetree::recordCreatedObject(created, *put, objects::ObjectTypeCommit);
  return put->Hash;
}

}  // namespace quillomar::checkpoint
