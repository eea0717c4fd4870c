// The sync workspace: the handle on the shared side of one Doveza (its ".quillomar" directory with the objects and
// the refs, and the local root that belongs to it). The collection, the history walks, the closure boundary and
// cloud sync take it through the commitgraph workspace interfaces; its test hooks (commitgraph::ObjectStoreWorkspace)
// are absent in normal runs, and a workspace made from a Repository takes over the repository's durability barrier.
//
// A workspace is built per operation by its caller and never shared between tasks; it holds no open file or
// database handle and has no close operation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/references/reflisting.h"
#include "core/VersionControlLib/repository/repository.h"

namespace quillomar::references {

class SyncWorkspace final : public commitgraph::ObjectStoreWorkspace {
 public:
  // The store over the layout's objects root.
  explicit SyncWorkspace(layout::StorageLayout layout, std::string localHome = "");
  SyncWorkspace(layout::StorageLayout layout, objects::ObjectStore store, std::string localHome = "")
      : layout_(std::move(layout)), store_(std::move(store)), localHome_(std::move(localHome)) {}

  const layout::StorageLayout& Layout() const override { return layout_; }
  const objects::ObjectStore& Store() const override { return store_; }
  const std::string& LocalHome() const { return localHome_; }
  // The Doveza identity from the manifest.
  const std::string& FolderID() const { return layout_.Manifest.FolderID; }

  // Lends a Repository of this Doveza that the lender keeps owning (the workspace never closes it).
  void LendRepository(const ::quillomar::repository::Repository& repo) { repo_ = repo; }
  // The Doveza's local repository, for code that needs the repository database: the lent one (which must be in
  // controlled mode) with a release that does nothing, or one opened read-write in controlled mode (initialising
  // what is missing) with a release that closes it. The caller calls the release when done.
  struct LentRepository {
    ::quillomar::repository::Repository repo;
    std::function<Status()> release;
  };
  Result<LentRepository> repository(const Context& ctx) const;

  // ---- Refs (reflisting.h, under the layout's refs root) ----
  Result<std::vector<SyncRef>> ListRefs() const { return references::ListRefs(layout_.RefsRoot); }
  Result<std::vector<SyncRef>> ListRefsCached() const { return references::ListRefsCached(layout_.RefsRoot); }
  Result<RefHashResult> RefHash(std::string_view domain, std::string_view name) const {
    return references::RefHash(layout_.RefsRoot, domain, name);
  }

  // ---- Objects ----
  // The envelope exactly as stored (compressed or not), after the store verified it against the identity.
  Result<std::string> ReadObjectEnvelope(const Context& ctx, const objects::ObjectId& id) const;
  // putObjectEnvelope (downloaded.h) on this workspace's store; whether the store wrote it.
  Result<bool> PutObjectEnvelope(const Context& ctx, std::string_view id, std::string_view envelope) const;
  // A new durability batch (its barrier the workspace's durability barrier, else the ordinary directory flush), and a
  // copy of the store that writes through it.
  objects::ObjectEnvelopeBatch BeginObjectEnvelopeBatch() const;
  // Whether the object can be read correctly now (its content checked against the identity); every failure counts
  // as absent.
  bool HasObject(const Context& ctx, const objects::ObjectId& id) const;
  // Whether the object is present and durable, without reading its content; a loose file written but not yet
  // flushed is flushed on the way. Failures: "invalid object id", "object %s: %w" (an absent object wraps the
  // not-found error, so it tests as not found).
  Status ObjectStored(const Context& ctx, std::string_view id) const;

  // ---- The object graph ----
  Result<commit::SharedCommit> Commit(const Context& ctx, const objects::ObjectId& id) const override;
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context& ctx, std::span<const objects::ObjectId> ids) const override;
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override;
  // references::ObjectReferences of the content: what ObjectReferences lists after its read.
  ContentReferenceLister ContentReferences() const override;

 private:
  layout::StorageLayout layout_;
  objects::ObjectStore store_;
  std::string localHome_;
  std::optional<::quillomar::repository::Repository> repo_;
};

// A workspace over a Repository's layout and object store (shared with it), with its local home and its durability
// barrier; the repository is not lent.
SyncWorkspace MutationWorkspace(const repository::Repository& repo);

// Opens the shared side of an existing Doveza: the local home is the given text unless it is blank (then the
// default local home); the layout is resolved (which settles interrupted ref transactions) and the store made over
// it. Failures of either step are returned as they are.
Result<SyncWorkspace> OpenMutationWorkspace(std::string_view folderPath, std::string_view localHome);
// The same, for controlled Folders only: "cloud sync only supports controlled folders".
Result<SyncWorkspace> OpenSyncWorkspace(std::string_view folderPath, std::string_view localHome);

}  // namespace quillomar::references
