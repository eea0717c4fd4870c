// Directory trees: the hierarchical form in which a Files commit records a Doveza's files and directories. Every
// directory, the root included, is one `tree` object listing its entries by name; a subdirectory entry names the
// subdirectory's own tree object, a file entry carries the file's content hash, size, optional manifest and optional
// metadata. A subtree that did not change keeps its id and is shared by every commit that holds it.
//
// This header owns the object: its JSON, the rules for entries and names, the order and the canonical bytes, the
// limits, the references it holds, and the building of all trees of a Doveza from a flat list. The stored payload is
// exactly the canonical JSON of {"entries":[...],"formatVersion":3} with the entries in ascending byte order of their
// comparison keys; a decoder accepts those bytes and nothing else.
//
// Everything here is a pure function apart from the store function given to the builder; safe on any thread.
#pragma once

#include "core/VersionControlLib/objects/namedreference.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/metadata.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// The format version of a directory tree (1 and 2 are bundle trees).
inline constexpr int64_t directoryTreeFormatVersion = 3;
// Largest payload (exactly 16 MiB is allowed), most entries and most references of one tree object.
inline constexpr int64_t maximumDirectoryTreeBytes = 16777216;
inline constexpr int64_t maximumDirectoryTreeEntries = 100000;
inline constexpr int64_t maximumDirectoryTreeReferences = 100000;

inline constexpr std::string_view directoryTreeEntryTypeDir = "dir";
inline constexpr std::string_view directoryTreeEntryTypeFile = "file";

struct directoryTreeEntry {
  std::string Name;                      // "name": the name as spelled
  std::string Type;                      // "type": "dir" or "file"
  std::string Tree;                      // "tree", left out when empty: a directory's subtree id
  std::string ContentHash;               // "contentHash", left out when empty: a file's SHA-256
  std::string ManifestHash;              // "manifestHash", left out when empty: a file's chunked manifest id
  int64_t SizeBytes = 0;                 // "sizeBytes", left out when 0
  std::optional<FileMetadata> Metadata;  // "metadata", left out when absent
  // The comparison key of Name (NFC, case folded), set by validation; never written.
  std::string normalized;

  bool isDirectory() const { return Type == directoryTreeEntryTypeDir; }
  // A directory's subtree as an id, for an entry that passed validation (Tree is then a tree hash). Parsed where a
  // reader descends rather than kept beside the text: a decoded tree holds many directories that no operation
  // enters, and a wider entry makes every copy and sort of a directory's entries slower.
  objects::ObjectId subtreeID() const { return objects::ObjectIdOfCheckedText(Tree); }
};

// A decoded tree: its entries in stored (ascending key) order, each with its key set.
struct directoryTree {
  int64_t FormatVersion = 0;
  std::vector<directoryTreeEntry> Entries;

  // The entry whose comparison key equals `key` (binary search), or nullptr.
  const directoryTreeEntry* find(std::string_view key) const;
};

// A reference of an object: the entry name ("/" appended for a directory) and the id it names. The object reference
// listing of the history takes this record as it is.
using objects::NamedReference;

// A tree hash: exactly 64 hexadecimal digits, lower case only. Ids inside trees (subtrees, content hashes,
// manifests, metadata objects) and tree ids given as text (ParseTreeReference) follow it.
bool validTreeHash(std::string_view id);
// The id of a tree named by text (a commit's target, an id given to a tool): "invalid directory tree reference"
// unless the text is a tree hash, so an upper-case spelling is refused here as the reader always refused it.
Result<objects::ObjectId> ParseTreeReference(std::string_view text);
// The trees of a comparison as their commits spell them, in order ("" for an absent tree: none). Sides spelled
// alike are one tree that a comparison never reads, so their spelling is not checked and they get one id; otherwise
// each present side is parsed by ParseTreeReference, the first refusal returned.
Result<std::vector<std::optional<objects::ObjectId>>> ParseComparedTreeReferences(
    const std::vector<std::string_view>& texts);

// The comparison key of one entry name: the name must hold no "/" and "x/" + name must be a portable path (one
// portable component below the root; white space at the start and the shared directory name are allowed).
// "invalid directory tree entry name %q".
Result<std::string> validateTreeEntryName(std::string_view name);

// Checks one entry and sets its comparison key. In order: the name; for "dir" a valid Tree and no file fields
// ("invalid directory entry %q"); for "file" no Tree, a valid content hash, an empty or valid manifest hash and a
// size of 0 or more ("invalid file entry %q"), then present metadata: "empty file metadata for %q", "invalid file
// metadata for %q: %w" (ValidateFileMetadata), "invalid file metadata for %q" (an object id that is no tree hash);
// another type: "invalid directory tree entry type for %q".
Status validateDirectoryTreeEntry(directoryTreeEntry& entry);
// On entries with keys set: at most 100,000 entries and 100,000 references ("directory tree exceeds portable
// limits"), keys strictly ascending ("directory tree entries %q and %q are duplicate or out of order").
Status validateDirectoryTreeEntries(const std::vector<directoryTreeEntry>& entries);
// Every name is a valid path by itself (so no leading white space and no shared directory name at the top):
// "invalid top-level name %q".
Status validateRootDirectoryTree(const std::vector<directoryTreeEntry>& entries);

// The canonical payload of a tree of these entries: empty metadata dropped, every entry validated, the list sorted
// by key and validated, the top-level names checked when `root` is set, then the canonical JSON, at most 16 MiB
// ("directory tree exceeds metadata limit"). Pass a copy to keep the caller's entries.
Result<std::string> encodeDirectoryTree(std::vector<directoryTreeEntry> entries, bool root);

// Decodes a stored payload: at most 16 MiB ("directory tree exceeds metadata limit"); one JSON value with only
// declared keys ("decode directory tree: %w"; metadata through the strict metadata reader); nothing after it
// ("directory tree has trailing JSON"); format version 3 and an "entries" list ("invalid directory tree format");
// every entry and the list valid; and the payload byte for byte the canonical encoding of what it decoded to
// ("directory tree is not canonical"). Top-level names are not checked here. Each directory entry's subtree is set.
Result<directoryTree> decodeDirectoryTree(std::string_view payload);

// The references of one validated entry, in order: its subtree, its ManifestHash, then its metadata objects. The
// content hash names content, not an object, and is never one.
std::vector<objects::ObjectId> directoryTreeEntryReferences(const directoryTreeEntry& entry);
// The references of a stored tree, entry by entry in stored order, named by the entry (a directory with "/").
// Duplicates stay. Decoding failures are returned.
Result<std::vector<NamedReference>> directoryTreeNamedReferences(std::string_view payload);
Result<std::vector<objects::ObjectId>> directoryTreeReferences(std::string_view payload);

// Whether two entries are equal: name, type, content hash, manifest hash, size and metadata (sameFileMetadata).
// Subtree ids and keys are not compared: comparisons descend into subtrees on their own.
bool sameDirectoryTreeEntry(const directoryTreeEntry& a, const directoryTreeEntry& b);

// "folder %q is also spelled %q; rename it to one spelling and save again".
Error errFolderSpelledTwoWays(std::string_view known, std::string_view other);

// ---- Building all trees of a Doveza ----

// One item of a full build: the path as spelled ("/" separators) and its entry (for a directory only the type
// matters).
struct directoryTreeItem {
  std::string Path;
  directoryTreeEntry Entry;
};

// Stores one encoded tree and returns its object id.
using TreeStoreFunc = std::function<Result<objects::ObjectId>(std::string_view payload)>;

// Builds and stores every tree of a list of items and returns the root's id. Each directory is stored once, after
// all its subdirectories; a directory listed as an item is kept even when nothing lies below it. Failures: a
// WindowsUnkeepableNameError or "invalid directory tree entry path %q" for a path that is not portable, "directory
// %q is listed twice", "%q is listed twice or is also a directory", "%q is both a file and a directory",
// errFolderSpelledTwoWays, and the failures of encoding and of the store function. Trees stored before a failure
// stay as unreferenced objects.
Result<objects::ObjectId> buildDirectoryTrees(const std::vector<directoryTreeItem>& items, const TreeStoreFunc& store);

}  // namespace quillomar::filetree
