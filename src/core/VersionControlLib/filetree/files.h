// The file records that tree updates, Save path checks and metadata change listings work on.
//
// These records belong to the code that scans working trees, projects commits into the repository database and
// writes the portable file tree of a Files commit. This header holds the part of them that the tree code reads, with
// the fields named as those owners name them, so that their full records can take these fields over (or convert)
// when they are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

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

// An entry of a Files commit's flat file list.
struct sharedFileVersion {
  std::string Path;            // spelled, "/"-separated
  std::string NormalizedPath;  // comparison key
  std::string EntryType;       // "file" or "directory"
  std::string ContentHash;
  std::string ManifestHash;
  int64_t SizeBytes = 0;
  std::optional<FileMetadata> Metadata;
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

// Maps by comparison key.
using FileVersionMap = std::unordered_map<std::string, FileVersion>;
using FileMap = std::unordered_map<std::string, File>;
using SharedFileVersionMap = std::unordered_map<std::string, sharedFileVersion>;

// The directory tree entry of a flat list entry; its Name and Tree are left for the caller. Failures: "file %q has
// normalized path %q" (the key of Path differs from NormalizedPath), "directory %q carries file content" (a
// directory with a content or manifest hash, a size or metadata), "entry %q has unknown type %q". A file's metadata
// is copied, or dropped when all its fields are empty.
Result<directoryTreeEntry> directoryTreeEntryFor(const sharedFileVersion& v);

}  // namespace quillomar::filetree
