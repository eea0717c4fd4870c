// What the commit-graph and history code asks of a Doveza's sync workspace (the shared side of one Doveza, opened per
// operation, built with checkout and merge). The workspace implements this interface; the history code and its tests
// take it, so that they need nothing else of the workspace. Operations of the history Parts that the workspace offers
// (opening its commit graph, its traversal journals, history walks, merge bases) are free functions over it.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/namedreference.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/storagefile/flush.h"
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

// The sync workspace as object collection and repacking take it: besides its paths and object graph, the object store
// that its operations read and write through, and its test hooks. The sync workspace of a Doveza
// (references::SyncWorkspace) implements it; collection tests implement it over object graphs of their own. The hooks
// are declared here, below both the workspace and the collection, so that the workspace owns them without depending
// on the collection's library.
class ObjectStoreWorkspace : public SyncWorkspace {
 public:
  // The Doveza's object store over the layout's objects root; copies of it share its pack set.
  virtual const objects::ObjectStore& Store() const = 0;
  // How this workspace lists the references of content already read and verified, as ObjectReferences lists them
  // after its own read; empty when it lists references only by id (callers then ask ObjectReferences, which reads the
  // object again).
  using ContentReferenceLister =
      std::function<Result<std::vector<objects::ObjectId>>(std::string_view type, std::string_view payload)>;
  virtual ContentReferenceLister ContentReferences() const { return nullptr; }

  // Test hooks, absent in normal runs.
  // Called with an object's id just before garbage collection removes its loose file.
  std::function<void(const objects::ObjectId& id)> beforeObjectRemove;
  // Called with a point name at the named points of repacking; an error ends the step there.
  std::function<Status(std::string_view point)> repackFault;
  // The directory flush used as the barrier of the durability batches that the workspace's operations create
  // (absent: the ordinary directory flush).
  storagefile::DirectoryFlush durabilityBarrier;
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
