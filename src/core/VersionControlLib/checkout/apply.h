// The apply engine: carries out a planned change of the working folder, given the after set and the before set,
// through a write and a remove operation that the caller chooses (a checkout, the file application and its roll
// back, a restore).
//
// Order: removals first, deepest first, leaving out paths under an ancestor that the after set holds as a file
// (writing that file takes them away); then every after version, directories before files, then fewer "/" in the
// key, then keys with "~" before keys without, then byte order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/result.h"

namespace quillomar::checkout {

using WriteVersionFunc = std::function<Status(const filetree::FileVersion& version)>;
using RemovePathFunc = std::function<Status(std::string_view absolutePath)>;

// The removals of the engine in the order it runs them.
std::vector<filetree::FileVersion> checkoutRemovals(const VersionSet& after, const VersionSet& before);
// The writes of the engine in the order it runs them.
std::vector<filetree::FileVersion> checkoutWrites(const VersionSet& after);

// The comparison key of an absolute working-tree path: relative to the Doveza root as path resolution spells it
// (links resolved), else as the layout spells it.
std::string workingTreeKey(const repository::Repository& repo, std::string_view absolutePath);

// The directory barrier of an apply's durability batch: a full flush, where a directory that the apply removed (or
// replaced by a file) since it was recorded is passed over: it holds no entries to keep, and its removal is made
// durable by the flush of its parent, which the removal recorded.
Status flushDirectoryIfPresent(std::string_view dir);

// Runs the removals and then the writes. A removal failure comes back through the in-use conversion for the
// version's path; resolution and write failures as they are.
Status applyCheckoutVersionsWithOperations(const repository::Repository& repo, const VersionSet& after,
                                           const VersionSet& before, const WriteVersionFunc& write,
                                           const RemovePathFunc& remove);

}  // namespace quillomar::checkout
