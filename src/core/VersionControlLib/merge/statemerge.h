// Merging the Doveza state of a three-way merge, and running state work against a throw-away object store.
//
// The three state roots are merged key by key; a top-level key whose three sides are all collection descriptors is
// merged inside the collection, and every record both sides changed differently goes to the caller's resolver as a
// StateConflict. Collections under "derived/" are rebuilt from other state, so the local side wins there unasked.
//
// withStatePreview gives a state index whose writes land in a fresh "state-preview-*" directory of the local root
// and whose reads fall back to the Doveza's own store; the directory and everything in it are gone when it returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/stateindex/collections.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::merge {

inline constexpr std::string_view statePreviewPrefix = "state-preview-";
inline constexpr std::string_view derivedCollectionPrefix = "derived/";

// One state record that both sides changed differently. It is also the error of an undecided conflict: read it back
// with As<StateConflict>; the error wraps the index conflict (top level) or the collection conflict underneath.
struct StateConflict : ErrorDetail {
  // NUL, "state/", then the lower-case hex SHA-256 of collection + NUL + key: 71 bytes that no Doveza path can equal,
  // so file and state decisions can share one map.
  std::string ID;
  std::string Collection;  // empty for a record at the top level of the state index
  std::string Key;
  bool LocalDeleted = false;
  bool OriginDeleted = false;
  // The record ids of the three sides ("" where a side has none); Left is local, Right is origin.
  stateindex::IndexConflict conflict;

  // "resolution required for state record <collection> / <key>"
  std::string Error() const;
  // The error value, with this conflict attached and the underlying conflict wrapped.
  quillomar::Error AsError() const;
};

// {"id", "collection" (left out when empty), "key", "localDeleted", "originDeleted"}; the record ids stay out.
void ToJSON(json::Writer& w, const StateConflict& c);

// The conflict identity of a record.
std::string stateConflictID(std::string_view collection, std::string_view key);
StateConflict newStateConflict(std::string_view collection, std::string_view key, std::string_view base,
                               std::string_view local, std::string_view origin);

// Chooses the record to keep for a conflict ("" removes it), or fails; an absent resolver leaves every conflict
// undecided, which fails the merge with the conflict's own error.
using StateConflictResolver = std::function<Result<std::string>(const StateConflict& conflict)>;

// The merged state root of base, local and origin (no root: the empty state). Failures: the index's merge and read
// errors, the collection merge's errors ("resolved record identity differs from collection key"), and the
// resolver's error as it came.
Result<stateindex::IndexRoot> mergeSnapshotState(const stateindex::PersistentIndex& index,
                                                 const stateindex::IndexRoot& base, const stateindex::IndexRoot& local,
                                                 const stateindex::IndexRoot& origin,
                                                 const StateConflictResolver& resolver);

// Runs fn with a state index over a fresh preview store in the workspace's local root, layered over the workspace's
// own store, which is never written. The preview directory is removed on every way out (an exception from fn
// included). The result joins fn's error with the removal's error; a failure to create the directory is returned
// without calling fn.
using StatePreviewFunc = std::function<Status(const stateindex::PersistentIndex& index)>;
Status withStatePreview(const Context& ctx, const references::SyncWorkspace& ws, const StatePreviewFunc& fn);

}  // namespace quillomar::merge
