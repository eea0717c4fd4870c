// Membership of many ids in a completed walk at once.
#pragma once

#include <span>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::traversal {

// Ids asked per query of processedAmong (well below SQLite's limit of bound parameters).
inline constexpr size_t processedAmongChunk = 500;

// For each of `ids`, whether the walk processed it (as its lower-case text, the answer ContainsProcessed gives), in
// one query per processedAmongChunk ids instead of one per id: a failed Save may leave tens of thousands of created
// objects to test. The i-th answer is for ids[i]; repeated ids get the same answer. "invalid traversal membership
// request" on a closed traversal.
Result<std::vector<bool>> processedAmong(const Context& ctx, ObjectTraversal& walk,
                                         std::span<const objects::ObjectId> ids);

}  // namespace quillomar::traversal
