// Path and tree helpers of the Doveza merge and of conflict resolution: the key union of trees, when two versions
// count as the same for a merge, the free "ver N" sibling name of a keep-both copy, the file/directory check of a
// merged tree, prefixes of renamed directories, and the conflict that governs a local path.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// Every key of the given trees once, in ascending byte order.
std::vector<std::string> fileTreeKeys(const std::vector<const SharedFileVersionMap*>& trees);

// Whether two versions (null: absent) are the same for a merge: both absent; or both present, of the same kind (an
// entry type other than "directory" counts as a file), with equal file type, content hash and manifest hash and the
// same metadata. Spelling, size, binary flag, modification time and identity take no part.
bool sameSharedFile(const sharedFileVersion* a, const sharedFileVersion* b);

// The first free sibling name for a keep-both copy: "<stem> ver<N><extension>" for N = 2, 3, ..., where the
// extension is a file's suffix from its last "." (none for a directory) and an existing " ver<number>" ending of the
// stem is dropped first. A candidate is taken when its key, or a directory above an existing path, equals an existing
// path's key. The directory part keeps its spelling; back slashes become "/".
std::string allocateVersionedEntryPath(std::string_view path, const std::vector<std::string>& existing,
                                       bool isDirectory);

// "file/directory path conflict between %q and %q" (the ancestor's path, the entry's path) when an entry lies below
// an entry of the tree that is not a directory. Ancestors missing from the tree are allowed.
Status validateFileTreePaths(const SharedFileVersionMap& tree);

// The first components of `path` (as many as `prefix` has) in the path's own spelling; `prefix` itself when the path
// has fewer components. Back slashes in the path become "/".
std::string pathPrefixWithOriginalCase(std::string_view path, std::string_view prefix);

// A path below `oldPrefix` moved below `newPrefix` (back slashes become "/"): the new prefix for the old prefix
// itself (by key), the path unchanged when it has fewer components than the old prefix, else the new prefix joined
// with the components after the old prefix's and cleaned. That the path lies below the old prefix is not checked.
std::string remapDisplayPath(std::string_view path, std::string_view oldPrefix, std::string_view newPrefix);

// The conflict that governs a local path (by key): a conflict at exactly that key in `byKey` that is not structural;
// else the first conflict of `conflicts` whose path's key is the key or a directory above it; else the structural
// conflict at the key, or none. `Conflict` has a display `Path` and a `Structural` flag.
template <class ConflictMap, class Conflict>
std::optional<Conflict> fileConflictForLocalPath(std::string_view key, const ConflictMap& byKey,
                                                 const std::vector<Conflict>& conflicts) {
  auto exact = byKey.find(std::string(key));
  if (exact != byKey.end() && !exact->second.Structural) return exact->second;
  for (const Conflict& c : conflicts) {
    const std::string ck = pathrules::NormalizeRelativePath(c.Path);
    if (key == ck || (key.size() > ck.size() && key.starts_with(ck) && key[ck.size()] == '/')) return c;
  }
  if (exact != byKey.end()) return exact->second;
  return std::nullopt;
}

}  // namespace quillomar::filetree
