// Moving one ref: the compare-and-swap under the per-ref lock, the stamped change that tells cached ref listings
// that refs moved, the settling of a write that failed after it may already have taken effect, and the restore of a
// ref to an earlier value or to missing.
//
// The empty string stands for a missing ref everywhere here: an empty expected value means the ref must not exist
// yet, and restoring to the empty string removes the file. Values are compared byte for byte; new values are written
// in lower case.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::refs {

// "state published; derived data recovery required": the new Files HEAD is (or becomes at the next layout
// resolution) the published state although the operation failed. The receiver recovers derived data and never
// retries the publication as if nothing had happened.
const Error& ErrStatePublished();

// The write of a ref file (path, content, mode); the system passes writeAtomic, tests a failing one.
using RefWrite = std::function<Status(std::string_view path, std::string_view data, uint32_t perm)>;
// storagefile::writeAtomic as a RefWrite.
Status writeRefAtomic(std::string_view path, std::string_view data, uint32_t perm);

// "<RefsRoot>/<domain>/<name>" and "<LocalRoot>/locks/refs/<domain>/<name>.lock".
std::string refFilePath(const layout::StorageLayout& l, std::string_view domain, std::string_view name);
std::string refLockPath(std::string_view localRoot, std::string_view domain, std::string_view name);

// Removes "<RefsRoot>/.stamp" ("mark refs changing: %w" when that fails, and the change does not run), runs the
// change, writes a fresh random stamp whatever the change gave (a failed stamp write is ignored), and returns the
// change's result.
Status changeRef(std::string_view refPath, const std::function<Status()>& change);

// Writes `newValue` and a line feed (0644) with `write`; a failed write is settled by reading the ref back: the Files
// HEAD keeps a new value it holds (ErrStatePublished joined with the write error), any other ref is restored to
// `old`.
Status publishRefValue(std::string_view refPath, std::string_view old, std::string_view newValue,
                       const RefWrite& write);

// Moves the ref from `current` back to `restoreTo` ("cannot roll back changed ref" when it no longer holds
// `current`). Restoring to missing removes the file and flushes its directory; when that flush fails the current
// value is written back. The caller holds the per-ref lock.
Status restoreRefValue(std::string_view refPath, std::string_view current, std::string_view restoreTo,
                       const storagefile::DirectoryFlush& flushDir, const RefWrite& write);
// restoreRefValue as a stamped change with the atomic write and the full directory flush.
Status restoreRefValueWhileLocked(std::string_view refPath, std::string_view current, std::string_view restoreTo);

// The compare-and-swap of one ref for a caller holding the workspace mutation lock: one attempt at the per-ref lock
// ("version conflict for %s: ref is being updated"), the byte comparison with `expected` ("version conflict for %s:
// expected %s, current %s"), then the publication as a stamped change. A ref name beginning with "." is refused
// before anything is touched: listings and object collection skip such names, so its commits would not be kept.
Status compareAndSwapRefLocked(std::string_view refPath, std::string_view refLock, std::string_view expected,
                               std::string_view newValue);
// compareAndSwapRefLocked under the bounded workspace mutation lock of the per-ref lock path's local root.
Status compareAndSwapRef(std::string_view refPath, std::string_view refLock, std::string_view expected,
                         std::string_view newValue);

}  // namespace quillomar::refs
