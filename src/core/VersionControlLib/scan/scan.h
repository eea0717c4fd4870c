// Scanning a Doveza's working tree into a sorted list of File records: one per regular file and, in the tree form,
// one per directory. Every Save, status, restore, revert and checkout precondition starts here, and here the
// Doveza's safety rules meet the disk:
// - the shared directory ".quillomar", operating-system clutter, temporary files of file application and the
//   caller's exclusions are left out;
// - symbolic links below the root, and mount points below it (the Linux form of a junction), are refused, the link
//   check coming before any exclusion;
// - special files (pipes, devices, sockets) are refused, and so is a name holding "\", which Windows would read as
//   a separator;
// - two entries whose spellings share one comparison key (case and accents ignored) are refused;
// - a file's content hash comes from the stat index while the file is unchanged, and is otherwise computed.
//
// A scan holds no state beyond its list and the optional stat index it is given; it updates that index only when
// the walk completed, before the spelling check. Any failure returns no list. The walk holds one directory open at
// a time and hashes with a fixed 128 KiB buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/scan/exclude.h"
#include "core/VersionControlLib/scan/statindex.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace quillomar::scan {

using filetree::File;

struct ScanOptions {
  bool ExcludeOSMetadata = false;         // also exclude the clutter list
  std::vector<std::string> ExcludePatterns;  // see exclude.h
  std::shared_ptr<StatIndex> Known;       // hashes to reuse and the index to update; none reads every file
};
// Clutter excluded (and, as given, also listed in ExcludePatterns), no stat index.
ScanOptions DefaultScanOptions();
// ExcludePatterns followed, when ExcludeOSMetadata is set, by the clutter list.
std::vector<std::string> EffectiveScanExcludePatterns(const ScanOptions& options);
// Whether a file is excluded by the effective patterns.
bool shouldSkipFile(std::string_view relativePath, std::string_view name, const ScanOptions& options);

// A symbolic link (or a mount point) below the Doveza root. Read it back with As<LinkInFolderError>.
struct LinkInFolderError : ErrorDetail {
  std::string Path;  // Doveza-relative, "/"
  // "<Path> is a link to another place (a symbolic link or junction), which Quillomar can't save; move it out of the
  // Doveza, then try again", quoted.
  std::string Message() const;
};
Error NewLinkInFolderError(std::string_view path);

// An entry whose status or listing could not be read. Read it back with As<UnreadableFolderEntryError>; it wraps
// the underlying error.
struct UnreadableFolderEntryError : ErrorDetail {
  std::string Path;  // Doveza-relative, "/"
  Error Err;
  std::string Message() const;
};
Error NewUnreadableFolderEntryError(std::string_view path, const Error& err);

// The scans: files only, or files and directories; sorted by comparison key. The context stops the walk and the
// hashing.
Result<std::vector<File>> ScanFolderWithOptions(std::string_view folderPath, const ScanOptions& options);
Result<std::vector<File>> ScanTreeWithOptions(std::string_view folderPath, const ScanOptions& options);
Result<std::vector<File>> ScanTreeWithOptionsContext(const Context& ctx, std::string_view folderPath,
                                                     const ScanOptions& options);
Result<std::vector<File>> ScanFolder(std::string_view folderPath);
Result<std::vector<File>> ScanTree(std::string_view folderPath);
Result<std::vector<File>> scanFolderWithOptionsContext(const Context& ctx, std::string_view folderPath,
                                                       const ScanOptions& options, bool tree);

// The tree scan of the repository's Doveza with its stat index (loaded when `known` is none).
Result<std::vector<File>> scanWorkingTree(const Context& ctx, const repository::Repository& repo,
                                          bool excludeOSMetadata, const std::vector<std::string>& excludePatterns,
                                          std::shared_ptr<StatIndex> known);

// Refuses two spellings of one comparison key among the files and their parent directories:
// "%q and %q are the same name to Quillomar, ...", naming the first differing components.
Status refuseSpellingClashes(const std::vector<File>& files);
// The list completed with its missing parent directories, every directory spelled one way (as its indexed entry or
// the first file that names it), "/" separators, sorted.
std::vector<File> withParentDirectories(std::vector<File> files);
// Stable sort by comparison key bytes.
void SortFiles(std::vector<File>& files);

// The lower-case hex SHA-256 of a file's content, read in 128 KiB blocks (the context is checked before each).
Result<std::string> hashFileContext(const Context& ctx, std::string_view path);
Result<std::string> hashFile(std::string_view path);

}  // namespace quillomar::scan
