// Where a Doveza may live, and the on-disk form of a path.
//
// A Doveza may not be a whole drive: on Linux that is "/" or any mount point, found through the path with its links
// resolved, so a link that points at a mount point is refused under its own name. Short-name aliases do not exist
// on Linux file systems; shortNameAliasAlong still walks the path so that a platform with them reports the first.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace quillomar::pathrules {

// A Doveza path that is the root of a drive or mounted volume. Read it back with As<VolumeRootError>.
struct VolumeRootError : ErrorDetail {
  std::string Path;  // the path as the caller gave it
  // "<Path> is a whole drive; choose a folder inside the drive, not the drive itself", the path quoted.
  std::string Message() const;
};
Error NewVolumeRootError(std::string_view path);

// A VolumeRootError when the path, with its links resolved, is "/" or a mount point. A path that does not exist or
// whose links cannot be resolved passes without being remembered; a path that passed is remembered for the rest of
// the process (by its exact text) and never checked again. Safe to call from any thread.
Status validateFolderRoot(std::string_view path);
inline Status ValidateFolderRoot(std::string_view path) { return validateFolderRoot(path); }

// The path with every link resolved, lexically cleaned, or the resolution's failure.
Result<std::string> ResolvedPath(std::string_view path);
// ResolvedPath, or the path itself when that fails.
std::string OnDiskPath(std::string_view path);

// The first component of a "/"-separated Doveza-relative path below root that is a short-name alias of an entry
// with another long name: the path up to that component with the alias replaced by the long name, and the
// shortNameAliasError. Otherwise an empty path and no error (also when a lookup fails for another reason).
struct ShortNameAlias {
  std::string path;
  Status err = Ok();
};
ShortNameAlias shortNameAliasAlong(std::string_view root, std::string_view relativePath);

}  // namespace quillomar::pathrules
