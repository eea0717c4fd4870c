// The decoded file trees of the sync workspace and the writing of trees from portable entries.
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/references/workspace.h"

namespace quillomar::references {

Result<filetree::SharedFileTree> SyncWorkspace::sharedFileTreeReadOnly(
    const Context& ctx, const objects::ObjectId& commitID,
    std::shared_ptr<filetree::PortableTreeBudget> budget) const {
  return filetree::decodedFileTreeOfCommit(ctx, store_, filetree::processDecodedFileTreeCache(), commitID,
                                           std::move(budget));
}

Result<filetree::SharedFileVersionMap> SyncWorkspace::fileTree(
    const Context& ctx, const objects::ObjectId& commitID,
    std::shared_ptr<filetree::PortableTreeBudget> budget) const {
  auto shared = sharedFileTreeReadOnly(ctx, commitID, std::move(budget));
  if (!shared) return Fail(shared.error());
  return filetree::SharedFileVersionMap(**shared);
}

Result<SyncWorkspace::PutFileTreeResult> SyncWorkspace::PutFileTree(
    const Context& ctx, const std::vector<filetree::PortableFileEntry>& entries,
    const std::optional<objects::ObjectId>& parentCommitID) const {
  filetree::SharedFileVersionMap parent;
  if (parentCommitID) {
    auto tree = fileTree(ctx, *parentCommitID);
    if (!tree) return Fail(tree.error());
    parent = std::move(*tree);
  }
  filetree::SharedFileVersionMap next;
  next.reserve(entries.size());
  for (const filetree::PortableFileEntry& e : entries) {
    // Identity, file type and binary flag take no part in tree objects and stay empty.
    filetree::sharedFileVersion v;
    v.Path = e.Path;
    v.NormalizedPath = e.NormalizedPath;
    v.EntryType = e.EntryType;
    v.ContentHash = e.ContentHash;
    v.ManifestHash = e.ManifestHash;
    v.SizeBytes = e.SizeBytes;
    v.Metadata = filetree::copyFileMetadata(e.Metadata);
    next.insert_or_assign(e.NormalizedPath, std::move(v));
  }
  return putFileTree(ctx, next, parent);
}

Result<SyncWorkspace::PutFileTreeResult> SyncWorkspace::putFileTree(
    const Context& ctx, const filetree::SharedFileVersionMap& next,
    const filetree::SharedFileVersionMap& parent) const {
  filetree::sharedFileSnapshot snapshot;
  snapshot.versions = filetree::sortedSharedFiles(next);
  auto root = filetree::putFileTree(ctx, store_, snapshot, nullptr);
  if (!root) return Fail(root.error());
  const std::vector<filetree::changeEventDraft> drafts = filetree::changeEventsBetweenTrees(parent, next);
  auto changes = filetree::putFileChanges(ctx, store_, drafts);
  if (!changes) return Fail(changes.error());
  PutFileTreeResult out;
  out.root = *root;
  if (*changes) out.changes = (*changes)->Hash;
  return out;
}

}  // namespace quillomar::references
