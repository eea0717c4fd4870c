// Path operations of the storage code on Linux: status without following links, opening with O_CLOEXEC, directory
// creation, removal, renames with and without replacing, and directory listing in bounded batches.
//
// Paths go to the kernel as the caller gave them (relative paths resolve against the current directory). A path
// holding a NUL byte cannot reach the kernel and fails with "invalid argument" before any system call.
//
// Failures of one-path operations are path errors naming the caller's path ("lstat a/b: no such file or
// directory"). The renames return the bare system cause: their callers wrap it with their own operation name and
// both paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::platform {

// The lexically cleaned form of a slash-separated path: repeated slashes and "." elements go, ".." removes the
// element before it (never above the root; kept at the front of a relative path), a trailing slash goes. The empty
// path cleans to ".".
std::string CleanPath(std::string_view path);
// The directory part of a path, cleaned: everything before the last slash ("." when there is none, "/" for the root).
std::string DirName(std::string_view path);
// `dir` and `name` joined with one slash and cleaned; "." and "" as dir give the name alone.
std::string JoinPath(std::string_view dir, std::string_view name);

// The status of the entry itself; a final symbolic link is not followed. Failure: "lstat <path>: <cause>".
Result<FileInfo> Lstat(std::string_view path);
// The status of the file a path leads to, following links. Failure: "stat <path>: <cause>".
Result<FileInfo> Stat(std::string_view path);

// open(2) with O_CLOEXEC added to `flags`. Interrupted opens (a FIFO waiting for a peer) are retried.
// Failure: "open <path>: <cause>".
Result<File> OpenFile(std::string_view path, int flags, uint32_t perm);
// The whole content of a file, opened read-only. Failure: OpenFile's or Read's.
Result<std::string> ReadFile(std::string_view path);
// Opens a directory for reading its entries or flushing it (O_RDONLY | O_DIRECTORY). Failure: "open <path>: <cause>".
Result<File> OpenDirectory(std::string_view path);

// Removes a file, a symbolic link or an empty directory. Failure: "remove <path>: <cause>".
Status Remove(std::string_view path);
// Removes an entry and, when it is a directory, everything below it, never following a link (a link is removed as
// itself). A missing entry is a success. Holds one directory open at a time whatever the depth. The first failure
// stops the removal and is returned as the failing call reported it.
Status RemoveAll(std::string_view path);
// Creates one directory. Failure: "mkdir <path>: <cause>".
Status Mkdir(std::string_view path, uint32_t perm);
// Creates a directory and its missing parents; an existing directory (or a link to one) is a success, an existing
// non-directory fails with "mkdir <path>: not a directory".
Status MkdirAll(std::string_view path, uint32_t perm);

// The current directory. Failure: "getwd: <cause>".
Result<std::string> Getwd();
// The absolute, cleaned form of a path: an absolute path is cleaned, a relative one (the empty path included) is
// joined to the current directory. Fails only when the current directory cannot be determined (Getwd's failure).
Result<std::string> AbsolutePath(std::string_view path);

// rename(2): replaces an existing target (a file, or an empty directory when the source is a directory).
Status RenameReplace(std::string_view oldPath, std::string_view newPath);
// Renames without ever replacing: an existing target fails with the already-exists cause ("file exists") and
// nothing changes. Uses renameat2(RENAME_NOREPLACE); where the file system does not offer it, a file or link is
// published by LinkThenUnlink, and a directory is refused (plain rename would replace an empty directory).
Status RenameNoReplace(std::string_view oldPath, std::string_view newPath);
// The no-replace rename of a non-directory built from link(2) and unlink(2): the hard link fails when the target
// exists. If the old name cannot be removed afterwards, the new link is taken back and the failure returned.
Status LinkThenUnlink(std::string_view oldPath, std::string_view newPath);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;
};

// Reads the entries of an open directory in order, without "." and "..", a bounded batch at a time. The directory
// must stay open while the reader is used.
class DirReader {
 public:
  explicit DirReader(File& dir) : dir_(dir) {}
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // Appends up to `max` further entries to `out`; returns how many were appended (0 at the end).
  // Failure: "readdirent <dir>: <cause>", or the lstat failure of an entry whose kind the directory does not record.
  Result<size_t> Next(size_t max, std::vector<DirEntry>& out);

 private:
  File& dir_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool end_ = false;
};

// Every entry of an open directory, in the order the directory lists them (DirReader's failures).
Result<std::vector<DirEntry>> ReadDirEntries(File& dir);
// Every entry of the directory at path, sorted by name bytes. The directory is closed again before this returns, so
// that a walk which descends into the entries holds one descriptor whatever the depth. Failures: OpenDirectory's,
// then DirReader's.
Result<std::vector<DirEntry>> ListDirectorySorted(std::string_view path);

}  // namespace quillomar::platform
