// The flat file list of a Files commit and its tree objects: a Save's working files become versions, versions become
// directory tree objects (all of them, or only the directories on changed paths), and a commit's trees become
// versions again, whole or derived from the parent's versions. Sync and history see trees through portable entries:
// the differences of two trees and the entries at chosen paths.
//
// Versions that this file builds never carry a modification time; their identity (sharedFileVersionID) covers every
// other field.
//
// Pure functions over the store and read functions given; nothing is kept between calls. Safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// The display type of a directory version.
inline constexpr std::string_view sharedDirectoryFileType = "Doveza";

// The directories of a Save that differ from its first parent's tree.
struct incrementalTreeBase {
  objects::ObjectId parentRoot;           // the first parent's root tree id
  std::vector<std::string> changedPaths;  // sorted keys of changed entries and their parent directories
};

// What a Save hands to the tree writer.
struct sharedFileSnapshot {
  std::vector<sharedFileVersion> versions;  // sorted by NormalizedPath
  std::vector<changeEventDraft> drafts;
  std::optional<incrementalTreeBase> incremental;  // left absent here; the Save that knows the parent fills it
};

// Manifest ids by comparison key.
using ManifestMap = std::unordered_map<std::string, std::string>;

// The snapshot of working files: one version per file (path, key, file type, size, content hash and binary flag
// copied, the manifest from `manifests`, entry type "directory" or "file", metadata copied when not empty, identity
// set unless `identities` is false), sorted by key; the drafts copied as they are. A caller that only writes the
// snapshot's trees leaves the identities out: trees do not hold them, and each costs a hash of the version's JSON.
sharedFileSnapshot buildSharedFileTree(const std::vector<File>& files, const ManifestMap& manifests,
                                       const std::vector<changeEventDraft>& drafts, bool identities = true);

// Stores every directory of the versions through `put` and returns the root id. Every version is converted
// (directoryTreeEntryFor) before anything is stored; the first failure is returned. Then the failures of
// buildDirectoryTrees.
Result<objects::ObjectId> putFileTreeObjects(const std::vector<sharedFileVersion>& versions, const TreeStoreFunc& put);

// Called with each put that the store reports, and the object type, so that new objects can be recorded.
using PutRecorder = std::function<void(const objects::PutResult& put, std::string_view type)>;

// Enters a newly created object in a map from object id (as ObjectId or hex) to a record {type, modification time}.
template <class CreatedObjects>
void recordCreatedObject(CreatedObjects* created, const objects::PutResult& put, std::string_view type) {
  if (created == nullptr || !put.Created) return;
  if constexpr (std::is_same_v<typename CreatedObjects::key_type, objects::ObjectId>) {
    (*created)[put.Hash] = {std::string(type), put.ModTime};
  } else {
    (*created)[put.Hash.Hex()] = {std::string(type), put.ModTime};
  }
}

// The trees of a snapshot, stored as compressed "tree" objects: a full build without an incremental base, else only
// the directories on the changed paths are written again over the parent's tree (updateDirectoryTrees, read without
// a budget) and every other directory keeps its id. `record` (may be empty) sees every put.
Result<objects::ObjectId> putFileTree(const Context& ctx, const objects::ObjectStore& store,
                                      const sharedFileSnapshot& snapshot, const PutRecorder& record);
// putFileTree over versions and an incremental base held elsewhere, so that they need not be copied into a snapshot.
Result<objects::ObjectId> putFileTreeOf(const Context& ctx, const objects::ObjectStore& store,
                                        const std::vector<sharedFileVersion>& versions,
                                        const std::optional<incrementalTreeBase>& incremental,
                                        const PutRecorder& record);
template <class CreatedObjects>
Result<objects::ObjectId> putFileTreeTracked(const Context& ctx, const objects::ObjectStore& store,
                                             const sharedFileSnapshot& snapshot, CreatedObjects* created) {
  return putFileTree(ctx, store, snapshot, [created](const objects::PutResult& put, std::string_view type) {
    recordCreatedObject(created, put, type);
  });
}
template <class CreatedObjects>
Result<objects::ObjectId> putFileTreeTracked(const Context& ctx, const objects::ObjectStore& store,
                                             const std::vector<sharedFileVersion>& versions,
                                             const std::optional<incrementalTreeBase>& incremental,
                                             CreatedObjects* created) {
  return putFileTreeOf(ctx, store, versions, incremental,
                       [created](const objects::PutResult& put, std::string_view type) {
                         recordCreatedObject(created, put, type);
                       });
}

// The version of a walked entry: path and key joined from the directory's; a "dir" entry is a directory ("Doveza",
// no hashes, size 0, not binary, no metadata); any other type is a file with the entry's size, hashes and metadata
// and the file type and binary flag of its path. With `requireManifests`, a file without a manifest fails with
// "file %q has no saved copy". The identity is set.
Result<sharedFileVersion> sharedFileFromTreeEntry(bool requireManifests, const directoryTreeEntryAt& at);

// Every version of a tree, in walk order (a directory before its contents, entries in key order), through `reader`.
// With a budget on the reader, the whole tree's entry count is charged before any version is built, so that a tree
// whose shared subtrees expand past the budget is refused having read each distinct tree object once.
Result<std::vector<sharedFileVersion>> readFileTreeWith(directoryTreeReader& reader, const objects::ObjectId& root,
                                                        bool requireManifests);
// readFileTreeWith through a reader of its own over `read`, charging `budget` (none: no limit).
Result<std::vector<sharedFileVersion>> readFileTreeObjects(const ObjectReadFunc& read, const objects::ObjectId& root,
                                                           bool requireManifests,
                                                           std::shared_ptr<PortableTreeBudget> budget = nullptr);

// The versions of the tree `root`, derived from the parent's versions (those of `parentRoot`; none: an empty tree) by reading only the
// directories that differ; a directory respelled only in case or composition is walked again so that everything
// below shows the new spelling. With `requireManifests`, any remaining file without a manifest fails with "file %q
// has no saved copy". Sorted by key. The reader charges `budget` (none: no limit).
Result<std::vector<sharedFileVersion>> readFileTreeFromParent(const ObjectReadFunc& read,
                                                              const std::optional<objects::ObjectId>& parentRoot,
                                                              const std::optional<objects::ObjectId>& root,
                                                              const std::vector<sharedFileVersion>& parent,
                                                              bool requireManifests,
                                                              std::shared_ptr<PortableTreeBudget> budget = nullptr);

// The change drafts between two trees (buildChangeEvents over path, key, content hash, size and the directory flag;
// manifests, metadata, file type and binary flag take no part).
std::vector<changeEventDraft> changeEventsBetweenTrees(const SharedFileVersionMap& old,
                                                       const SharedFileVersionMap& current);

// The portable entry of a version.
PortableFileEntry portableFileEntryOf(const sharedFileVersion& v);

// Visits every differing pair of two trees (no root is an empty tree), each side as a portable entry or
// nullptr. `requireManifests` applies to the new side only. A directory whose contents changed is visited with both
// sides equal. Conversion and visitor failures end it. `budget` may be null.
Status DiffPortableFileTrees(const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget,
                             const std::optional<objects::ObjectId>& oldRoot,
                             const std::optional<objects::ObjectId>& newRoot, bool requireManifests,
                             const PortableFileDiffVisitor& visit);

// The entries at the given paths, by key: paths that are not portable, the root and paths not found are skipped;
// lookup failures are returned. `budget` may be null.
Result<std::unordered_map<std::string, PortableFileEntry>> PortableFileTreeEntries(
    const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget, const objects::ObjectId& root,
    const std::vector<std::string>& paths);

}  // namespace quillomar::filetree
