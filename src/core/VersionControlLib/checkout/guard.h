// The working-tree guard: before an operation writes file versions into the working folder, it checks path by path
// that the folder still holds what the operation planned on. A path that holds its before version or its after
// version is safe to overwrite; anything else is a change the person made meanwhile and pauses the operation.
// The guard only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/scan/exclude.h"
#include "core/base/result.h"

namespace quillomar::checkout {

// The first conflicting path of an operation; read it back with As<CheckoutWorkingTreeConflict>.
struct CheckoutWorkingTreeConflict : ErrorDetail {
  std::string Path;          // Doveza-relative with "/", as the sets or the disk spell it
  bool Unpublished = false;  // nothing was saved yet (a file application or a restore)
  std::string Message() const;
};
Error newCheckoutWorkingTreeConflict(std::string_view path, bool unpublished);

// Whether the base name of the path is an operating-system clutter name (".DS_Store", "._*", "Thumbs.db",
// "ehthumbs.db", "desktop.ini").
bool isOSMetadataFile(std::string_view path);

// The conflicting paths of an operation, in the order met (keys in byte order, the entries of a walked directory at
// that directory's place); at most `limit` of them when it is positive. In unsaved mode a file the person deleted
// counts when both sets hold it and the before version is a file, and entries another program holds open end the
// scan with the in-use error.
Result<std::vector<std::string>> checkoutWorkingTreeConflicts(const repository::Repository& repo,
                                                              const VersionSet& after, const VersionSet& before,
                                                              bool unsavedMode, int limit,
                                                              const scan::ScanExcludeMatcher* exclude);
// No error, or a CheckoutWorkingTreeConflict (Unpublished false) naming the first conflict.
Status validateCheckoutVersionsScanned(const repository::Repository& repo, const VersionSet& after,
                                       const VersionSet& before, const scan::ScanExcludeMatcher* exclude);
// Whether the nearest ancestor that the before set holds as a file still lies on disk as a regular file with its
// before content (the key cannot exist while that file stands in its way).
Result<bool> hasMatchingFileAncestor(const repository::Repository& repo, std::string_view key,
                                     const VersionSet& before);

}  // namespace quillomar::checkout
