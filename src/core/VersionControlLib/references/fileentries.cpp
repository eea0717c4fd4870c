// What a commit of the shared history holds, read without touching the working folder: the file entries of a Files
// commit (whole, at chosen paths, under one directory), the entries that differ between two Files commits, the files
// of a portable bundle, and the Doveza state at a commit.
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/historyqueries.h"

namespace quillomar::references {
namespace fileentries {

filetree::ObjectReadFunc storeReader(const Context& ctx, const objects::ObjectStore& store) {
  return [&ctx, &store](const objects::ObjectId& id) { return store.Get(ctx, id); };
}

Result<filetree::PortableFileEntry> convert(bool requireManifest, const filetree::directoryTreeEntryAt& at) {
  auto v = filetree::sharedFileFromTreeEntry(requireManifest, at);
  if (!v) return Fail(v.error());
  return filetree::portableFileEntryOf(*v);
}

// Two entries at one key count as the same when everything but the subtree identity agrees: a directory whose
// contents changed is not itself a change, the differences below it are.
bool sameIgnoringSubtree(const filetree::directoryTreeEntry& a, const filetree::directoryTreeEntry& b) {
  return a.Name == b.Name && a.Type == b.Type && a.ContentHash == b.ContentHash && a.ManifestHash == b.ManifestHash &&
         a.SizeBytes == b.SizeBytes && filetree::copyFileMetadata(a.Metadata) == filetree::copyFileMetadata(b.Metadata);
}

// A root the commit spells in upper case is refused where its tree would first be read, with the reference
// parser's message; nothing is refused while no tree is read.
Status refuseSpelling(const SyncWorkspace::FileCommitTree& tree) {
  if (tree.refusedSpelling.empty()) return Ok();
  auto parsed = filetree::ParseTreeReference(tree.refusedSpelling);
  return parsed ? Ok() : Status(Fail(parsed.error()));
}

// The same root named by both trees, spelling included: the comparison reads nothing.
bool sameSpelledRoot(const SyncWorkspace::FileCommitTree& a, const SyncWorkspace::FileCommitTree& b) {
  return a.root == b.root && a.refusedSpelling == b.refusedSpelling;
}

}  // namespace fileentries

Result<SyncWorkspace::FileCommitTree> SyncWorkspace::fileCommitTree(
    const Context& ctx, const std::optional<objects::ObjectId>& commitID) const {
  if (!commitID) return FileCommitTree{};
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, store_, *commitID, c));
  if (c.Domain != "files" || !objects::ValidObjectID(c.TargetHash)) return Failf("invalid file commit");
  FileCommitTree out{objects::ObjectIdOfCheckedText(c.TargetHash), c.Restorable, {}};
  if (!filetree::validTreeHash(c.TargetHash)) out.refusedSpelling = std::move(c.TargetHash);
  return out;
}

Result<SyncWorkspace::FileEntryMap> SyncWorkspace::FileEntries(const Context& ctx,
                                                               const objects::ObjectId& commitID) const {
  auto tree = sharedFileTreeReadOnly(ctx, commitID);
  if (!tree) return Fail(tree.error());
  FileEntryMap out;
  out.reserve((*tree)->size());
  for (const auto& [key, v] : **tree) {
    filetree::PortableFileEntry e;
    e.Path = key;
    e.EntryType = std::string(v.isDirectory() ? filetree::sharedEntryTypeDirectory : filetree::sharedEntryTypeFile);
    e.ContentHash = v.ContentHash;
    e.ManifestHash = v.ManifestHash;
    e.SizeBytes = v.SizeBytes;
    e.Metadata = filetree::copyFileMetadata(v.Metadata);
    out.emplace(key, std::move(e));
  }
  return out;
}

Result<SyncWorkspace::FileEntryMap> SyncWorkspace::FileEntriesAt(const Context& ctx,
                                                                 const std::optional<objects::ObjectId>& commitID,
                                                                 const std::vector<std::string>& paths) const {
  auto tree = fileCommitTree(ctx, commitID);
  if (!tree) return Fail(tree.error());
  if (!tree->root) return FileEntryMap{};
  if (!tree->refusedSpelling.empty()) {
    // Only a path that would be looked up reads the root.
    for (const std::string& path : paths) {
      auto parts = filetree::splitTreePath(path);
      if (parts && !parts->empty()) QUILLOMAR_TRY(fileentries::refuseSpelling(*tree));
    }
    return FileEntryMap{};
  }
  return filetree::PortableFileTreeEntries(fileentries::storeReader(ctx, store_), nullptr, *tree->root, paths);
}

Status SyncWorkspace::VisitFileEntriesUnder(const Context& ctx, const std::optional<objects::ObjectId>& commitID,
                                            std::string_view directory, const FileEntryVisitor& visit) const {
  auto tree = fileCommitTree(ctx, commitID);
  if (!tree) return Fail(tree.error());
  auto parts = filetree::splitTreePath(directory);
  if (!parts) return Fail(parts.error());
  if (!tree->root) return Ok();
  QUILLOMAR_TRY(fileentries::refuseSpelling(*tree));
  const objects::ObjectId& root = *tree->root;
  filetree::directoryTreeReader reader(fileentries::storeReader(ctx, store_), nullptr);
  const bool requireManifests = tree->restorable;
  const filetree::TreeWalkVisitor walk = [&](const filetree::directoryTreeEntryAt& at) -> Status {
    auto e = fileentries::convert(requireManifests, at);
    if (!e) return Fail(e.error());
    return visit(*e);
  };
  if (parts->empty()) return reader.walkAt(root, "", "", walk);
  auto found = reader.lookup(root, directory);
  if (!found) return Fail(found.error());
  if (!*found || !(*found)->Entry.isDirectory()) return Ok();
  const filetree::directoryTreeEntryAt& at = **found;
  return reader.walkAt(at.Entry.subtreeID(), at.Path(), at.NormalizedPath(), walk);
}

Status SyncWorkspace::DiffFileEntries(const Context& ctx, const std::optional<objects::ObjectId>& baseCommitID,
                                      const std::optional<objects::ObjectId>& otherCommitID,
                                      const FileEntryDiffVisitor& visit) const {
  auto base = fileCommitTree(ctx, baseCommitID);
  if (!base) return Fail(base.error());
  auto other = fileCommitTree(ctx, otherCommitID);
  if (!other) return Fail(other.error());
  if (fileentries::sameSpelledRoot(*base, *other)) return Ok();
  QUILLOMAR_TRY(fileentries::refuseSpelling(*base));
  QUILLOMAR_TRY(fileentries::refuseSpelling(*other));
  const bool otherRestorable = other->restorable;
  const filetree::ObjectReadFunc read = fileentries::storeReader(ctx, store_);
  filetree::directoryTreeReader reader(read, nullptr);
  // The walk under a respelled directory runs beside the comparison, on a reader of its own.
  filetree::directoryTreeReader respelled(read, nullptr);
  return reader.diff(
      {base->root, other->root},
      [&](std::span<const std::optional<filetree::directoryTreeEntryAt>> slots) -> Status {
        const auto& before = slots[0];
        const auto& after = slots[1];
        if (before && after && fileentries::sameIgnoringSubtree(before->Entry, after->Entry)) return Ok();
        std::optional<filetree::PortableFileEntry> b;
        std::optional<filetree::PortableFileEntry> a;
        if (before) {
          auto e = fileentries::convert(false, *before);
          if (!e) return Fail(e.error());
          b = std::move(*e);
        }
        if (after) {
          auto e = fileentries::convert(otherRestorable, *after);
          if (!e) return Fail(e.error());
          a = std::move(*e);
        }
        QUILLOMAR_TRY(visit(b ? &*b : nullptr, a ? &*a : nullptr));
        if (!before || !after || !before->Entry.isDirectory() || !after->Entry.isDirectory()) return Ok();
        if (before->Entry.Name == after->Entry.Name) return Ok();
        // Respelled: everything below shows up under the new spelling.
        return respelled.walkAt(after->Entry.subtreeID(), after->Path(), after->NormalizedPath(),
                                [&](const filetree::directoryTreeEntryAt& at) -> Status {
                                  auto e = fileentries::convert(otherRestorable, at);
                                  if (!e) return Fail(e.error());
                                  return visit(nullptr, &*e);
                                });
      });
}

Result<std::vector<bundle::BundleFile>> SyncWorkspace::BundleFiles(const Context& ctx,
                                                                   const objects::ObjectId& commitID) const {
  commit::SharedCommit c;
  if (!commit::ReadCommit(ctx, store_, commitID, c) || c.Domain == "files" || !objects::ValidObjectID(c.TargetHash)) {
    return Failf("commit does not contain a portable bundle");
  }
  auto targetID = objects::ParseObjectIdToRead(c.TargetHash);
  if (!targetID) return Failf("bundle target is not a tree");
  auto target = store_.Get(ctx, *targetID);
  if (!target || target->type != objects::ObjectTypeTree) return Failf("bundle target is not a tree");
  auto tree = bundle::validatePortableBundleTree(target->payload, bundle::PortableBundleLimits, {});
  if (!tree) return Fail(tree.error());
  std::vector<bundle::BundleFile> out;
  out.reserve(tree->Files.size());
  int64_t total = 0;
  for (const bundle::BundleTreeEntry& f : tree->Files) {
    auto blobID = objects::ParseObjectIdToRead(f.BlobHash);
    if (!blobID) return Failf("invalid bundle blob %s", f.Path);
    auto blob = store_.Get(ctx, *blobID);
    if (!blob || blob->type != objects::ObjectTypeBlob) return Failf("invalid bundle blob %s", f.Path);
    total += static_cast<int64_t>(blob->payload.size());
    if (static_cast<int64_t>(blob->payload.size()) != f.SizeBytes ||
        total > bundle::PortableBundleLimits.MaxTotalBytes) {
      return Failf("bundle blob size does not match its tree");
    }
    bundle::BundleFile file;
    file.Path = f.Path;
    file.MediaType = f.MediaType;
    file.Executable = f.Executable;
    file.Content = std::move(blob->payload);
    out.push_back(std::move(file));
  }
  return out;
}

SyncWorkspace::StateAtResult SyncWorkspace::StateAt(const Context& ctx,
                                                    const std::optional<objects::ObjectId>& commitID) const {
  StateAtResult out{stateindex::NewPersistentIndex(ctx, store_), std::nullopt, std::nullopt};
  auto root = ::quillomar::repository::stateRootForCommit(ctx, store_, commitID);
  if (!root) {
    out.err = root.error();
  } else {
    out.stateRoot = *root;
  }
  return out;
}

}  // namespace quillomar::references
