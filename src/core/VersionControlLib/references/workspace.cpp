#include "core/VersionControlLib/references/workspace.h"

#include "core/VersionControlLib/references/references.h"

namespace quillomar::references {

StoreSyncWorkspace::StoreSyncWorkspace(layout::StorageLayout layout)
    : layout_(std::move(layout)), store_(objects::NewFolderObjectStore(layout_)) {}

Result<commit::SharedCommit> StoreSyncWorkspace::Commit(std::string_view id) const {
  commit::SharedCommit c;
  if (auto st = commit::ReadCommit(store_, id, c); !st) return Fail(st.error());
  return c;
}

Result<std::map<std::string, std::vector<NamedReference>>> StoreSyncWorkspace::NamedReferences(
    std::span<const std::string> ids) const {
  std::map<std::string, std::vector<NamedReference>> out;
  for (const std::string& id : ids) {
    auto obj = store_.Get(id);
    if (!obj) return Fail(obj.error());
    auto named = ObjectNamedReferences(obj->type, obj->payload);
    if (!named) return Fail(named.error());
    out[id] = std::move(*named);
  }
  return out;
}

Result<std::vector<std::string>> StoreSyncWorkspace::ObjectReferences(std::string_view id) const {
  auto obj = store_.Get(id);
  if (!obj) return Fail(obj.error());
  return references::ObjectReferences(obj->type, obj->payload);
}

}  // namespace quillomar::references
