// The file records that tree updates, Save path checks and metadata change listings work on.
//
// These records belong to the code that scans working trees, projects commits into the repository database and
// writes the portable file tree of a Files commit. This header holds the part of them that the tree code reads, with
// the fields named as those owners name them, so that their full records can take these fields over (or convert)
// when they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/filetree/metadata.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::filetree {

// A scanned working file or directory: what the scan reports, the chunked store saves and the tree update reads.
struct File {
  std::string Path;            // Doveza-relative, "/" separators, spelled as on disk
  std::string NormalizedPath;  // its comparison key
  std::string FileType;        // the file type of its path; "Doveza" for a directory
  std::string Kind;            // the file kind of its path; "folder" for a directory
  int64_t SizeBytes = 0;
  Time ModifiedAt;          // the modification time, through the Doveza's story clock
  std::string ContentHash;  // lower-case hex SHA-256; empty for a directory
  bool IsBinary = false;
  bool IsDirectory = false;
  std::optional<FileMetadata> Metadata;  // never set by the scan
};

// A file or directory of a saved commit (a row of the repository database).
struct FileVersion {
  std::string ID;
  std::string Path;  // spelled
  std::string NormalizedPath;
  std::string FileType;
  int64_t SizeBytes = 0;
  std::string ModifiedAt;  // database time text; empty when unknown
  std::string ContentHash;
  std::string ManifestHash;
  bool IsBinary = false;
  bool IsDirectory = false;
  std::optional<FileMetadata> Metadata;
};

inline constexpr std::string_view sharedEntryTypeFile = "file";
inline constexpr std::string_view sharedEntryTypeDirectory = "directory";

// An entry of a Files commit's flat file list: a file or a directory of the commit's tree. The members stand in the
// order in which the identity (sharedFileVersionID) writes them.
struct sharedFileVersion {
  std::string ID;              // "id": sharedFileVersionID of the other fields
  std::string Path;            // "path": spelled, "/"-separated
  std::string NormalizedPath;  // "normalizedPath": comparison key, the key of every map of versions
  std::string FileType;        // "fileType": "Doveza" for a directory, else by extension
  int64_t SizeBytes = 0;       // "sizeBytes": 0 for a directory
  std::string ModifiedAt;      // "modifiedAt", left out when empty; empty in every version built from a tree
  std::string ContentHash;     // "contentHash", left out when empty
  std::string ManifestHash;    // "manifestHash", left out when empty: the saved copy's manifest id
  bool IsBinary = false;       // "isBinary"
  std::string EntryType;       // "entryType", left out when empty: "file" or "directory"
  std::optional<FileMetadata> Metadata;  // "metadata", left out when absent; never an empty record

  bool isDirectory() const { return EntryType == sharedEntryTypeDirectory; }
};

// An entry of a portable file tree as comparisons of two commits hand it out.
struct PortableFileEntry {
  std::string Path;
  std::string NormalizedPath;
  std::string EntryType;  // "file" or "directory"
  std::string ContentHash;
  std::string ManifestHash;
  int64_t SizeBytes = 0;
  std::optional<FileMetadata> Metadata;
};

// Visits one pair of differing entries of two file trees; either may be absent (an addition or a removal).
using PortableFileDiffVisitor = std::function<Status(const PortableFileEntry* old, const PortableFileEntry* now)>;

// Maps by comparison key.
using FileVersionMap = std::unordered_map<std::string, FileVersion>;
using FileMap = std::unordered_map<std::string, File>;
using SharedFileVersionMap = std::unordered_map<std::string, sharedFileVersion>;

// The identity of a version: the version-5 UUID (OID namespace) of "quillomar-file-version", a NUL byte and the
// version's compact JSON with "id" written empty (members in field order, the omissions above, HTML characters,
// U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD, metadata "data" compacted). When "data" is not JSON, the
// normalized path stands after the NUL byte instead. Every field but ID takes part, so equal versions share one
// identity in every commit and on every device.
std::string sharedFileVersionID(const sharedFileVersion& v);
// The JSON text the identity hashes, or the failure of a "data" member that is not JSON.
Result<std::string> sharedFileVersionJSON(const sharedFileVersion& v);

// A copy of metadata with its own lists, or none for absent or empty metadata.
std::optional<FileMetadata> copyFileMetadata(const std::optional<FileMetadata>& m);

// The versions of a map sorted by comparison key in byte order.
std::vector<sharedFileVersion> sortedSharedFiles(const SharedFileVersionMap& files);

// The directory tree entry of a flat list entry; its Name and Tree are left for the caller. Failures: "file %q has
// normalized path %q" (the key of Path differs from NormalizedPath), "directory %q carries file content" (a
// directory with a content or manifest hash, a size or metadata), "entry %q has unknown type %q". A file's metadata
// is copied, or dropped when all its fields are empty.
Result<directoryTreeEntry> directoryTreeEntryFor(const sharedFileVersion& v);

}  // namespace quillomar::filetree
