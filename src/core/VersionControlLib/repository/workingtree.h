// The primitives through which saved content reaches a controlled Doveza's working tree: the safe absolute path of
// a Doveza entry, writing a saved file version chunk by chunk into a temporary sibling and swapping it into place,
// creating folders, removing entries, and the one user-facing error for an entry another program holds open.
//
// Names created beside a target:
// - temporary file: ".quillomar-restore-" + a random v4 UUID, or, with a scratch identity, ".quillomar-restore-" +
//   identity + "-" + the first 8 bytes of SHA-256(base name) in lower-case hex (16 characters);
// - backup of a replaced file: target + ".quillomar-backup-" + identity, or a random UUID when the identity is empty
//   or that name exists.
// Folders are created 0755, temporary files 0644.
//
// On Linux a file stays renameable and removable while open, so "held open" is what the kernel reports as EBUSY
// (a mount point, a busy device) or ETXTBSY (a running executable); tests make any path held open through the
// platform I/O seam. None of the primitives locks anything; callers decide the locking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::repository {

// An entry another program holds open. Read it back with As<FileInUseError>; the underlying failure is the error's
// cause, so a test for the system error still finds it.
struct FileInUseError : ErrorDetail {
  std::string Path;        // with every backslash turned into a slash
  bool Directory = false;  // the entry that failed is a folder
  std::string Message() const;
};
Error NewFileInUseError(std::string_view path, bool directory, const Error& err);

// Whether the error is, or wraps, a held-open failure (EBUSY or ETXTBSY here).
bool isFileInUse(const Error& err);
// The error unchanged when it is not an in-use failure or already wraps a FileInUseError; else a FileInUseError
// for the path wrapping it.
Error fileInUse(std::string_view path, const Error& err);
Status fileInUse(std::string_view path, const Status& st);
// Whether the source of a failed rename in the chain, or else the path of a failed file operation, names a folder
// now (following links). False when neither is in the chain or the path cannot be examined.
bool failedOnDirectory(const Error& err);
// Whether another program holds the entry open: opens the entry itself (a final link not followed, folders too)
// and closes it. Failure: the open's path error.
Status probeReplaceable(std::string_view path);

// The temporary name beside a target.
struct checkoutScratch {
  std::string identity;  // may be empty
  std::string tempPath(std::string_view target) const;
};

// "repository mode %q is not controlled" unless the Doveza's mode is exactly "controlled".
Status requireControlledMode(const Repository& repo);
// The safe absolute path of a portable Doveza-relative path: refuses what validatePortableFilePath refuses, paths
// leaving the Doveza ("file path escapes the controlled Doveza") and paths whose parent components are links or not
// real directories ("file path crosses a symlink or non-directory"); existing components are replaced by the
// spelling the disk holds; from the first missing component on, the rest is kept as given. The last component may
// be anything. The root is the Doveza path with its links resolved.
Result<std::string> workingTreePath(std::string_view folderRoot, std::string_view portablePath);
Result<std::string> workingTreePath(const Repository& repo, std::string_view portablePath);

// The local record of one commit: mode and whether its files can be restored (the integer column is non-zero).
struct commitMeta {
  std::string ID;
  std::string Mode;
  bool Restorable = false;
};
// The commit a caller names by text. Only a row key's own spelling (64 lower-case hexadecimal digits) names a commit:
// any other text fails as "commit %s not found" with the text as given, as a lookup of that text would find no row.
Result<objects::ObjectId> namedCommitID(std::string_view text);
// The commit's row: "commit %s not found" when there is none. (A function of the record's own name would hide the
// type, so the reading has its own name.)
Result<commitMeta> lookupCommitMeta(const Context& ctx, const Repository& repo, const objects::ObjectId& commitID);
// One saved file of a restorable commit (mode "controlled", restorable), looked up by the path's comparison key
// among the commit's live rows, with its manifest checked available. No metadata is read. Failures: the mode check,
// "commit %s not found", "commit %s is not restorable", "file %s was not present in commit %s", "%s is a directory,
// not a saved file", "file %s is not restorable: %w".
Result<filetree::FileVersion> fileVersionForRestorableCommit(const Context& ctx, const Repository& repo,
                                                             const objects::ObjectId& commitID, std::string_view path);

// Writes a file version's chunks into a temporary sibling of `target`, checking each chunk's type and size and the
// total; the temporary path. Nothing remains after a failure.
Result<std::string> writeFileChunksToTemp(const Context& ctx, const Repository& repo, std::string_view target,
                                          const std::vector<chunking::manifestChunk>& chunks,
                                          objects::durabilityBatch* batch, std::string_view scratchIdentity,
                                          const filetree::FileVersion& version);
// The same, leaving the temporary file open and unflushed for the caller to flush (and close) before it is swapped
// into place; the caller removes the temporary file if it goes no further.
struct openTempFile {
  std::string path;
  platform::File file;
};
Result<openTempFile> writeFileChunksToOpenTemp(const Context& ctx, const Repository& repo, std::string_view target,
                                               const std::vector<chunking::manifestChunk>& chunks,
                                               objects::durabilityBatch* batch, std::string_view scratchIdentity,
                                               const filetree::FileVersion& version);
// Swaps a finished temporary file into place, keeping the old target in a backup until the swap is done.
Status replaceFileIn(std::string_view tempPath, std::string_view target, objects::durabilityBatch* batch,
                     std::string_view scratchIdentity);
Status writeFileChunksToPathIn(const Context& ctx, const Repository& repo, std::string_view target,
                               const std::vector<chunking::manifestChunk>& chunks, objects::durabilityBatch* batch,
                               std::string_view scratchIdentity, const filetree::FileVersion& version);

// Writes a version into the working tree: a folder replaces a non-folder entry, a file replaces a folder.
Status restoreFileVersionAt(const Context& ctx, const Repository& repo, objects::durabilityBatch* batch,
                            std::string_view scratchIdentity, const filetree::FileVersion& version);
// The same, with held-open failures turned into FileInUseError for the version's path.
Status restoreFileVersionIn(const Context& ctx, const Repository& repo, objects::durabilityBatch* batch,
                            std::string_view scratchIdentity, const filetree::FileVersion& version);
Status restoreFileVersion(const Context& ctx, const Repository& repo, const filetree::FileVersion& version);
// Writes a version only where nothing exists: "cannot restore %s because an item already exists there" otherwise.
Status restoreFileVersionIfAbsent(const Context& ctx, const Repository& repo, const filetree::FileVersion& version);

// Removes an entry (a folder with its content; a link as itself); a missing entry is a success. A path holding
// ".quillomar" is refused with "refusing to remove version store file %s".
Status removeWorkingFileIn(std::string_view path, objects::durabilityBatch* batch);
Status removeWorkingFile(std::string_view path);

}  // namespace quillomar::repository
