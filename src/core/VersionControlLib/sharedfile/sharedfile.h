// The one place where the storage library and the feature code that touches Doveza files open, read, rename, inspect
// and remove files.
//
// On Linux:
// - Any number of descriptors may use one file at once and a file stays renameable and removable while it is open,
//   so there is nothing to share explicitly. Every descriptor is opened with O_CLOEXEC.
// - Paths reach the kernel as the caller gave them. ExtendedPath and WalkRoot give the absolute, lexically cleaned
//   form of a path (the same file for a caller who does not change directory, a stable string for comparisons and
//   for the roots of directory walks); there is no longer alternative path syntax to switch to.
// - An unlinked file disappears from its directory at once (open descriptors keep the data), so there is no state
//   in which a name exists but cannot be opened because its deletion is pending. Call therefore passes the result
//   of its operation through unchanged.
// - Names are case-sensitive. DiskName gives the entry's own name when it exists exactly as spelled, else the one
//   entry of the parent directory whose name matches ignoring ASCII letter case.
// - Links are symbolic links; there are no system links.
//
// Failures name the path as the caller gave it: "open <path>: <cause>" for one path, "rename <old> <new>: <cause>"
// for two. Callers classify them by their cause (IsNotFound, IsAlreadyExists).
//
// Each system call has one implementation, in the platform layer (platform/fs.h); this layer adds only its path
// forms, its open refusals, the two-path rename failure and its classification point. Verbs it has nothing to add
// to are the platform's own functions under this layer's names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::sharedfile {

using File = platform::File;
using FileInfo = platform::FileInfo;

// The absolute, cleaned form of a path: "." elements and repeated or trailing slashes go, ".." removes the element
// before it (never above the root), and a relative path is joined to the current directory. The empty path is
// returned unchanged, and so is the caller's string when the current directory cannot be determined.
std::string ExtendedPath(std::string_view path);
// The root to hand a directory walk: the same absolute, cleaned form.
std::string WalkRoot(std::string_view path);

// Opens an existing file for reading. Directories are not opened ("open <path>: is a directory").
Result<File> Open(std::string_view path);
// Opens or creates a file with the open(2) flags and permission bits given (create with bits lacking the owner-write
// bit makes a read-only file). Append and synchronous-write modes are refused before the disk is touched with
// "open <path>: operation not supported". Unless O_DIRECTORY is asked for, a directory is not opened.
Result<File> OpenFile(std::string_view path, int flags, uint32_t perm);
// The whole content of a file, read through Open.
Result<std::string> ReadFile(std::string_view path);
// The status of the entry itself; a final symbolic link is not followed. Failure: "lstat <path>: <cause>".
using platform::Lstat;
// Removes a file, a link or an empty directory (a read-only file included). Failure: "remove <path>: <cause>".
using platform::Remove;
// Renames, replacing an existing target. Failure: "rename <old> <new>: <cause>".
Status Rename(std::string_view oldPath, std::string_view newPath);
// Renames the entry itself (a link is moved, not its target). Without `replace` an existing target fails with the
// already-exists cause and both entries stay as they were, for directories too. The failure is the bare cause.
Status PosixRename(std::string_view oldPath, std::string_view newPath, bool replace);
// The spelling of the path's last element as its directory stores it.
Result<std::string> DiskName(std::string_view path);

struct LinkKind {
  bool isLink = false;
  bool isSystemLink = false;  // never on Linux
};
// Whether the entry is a link.
Result<LinkKind> IsLink(std::string_view path);

// Whether Windows would treat the name component as a device. Such names are refused in portable trees even here,
// because the same Doveza must be usable on Windows.
bool IsWindowsReservedName(std::string_view name);

// Runs one file operation so that its failure can be classified. On Linux it only runs the operation: removing a
// name here takes effect at once, so no file is ever in a delete-pending state whose access-denied error would need
// to be reported as not-found. Callers still route their system calls through it to keep that classification point.
Status Call(const std::function<Status()>& op);

}  // namespace quillomar::sharedfile
