// Updating the directory trees for a Save: which paths changed between the base commit's file list and the new one,
// the checks of those paths before anything is written (portable names, names Windows can keep, no path that is
// both a file and a directory, one spelling per folder), and the rewriting of only the directories on the way from a
// changed path to the root, every other subtree of the base kept by id.
//
// Paths are compared by their comparison keys; lists of changed paths are lists of keys in ascending byte order.
// One task; nothing here takes locks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// Whether a working file matches its saved version: the same spelled path (a changed spelling is a change), the
// same directory flag and, for files, the same content hash, size and metadata (schema, payload bytes and objects;
// empty metadata counts as absent). File type, binary flag, modification time and manifest are not compared.
bool sameFileEntry(const FileVersion& saved, const File& working);

// Keys present in only one of the maps, or whose entries differ (sameFileEntry), each once, ascending.
std::vector<std::string> changedFilePaths(const FileVersionMap& base, const FileMap& current);

// changedFilePaths over the current list indexed by key, plus every base key for which `manifests` records an id
// other than the base version's manifest hash (content unchanged but stored anew), ascending.
std::vector<std::string> changedTreePaths(const FileVersionMap& base, const std::vector<File>& current,
                                          const std::unordered_map<std::string, std::string>& manifests);

// changedTreePaths when changedFilePaths of the same lists is already known (`changedFiles`, ascending, each key
// once): adds the base keys not in it for which `manifests` records an id other than the base version's manifest
// hash, and returns the whole list ascending.
std::vector<std::string> changedTreePathsWith(const FileVersionMap& base, std::vector<std::string> changedFiles,
                                              const std::unordered_map<std::string, std::string>& manifests);

// The checks of a Save, for each changed key present in `files` (removals are skipped): its path is portable
// (a WindowsUnkeepableNameError, else "cannot save %q: %w"); its parent key is listed as a directory ("file/directory
// path conflict between %q and %q": the parent key, the path) with the same spelling as the path's parent
// (errFolderSpelledTwoWays: the directory's spelling, then the path's); and a path that is not a directory does not
// replace a directory of the base that still has listed entries below it ("file/directory path conflict between %q
// and %q": the path, the entry below). Reads only the base directories at changed file paths; writes nothing.
Status checkChangedTreePaths(directoryTreeReader& reader, const std::optional<objects::ObjectId>& baseRoot,
                             const FileMap& files, const std::vector<std::string>& changed);

// Writes the trees of the new list from the base root (none: no base) and the complete list of changed keys,
// re-encoding only the root, the changed directories and the directories above changed paths, and returns the new
// root id. With no changed keys the root is written again as it was. Reads and writes one tree per affected
// directory; the rest of the base is never read.
//
// Every present path other than a top-level one must have its parent listed as a "directory"; a list that breaks
// this is refused before anything is written ("file/directory path conflict between %q and %q": the parent key, the
// path). Failures of the reader, of directoryTreeEntryFor, of encoding and of the store function end the update;
// trees stored before a failure stay as unreferenced objects.
Result<objects::ObjectId> updateDirectoryTrees(directoryTreeReader& reader,
                                               const std::optional<objects::ObjectId>& baseRoot,
                                               const SharedFileVersionMap& files,
                                               const std::vector<std::string>& changed, const TreeStoreFunc& store);
// The same over a list held elsewhere: `find` gives the list's entry at a key, or null.
using sharedFileLookup = std::function<const sharedFileVersion*(const std::string& key)>;
Result<objects::ObjectId> updateDirectoryTrees(directoryTreeReader& reader,
                                               const std::optional<objects::ObjectId>& baseRoot,
                                               const sharedFileLookup& find, const std::vector<std::string>& changed,
                                         const TreeStoreFunc& store);

}  // namespace quillomar::filetree
