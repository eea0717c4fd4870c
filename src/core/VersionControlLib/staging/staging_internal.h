// Directory helpers shared by the files of the staging library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/fs.h"

namespace quillomar::staging::staging_internal {

// Makes sure `path` is a real directory (not a link), creating it and its missing parents owner-only (0700) with
// the ordered directory flush when it is missing. An existing entry of another kind is "local staging path is not a
// private real directory"; status and creation failures are returned as they are. Permission bits of an existing
// directory are not examined.
Status ensurePrivateRealDirectory(const std::string& path);

// The entries of a directory in name order. With `noFollow`, a link in place of the directory fails to open
// instead of being listed.
Result<std::vector<platform::DirEntry>> listSorted(const std::string& dir, bool noFollow);

}  // namespace quillomar::staging::staging_internal
