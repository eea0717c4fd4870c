// Ancestry on the repository side of a Doveza: the same question IsAncestor answers for a sync workspace, asked of
// an open Repository, with the repository's own commit graph (over its database) and its object store.
#pragma once

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/result.h"

namespace quillomar::history {

// Whether `ancestor` is `descendant` or one of its ancestors. An ancestor equal to the descendant is true without
// reading anything. The walk has no floor and runs to its end (it takes no caller context). It uses the repository
// database's single connection, so it must not run inside a transaction or read transaction of the same handle.
Result<bool> IsAncestor(repository::Repository& repo, const objects::ObjectId& ancestor,
                        const objects::ObjectId& descendant);

}  // namespace quillomar::history
