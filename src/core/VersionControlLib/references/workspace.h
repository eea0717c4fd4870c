// A sync workspace over a Doveza's object store: commits and references read straight from the store. The
// collection, the history walks and the sync walks take the workspace interface; this is the form they get when no
// richer workspace is open.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/store.h"

namespace quillomar::references {

class StoreSyncWorkspace final : public commitgraph::SyncWorkspace {
 public:
  // The store over the layout's objects root.
  explicit StoreSyncWorkspace(layout::StorageLayout layout);
  StoreSyncWorkspace(layout::StorageLayout layout, objects::ObjectStore store)
      : layout_(std::move(layout)), store_(std::move(store)) {}

  const layout::StorageLayout& Layout() const override { return layout_; }
  const objects::ObjectStore& Store() const { return store_; }

  Result<commit::SharedCommit> Commit(const Context& ctx, const objects::ObjectId& id) const override;
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context& ctx, std::span<const objects::ObjectId> ids) const override;
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override;

 private:
  layout::StorageLayout layout_;
  objects::ObjectStore store_;
};

}  // namespace quillomar::references
