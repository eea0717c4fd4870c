// Commit sequences since a base: the commits between an integrated base and a tip, as a straight line oldest first
// for linear replay, or newest first with their generation numbers for incremental indexing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/mergebases.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::history {

// "commit graph unavailable": returned unchanged or wrapped when the repository has no usable commit graph; callers
// test for it and skip their work.
const Error& ErrCommitGraphUnavailable();

// The commits after `base` up to `tip`, oldest first: from the root when there is no base; equal ids give none.
// Failures: "linear replay cannot flatten a merge commit"; "commit history is disconnected from integrated base";
// read and walk failures.
Result<std::vector<objects::ObjectId>> CommitsAfter(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                    const std::optional<objects::ObjectId>& base,
                                                    const objects::ObjectId& tip);

// Receives a commit's id, its generation number and the commit; a failure stops the visit.
using CommitsSinceVisitor =
    std::function<Status(const objects::ObjectId& id, int64_t generation, const commit::SharedCommit& c)>;

// Visits every commit reachable from `tip` and not from `base`, newest first, with its generation, using the
// commit graph in the repository's database and the repository's commit reader (`read`); every commit when there is
// no base.
// Failures: "invalid commits-since query"; ErrCommitGraphUnavailable() (or "%w: too many commits above it" wrapping
// it); read, visitor, journal and cancellation failures.
Status VisitCommitsSince(const Context& ctx, const repository::Repository& repo, const CommitReader& read,
                         const std::optional<objects::ObjectId>& base, const objects::ObjectId& tip,
                         const CommitsSinceVisitor& visit);

// Painting with two colours: the nodes reachable from `tip` and not from `base`, in decreasing generation and then
// increasing identity.
Result<std::vector<paintNode>> commitsSince(const Context& ctx, const std::string& base, const std::string& tip,
                                            generationWalk& walk);

}  // namespace quillomar::history
