#include "core/VersionControlLib/references/workspace.h"

#include "core/VersionControlLib/references/references.h"

namespace quillomar::references {

StoreSyncWorkspace::StoreSyncWorkspace(layout::StorageLayout layout)
    : layout_(std::move(layout)), store_(objects::NewFolderObjectStore(layout_)) {}

Result<commit::SharedCommit> StoreSyncWorkspace::Commit(const Context& ctx, const objects::ObjectId& id) const {
  commit::SharedCommit c;
  if (auto st = commit::ReadCommit(ctx, store_, id, c); !st) return Fail(st.error());
  return c;
}

Result<std::map<objects::ObjectId, std::vector<NamedReference>>> StoreSyncWorkspace::NamedReferences(
    const Context& ctx, std::span<const objects::ObjectId> ids) const {
  std::map<objects::ObjectId, std::vector<NamedReference>> out;
  for (const objects::ObjectId& id : ids) {
    auto obj = store_.Get(ctx, id);
    if (!obj) return Fail(obj.error());
    auto named = ObjectNamedReferences(obj->type, obj->payload);
    if (!named) return Fail(named.error());
    out[id] = std::move(*named);
  }
  return out;
}

Result<std::vector<objects::ObjectId>> StoreSyncWorkspace::ObjectReferences(const Context& ctx,
                                                                           const objects::ObjectId& id) const {
  auto obj = store_.Get(ctx, id);
  if (!obj) return Fail(obj.error());
  return references::ObjectReferences(obj->type, obj->payload);
}

}  // namespace quillomar::references
