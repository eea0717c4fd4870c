// The file primitives every piece of storage code uses, so that one set of rules holds everywhere:
// - whole files are replaced atomically through a temporary sibling (".tmp-" + a random version-4 UUID), so a
//   reader sees the whole old or the whole new content and a crash leaves at most an orphan temporary file;
// - a storage file is read only when it is a regular file, never through a symbolic link, within a stated size, and
//   only if the file opened is the one whose status was read (same device and inode);
// - a ref directory is listed within a portable bound;
// - storage directories are real directories, not links to elsewhere;
// - a finished file is published under its final name without replacing anything there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/result.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::json {
class Value;
}

namespace quillomar::storagefile {

using File = platform::File;
using FileInfo = platform::FileInfo;
using DirEntry = platform::DirEntry;

// Opens a storage file for a bounded read; tests substitute it, the system passes openStoreFile.
using Opener = std::function<Result<File>(std::string_view path)>;

// The largest ref file, in bytes.
inline constexpr int64_t maximumRefFileBytes = 4096;
// The most entries one ref directory may hold.
inline constexpr size_t MaximumPortableRefs = 5000;

// "file changed while opening": the path named another file when it was opened than when its status was read.
const Error& ErrFileChangedWhileOpening();

// Replaces `target` atomically with `data`: creates the target's missing directories (0755), writes a new temporary
// sibling with `perm`, flushes (ordered) and closes it, renames it over the target, then flushes the target's
// directory with `flushDir`. A failure before the rename leaves the target as it was and removes the temporary file;
// a failing final flush is returned with the new content already in place.
Status writeAtomicWith(std::string_view target, std::string_view data, uint32_t perm, const DirectoryFlush& flushDir);
// writeAtomicWith with the full directory flush.
Status writeAtomic(std::string_view target, std::string_view data, uint32_t perm);
// Writes the value as two-space indented JSON (members in their order) with a final newline, atomically with the
// full directory flush. An encoding failure is returned before any file is touched. Records with a ToJSON go through
// the overload in jsonfile.h.
Status writeJSONAtomic(std::string_view target, const json::Value& value, uint32_t perm);

// Opens a regular file of at most `limit` bytes. The caller owns (and closes) the file returned.
Result<File> openRegularFileBounded(std::string_view path, int64_t limit, const Opener& opener);
// Reads a regular file of at most `limit` bytes, also refusing one that grows past the limit while it is read.
Result<std::string> readRegularFileBoundedWithOpener(std::string_view path, int64_t limit, const Opener& opener);
// Reads an opened file from its current position to its end, refusing ("file exceeds allowed size") more than
// `limit` bytes: at most limit + 1 bytes are read, enough to see a file that grew past the limit while it is read.
// `expectedSize` (the size its status gave, or -1 when unknown) sizes the first read. For callers that open the file
// themselves, for example to keep its status.
Result<std::string> readOpenedFileBounded(File& file, int64_t limit, int64_t expectedSize);
// Reads a ref file (at most maximumRefFileBytes). Ref files are replaced by renames while others read them, so a
// read that caught a replacement between status and open is tried again, up to 4 attempts in all.
Result<std::string> readMutableRefFileWithOpener(std::string_view path, const Opener& opener);
// The entries (name and kind) of a ref directory in the order the directory gives them, at most MaximumPortableRefs.
Result<std::vector<DirEntry>> readBoundedRefEntries(std::string_view dir);

// Makes sure `path` is a real directory, creating it and its missing parents with `perm` (each directory that
// gains an entry is flushed) when it does not exist.
Status ensureRealDirectory(std::string_view path, uint32_t perm);
// The same with the flushes of the directories that gained an entry left to `flushDir`, which may defer them to a
// later point that comes before anything names what the new directories will hold.
Status ensureRealDirectoryWith(std::string_view path, uint32_t perm, const DirectoryFlush& flushDir);
// Fails unless `path` exists and is a real directory.
Status validateRealDirectory(std::string_view path);
// As validateRealDirectory, but a path that does not exist is fine.
Status validateRealDirectoryIfExists(std::string_view path);
// Fails unless `info` (read without following links) describes a real directory.
Status checkRealDirectory(std::string_view path, const FileInfo& info);

// Opens a storage file for reading, refusing to follow a final link and never waiting on a special file.
Result<File> openStoreFile(std::string_view path);
// Renames `source` to `target` without replacing anything there; the platform's failure is returned as it is (an
// existing target tests as already-exists).
Status publishNoReplace(std::string_view source, std::string_view target);
// The same, with the failure wrapped as "publish <source> <target>: <cause>".
Status PublishFileNoReplace(std::string_view source, std::string_view target);

}  // namespace quillomar::storagefile
