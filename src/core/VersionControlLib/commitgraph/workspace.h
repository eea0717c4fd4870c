// What the commit-graph and history code asks of a Doveza's sync workspace (the shared side of one Doveza, opened per
// operation, built with checkout and merge). The workspace implements this interface; the history code and its tests
// take it, so that they need nothing else of the workspace. Operations of the history Parts that the workspace offers
// (opening its commit graph, its traversal journals, history walks, merge bases) are free functions over it.
#pragma once

#include "core/VersionControlLib/objects/namedreference.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::commitgraph {

// One reference of an object with the name it has there: a directory tree gives its entry names ("/" appended for a
// directory entry); other objects give empty names.
using objects::NamedReference;

// The object graph as the sync walks read it: decoded commits and the references of any object. The sync closure
// boundary reads through it; the workspace implements it over its object store.
class ObjectGraphReader {
 public:
  virtual ~ObjectGraphReader() = default;

  // The commit read from the workspace's object store with ReadCommit and no further check; the read or decode
  // failure is returned unchanged.
  // Every read takes the caller's Context: an ended one fails the read.
  virtual Result<commit::SharedCommit> Commit(const Context& ctx, const objects::ObjectId& id) const = 0;
  // Each object read from the store in list order and its named references listed; the first read or listing
  // failure is returned and ends the call.
  virtual Result<std::map<objects::ObjectId, std::vector<NamedReference>>> NamedReferences(
      const Context& ctx, std::span<const objects::ObjectId> ids) const = 0;
  // The ids the object references; a read or listing failure is returned unchanged.
  virtual Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                                  const objects::ObjectId& id) const = 0;
};

// The sync workspace as the history code takes it: its paths and its object graph.
class SyncWorkspace : public ObjectGraphReader {
 public:
  // Every path of the Doveza.
  virtual const layout::StorageLayout& Layout() const = 0;
};

// The workspace's persistent traversal journal of `ns` and `roots`, under its local root.
inline Result<traversal::ObjectTraversal> OpenObjectTraversal(const Context& ctx, const SyncWorkspace& ws,
                                                              std::string_view ns,
                                                              std::span<const std::string> roots) {
  return traversal::OpenObjectTraversal(ctx, ws.Layout(), ns, roots);
}

// The workspace's read-only commit graph reader, or none (see openCommitGraph of a layout).
inline openedCommitGraph openCommitGraph(const Context& ctx, const SyncWorkspace& ws) {
  return openCommitGraph(ctx, ws.Layout());
}

}  // namespace quillomar::commitgraph
