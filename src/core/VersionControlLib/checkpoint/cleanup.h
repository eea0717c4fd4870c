// Removing the objects of a checkpoint that was never published, at once instead of leaving them to garbage
// collection, but only those nothing else needs. An object stays when a live ref, a pending ref transaction or a keep
// root the caller names still reaches it, when another writer has put it again since it was created (its loose file
// is then later than the time recorded at creation), or when a pack also holds it.
//
// The live set is a resumable walk journaled under the local root in the namespace "cleanup-live" over the sorted
// roots, so a clean-up that stopped half-way resumes the walk at the next clean-up from the same roots.
//
// Lock order inside the workspace mutation lock: the object retention lock (exclusive, one attempt), the traversal
// journal's lock, then the sweep lock that each typed removal takes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::checkpoint {

inline constexpr std::string_view cleanupTraversalNamespace = "cleanup-live";
// Objects completed per journaled step of the live walk.
inline constexpr int cleanupTraversalBatch = 256;

// Takes the workspace mutation lock (at most 120 seconds, then "another Doveza change is already in progress"),
// runs cleanupUnreachableObjectRootsLocked and gives the lock back.
Status CleanupUnreachableObjectRootsExcept(const Context& ctx, Repository& repo,
                                           std::span<const objects::ObjectId> roots,
                                           std::span<const std::string> keepRoots);
Status CleanupUnreachableObjectRoots(const Context& ctx, Repository& repo, std::span<const objects::ObjectId> roots);
// For a caller holding the workspace mutation lock: each root that is stored as a loose file becomes a candidate with
// the type read and its file's time (absent or packed-only roots are passed over; other read failures end it). Only
// the roots are candidates, never what lies below them.
Status cleanupUnreachableObjectRootsLocked(const Context& ctx, Repository& repo,
                                           std::span<const objects::ObjectId> roots,
                                           std::span<const std::string> keepRoots);

// Removes what it may of a failed operation's created objects; the caller holds the workspace mutation lock. An
// empty record does nothing. A held retention lock fails with "object transfer or collection is in progress" and
// removes nothing.
Status cleanupFailedControlledCommitObjectsExcept(const Context& ctx, Repository& repo, const createdObjects& created,
                                                  std::span<const std::string> keepRoots);

// The completed live walk (open) from the local object roots and the keep roots that are stored.
Result<traversal::ObjectTraversal> markCleanupRoots(const Context& ctx, Repository& repo,
                                                    std::span<const std::string> keepRoots);
// Opens the journaled walk of `ns` over `roots` (resuming it) and steps it to its end with the references the
// collection uses. With `tolerateMissingRoots` a root absent from the store has no references; any other missing
// object fails the step, which closes the walk and keeps its journal.
Result<traversal::ObjectTraversal> completeCleanupTraversal(const Context& ctx, const commitgraph::ObjectStoreWorkspace& ws,
                                                            std::string_view ns, std::span<const std::string> roots,
                                                            bool tolerateMissingRoots);
// Whether the object was put again after `createdAt` (its loose file is later), or is held in a pack on disk.
Result<bool> reusedSince(const objects::ObjectStore& store, const objects::ObjectId& id, platform::FileTime createdAt);
// Removes the record's objects that the walk did not reach and nobody reused: first their manifest and chunk rows in
// one transaction of the index database, then the files by type (commit, changes, index, record, tree, manifest,
// blob), each a typed removal by the recorded time; removal failures are joined and every removal is attempted.
Status cleanupObjectBatch(const Context& ctx, Repository& repo, const createdObjects& created,
                          traversal::ObjectTraversal& live);

}  // namespace quillomar::checkpoint
