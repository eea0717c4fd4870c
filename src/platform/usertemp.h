// The per-user temporary root. The system's temporary directory is per user on some systems and shared by every user
// here, so the program keeps its temporary files in a directory of its own inside it: "$TMPDIR" (the system's
// "/tmp" when unset or empty) joined with "quillomar-<uid>", created 0700. Another user could create that name first
// (or plant a link there), so the directory is checked with lstat: a real directory owned by this user; a wider mode
// on our own directory is narrowed to 0700.
#pragma once

#include <string>

#include "core/base/result.h"

namespace quillomar::platform {

// Creates (when missing) and checks the root; returns its path. Failure: "per-user temporary directory %q: %w" with
// the cause (the directory cannot be made, is not a directory, or belongs to another user).
Result<std::string> UserTempRoot();

}  // namespace quillomar::platform
