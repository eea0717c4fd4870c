// A directory through which no lookup can leave it: every path is resolved by the kernel beneath the root's open
// descriptor (openat2 with RESOLVE_BENEATH), so neither ".." nor a link can reach outside; such an attempt fails
// with "invalid cross-device link" (EXDEV).
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::platform {

class ConfinedRoot {
 public:
  static Result<ConfinedRoot> Open(std::string_view root);

  // The status of a root-relative path without following its last component. Links of the components before it
  // are followed as long as they stay beneath the root.
  Result<FileInfo> Lstat(std::string_view rel) const;
  // Opens a directory below the root ("" or "." for the root) without following any link on the way.
  Result<File> OpenDirectory(std::string_view rel) const;
  Status Close() { return dir_.Close(); }
  const std::string& Name() const { return dir_.Name(); }

 private:
  explicit ConfinedRoot(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

}  // namespace quillomar::platform
