#include "core/VersionControlLib/filetree/sharedtree.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/filekind.h"

namespace quillomar::filetree {

namespace sharedtree_detail {

// Tree objects are stored compressed whenever that is shorter.
TreeStoreFunc TreePut(const Context& ctx, const objects::ObjectStore& store, const PutRecorder& record) {
  return [&ctx, &store, record](std::string_view payload) -> Result<objects::ObjectId> {
    auto put = store.PutResultWithCompression(ctx, objects::ObjectTypeTree, payload, objects::CompressionAuto);
    if (!put) return Fail(put.error());
    if (record) record(*put, objects::ObjectTypeTree);
    return put->Hash;
  };
}

// One side of a change listing (FileVersion before, File after): the two records carry the same fields.
template <class Side>
Side SideOf(const sharedFileVersion& v, const std::string& key) {
  Side out;
  out.Path = v.Path;
  out.NormalizedPath = key;
  out.ContentHash = v.ContentHash;
  out.SizeBytes = v.SizeBytes;
  out.IsDirectory = v.isDirectory();
  return out;
}

std::string JoinKey(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out(directory);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace sharedtree_detail

sharedFileSnapshot buildSharedFileTree(const std::vector<File>& files, const ManifestMap& manifests,
                                       const std::vector<changeEventDraft>& drafts, bool identities) {
  sharedFileSnapshot snapshot;
  snapshot.versions.reserve(files.size());
  for (const File& f : files) {
    sharedFileVersion v;
    v.Path = f.Path;
    v.NormalizedPath = f.NormalizedPath;
    v.FileType = f.FileType;
    v.SizeBytes = f.SizeBytes;
    v.ContentHash = f.ContentHash;
    v.IsBinary = f.IsBinary;
    if (auto it = manifests.find(f.NormalizedPath); it != manifests.end()) v.ManifestHash = it->second;
    v.EntryType = std::string(f.IsDirectory ? sharedEntryTypeDirectory : sharedEntryTypeFile);
    v.Metadata = copyFileMetadata(f.Metadata);
    if (identities) v.ID = sharedFileVersionID(v);
    snapshot.versions.push_back(std::move(v));
  }
  // A Save hands its files over in key order already; sorting them again costs a merge pass over every entry.
  const auto byKey = [](const sharedFileVersion& a, const sharedFileVersion& b) {
    return a.NormalizedPath < b.NormalizedPath;
  };
  if (!std::is_sorted(snapshot.versions.begin(), snapshot.versions.end(), byKey)) {
    std::stable_sort(snapshot.versions.begin(), snapshot.versions.end(), byKey);
  }
  snapshot.drafts = drafts;
  return snapshot;
}

Result<objects::ObjectId> putFileTreeObjects(const std::vector<sharedFileVersion>& versions, const TreeStoreFunc& put) {
  std::vector<directoryTreeItem> items;
  items.reserve(versions.size());
  for (const sharedFileVersion& v : versions) {
    auto entry = directoryTreeEntryFor(v);
    if (!entry) return Fail(entry.error());
    items.push_back(directoryTreeItem{v.Path, std::move(*entry)});
  }
  return buildDirectoryTrees(items, put);
}

Result<objects::ObjectId> putFileTree(const Context& ctx, const objects::ObjectStore& store,
                                      const sharedFileSnapshot& snapshot, const PutRecorder& record) {
  return putFileTreeOf(ctx, store, snapshot.versions, snapshot.incremental, record);
}

Result<objects::ObjectId> putFileTreeOf(const Context& ctx, const objects::ObjectStore& store,
                                        const std::vector<sharedFileVersion>& versions,
                                        const std::optional<incrementalTreeBase>& incremental,
                                        const PutRecorder& record) {
  const TreeStoreFunc put = sharedtree_detail::TreePut(ctx, store, record);
  if (!incremental) return putFileTreeObjects(versions, put);
  // Only a few keys are looked up, so the versions are indexed where they are rather than copied; the first of
  // repeated keys wins, as it would in a map filled in list order.
  std::unordered_map<std::string_view, const sharedFileVersion*> byKey;
  byKey.reserve(versions.size());
  for (const sharedFileVersion& v : versions) byKey.emplace(v.NormalizedPath, &v);
  const sharedFileLookup find = [&byKey](const std::string& key) -> const sharedFileVersion* {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : it->second;
  };
  directoryTreeReader reader([&ctx, &store](const objects::ObjectId& id) { return store.Get(ctx, id); }, nullptr);
  return updateDirectoryTrees(reader, incremental->parentRoot, find, incremental->changedPaths, put);
}

Result<sharedFileVersion> sharedFileFromTreeEntry(bool requireManifests, const directoryTreeEntryAt& at) {
  sharedFileVersion v;
  v.Path = at.Path();
  v.NormalizedPath = at.NormalizedPath();
  if (at.Entry.isDirectory()) {
    v.FileType = std::string(sharedDirectoryFileType);
    v.EntryType = std::string(sharedEntryTypeDirectory);
  } else {
    if (requireManifests && at.Entry.ManifestHash.empty()) return Failf("file %q has no saved copy", v.Path);
    v.SizeBytes = at.Entry.SizeBytes;
    v.ContentHash = at.Entry.ContentHash;
    v.ManifestHash = at.Entry.ManifestHash;
    v.Metadata = copyFileMetadata(at.Entry.Metadata);
    v.FileType = std::string(pathrules::FileType(v.Path));
    v.IsBinary = pathrules::IsBinaryFile(v.Path);
    v.EntryType = std::string(sharedEntryTypeFile);
  }
  v.ID = sharedFileVersionID(v);
  return v;
}

Result<std::vector<sharedFileVersion>> readFileTreeWith(directoryTreeReader& reader, const objects::ObjectId& root,
                                                        bool requireManifests) {
  std::vector<sharedFileVersion> out;
  QUILLOMAR_TRY(reader.walkAt(root, "", "", [&](const directoryTreeEntryAt& at) -> Status {
    auto v = sharedFileFromTreeEntry(requireManifests, at);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
    return Ok();
  }));
  return out;
}

Result<std::vector<sharedFileVersion>> readFileTreeObjects(const ObjectReadFunc& read, const objects::ObjectId& root,
                                                           bool requireManifests,
                                                           std::shared_ptr<PortableTreeBudget> budget) {
  directoryTreeReader reader(read, std::move(budget));
  return readFileTreeWith(reader, root, requireManifests);
}

Result<std::vector<sharedFileVersion>> readFileTreeFromParent(const ObjectReadFunc& read,
                                                              const std::optional<objects::ObjectId>& parentRoot,
                                                              const std::optional<objects::ObjectId>& root,
                                                              const std::vector<sharedFileVersion>& parent,
                                                              bool requireManifests,
                                                              std::shared_ptr<PortableTreeBudget> budget) {
  SharedFileVersionMap files;
  files.reserve(parent.size());
  for (const sharedFileVersion& v : parent) files.insert_or_assign(v.NormalizedPath, v);
  directoryTreeReader reader(read, std::move(budget));
  QUILLOMAR_TRY(reader.diff(
      {parentRoot, root},
      [&](std::span<const std::optional<directoryTreeEntryAt>> slots) -> Status {
        const auto& before = slots[0];
        const auto& after = slots[1];
        if (!after) {
          files.erase(sharedtree_detail::JoinKey(before->NormalizedDirectory, before->Entry.normalized));
          return Ok();
        }
        auto v = sharedFileFromTreeEntry(requireManifests, *after);
        if (!v) return Fail(v.error());
        const std::string key = v->NormalizedPath;
        const std::string path = v->Path;
        files.insert_or_assign(key, std::move(*v));
        if (before && before->Entry.isDirectory() && after->Entry.isDirectory() &&
            before->Entry.Name != after->Entry.Name) {
          // Only the spelling changed: everything below carries the directory's path, so it is read again.
          const std::string prefix = key + "/";
          std::erase_if(files, [&](const auto& entry) { return entry.first.starts_with(prefix); });
          return reader.walkAt(after->Entry.subtreeID(), path, key, [&](const directoryTreeEntryAt& at) -> Status {
            auto below = sharedFileFromTreeEntry(requireManifests, at);
            if (!below) return Fail(below.error());
            std::string belowKey = below->NormalizedPath;
            files.insert_or_assign(std::move(belowKey), std::move(*below));
            return Ok();
          });
        }
        return Ok();
      }));
  if (requireManifests) {
    for (const auto& entry : files) {
      if (!entry.second.isDirectory() && entry.second.ManifestHash.empty()) {
        return Failf("file %q has no saved copy", entry.second.Path);
      }
    }
  }
  return sortedSharedFiles(files);
}

std::vector<changeEventDraft> changeEventsBetweenTrees(const SharedFileVersionMap& old,
                                                       const SharedFileVersionMap& current) {
  FileVersionMap before;
  before.reserve(old.size());
  for (const auto& entry : old) before.emplace(entry.first, sharedtree_detail::SideOf<FileVersion>(entry.second, entry.first));
  FileMap after;
  after.reserve(current.size());
  for (const auto& entry : current) after.emplace(entry.first, sharedtree_detail::SideOf<File>(entry.second, entry.first));
  return buildChangeEvents(before, after);
}

PortableFileEntry portableFileEntryOf(const sharedFileVersion& v) {
  return PortableFileEntry{v.Path,        v.NormalizedPath, v.EntryType, v.ContentHash,
                           v.ManifestHash, v.SizeBytes,      copyFileMetadata(v.Metadata)};
}

Status DiffPortableFileTrees(const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget,
                             const std::optional<objects::ObjectId>& oldRoot,
                             const std::optional<objects::ObjectId>& newRoot, bool requireManifests,
                             const PortableFileDiffVisitor& visit) {
  directoryTreeReader reader(read, std::move(budget));
  return reader.diff({oldRoot, newRoot},
                     [&](std::span<const std::optional<directoryTreeEntryAt>> slots) -> Status {
                       std::optional<PortableFileEntry> before;
                       std::optional<PortableFileEntry> after;
                       if (slots[0]) {
                         auto v = sharedFileFromTreeEntry(false, *slots[0]);
                         if (!v) return Fail(v.error());
                         before = portableFileEntryOf(*v);
                       }
                       if (slots[1]) {
                         auto v = sharedFileFromTreeEntry(requireManifests, *slots[1]);
                         if (!v) return Fail(v.error());
                         after = portableFileEntryOf(*v);
                       }
                       return visit(before ? &*before : nullptr, after ? &*after : nullptr);
                     });
}

Result<std::unordered_map<std::string, PortableFileEntry>> PortableFileTreeEntries(
    const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget, const objects::ObjectId& root,
    const std::vector<std::string>& paths) {
  directoryTreeReader reader(read, std::move(budget));
  std::unordered_map<std::string, PortableFileEntry> out;
  for (const std::string& path : paths) {
    auto parts = splitTreePath(path);
    if (!parts || parts->empty()) continue;
    auto found = reader.lookup(root, path);
    if (!found) return Fail(found.error());
    if (!*found) continue;
    auto v = sharedFileFromTreeEntry(false, **found);
    if (!v) return Fail(v.error());
    std::string key = v->NormalizedPath;
    out.insert_or_assign(std::move(key), portableFileEntryOf(*v));
  }
  return out;
}

}  // namespace quillomar::filetree
