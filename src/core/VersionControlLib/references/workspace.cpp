#include "core/VersionControlLib/references/workspace.h"

#include "core/VersionControlLib/references/downloaded.h"
#include "core/VersionControlLib/references/references.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/utf8.h"

namespace quillomar::references {

SyncWorkspace::SyncWorkspace(layout::StorageLayout layout, std::string localHome)
    : layout_(std::move(layout)), store_(objects::NewFolderObjectStore(layout_)), localHome_(std::move(localHome)) {}

Result<commit::SharedCommit> SyncWorkspace::Commit(const Context& ctx, const objects::ObjectId& id) const {
  commit::SharedCommit c;
  if (auto st = commit::ReadCommit(ctx, store_, id, c); !st) return Fail(st.error());
  return c;
}

Result<std::map<objects::ObjectId, std::vector<NamedReference>>> SyncWorkspace::NamedReferences(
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

Result<std::vector<objects::ObjectId>> SyncWorkspace::ObjectReferences(const Context& ctx,
                                                                           const objects::ObjectId& id) const {
  auto obj = store_.Get(ctx, id);
  if (!obj) return Fail(obj.error());
  return references::ObjectReferences(obj->type, obj->payload);
}

SyncWorkspace::ContentReferenceLister SyncWorkspace::ContentReferences() const {
  return [](std::string_view type, std::string_view payload) { return references::ObjectReferences(type, payload); };
}

Result<std::string> SyncWorkspace::ReadObjectEnvelope(const Context& ctx, const objects::ObjectId& id) const {
  auto read = store_.read(ctx, id);
  if (!read) return Fail(read.error());
  return std::move(read->stored);
}

Result<bool> SyncWorkspace::PutObjectEnvelope(const Context& ctx, std::string_view id,
                                              std::string_view envelope) const {
  return putObjectEnvelope(ctx, store_, id, envelope);
}

ObjectEnvelopeBatch SyncWorkspace::BeginObjectEnvelopeBatch() const {
  auto batch = objects::newDurabilityBatch(durabilityBarrier ? durabilityBarrier : storagefile::syncDirectory);
  return ObjectEnvelopeBatch{{store_.inDurabilityBatch(batch), batch}};
}

bool SyncWorkspace::HasObject(const Context& ctx, const objects::ObjectId& id) const {
  return static_cast<bool>(store_.read(ctx, id));
}

Status SyncWorkspace::ObjectStored(const Context& ctx, std::string_view id) const {
  auto parsed = objects::ParseObjectId(id);
  if (!parsed) return Fail(Error("invalid object id"));
  auto size = store_.storedSize(ctx, *parsed);
  if (!size) return Failf("object %s: %w", id, size.error());
  if (!size->found) return Failf("object %s: %w", id, ErrNotExist());
  // A packed object has no loose file to flush: "not exist" from the flush means stored.
  if (auto synced = store_.syncIfUnflushed(*parsed); !synced && !IsNotFound(synced.error())) {
    return Failf("object %s: %w", id, synced.error());
  }
  return Ok();
}

Result<SyncWorkspace::LentRepository> SyncWorkspace::repository(const Context& ctx) const {
  if (repo_) {
    QUILLOMAR_TRY(repository::requireControlledMode(*repo_));
    return LentRepository{*repo_, [] { return Ok(); }};
  }
  auto opened = repository::OpenRepositoryWithMode(ctx, layout_.FolderRoot, localHome_, layout::ControlledMode);
  if (!opened) return Fail(opened.error());
  auto shared = std::make_shared<repository::Repository>(std::move(*opened));
  return LentRepository{*shared, [shared] { return shared->Close(); }};
}

SyncWorkspace MutationWorkspace(const repository::Repository& repo) {
  SyncWorkspace ws(repo.layout, repo.objects, repo.localHome());
  ws.durabilityBarrier = repo.durabilityBarrier;
  return ws;
}

Result<SyncWorkspace> OpenMutationWorkspace(std::string_view folderPath, std::string_view localHome) {
  std::string home(localHome);
  if (TrimSpace(localHome).empty()) {
    auto fallback = layout::DefaultLocalHome();
    if (!fallback) return Fail(fallback.error());
    home = *fallback;
  }
  auto resolved = layout::ResolveStorageLayout(folderPath, home);
  if (!resolved) return Fail(resolved.error());
  return SyncWorkspace(std::move(*resolved), std::move(home));
}

Result<SyncWorkspace> OpenSyncWorkspace(std::string_view folderPath, std::string_view localHome) {
  auto ws = OpenMutationWorkspace(folderPath, localHome);
  if (!ws) return Fail(ws.error());
  if (ws->Layout().Manifest.Mode != layout::ControlledMode) {
    return Fail(Error("cloud sync only supports controlled folders"));
  }
  return ws;
}

}  // namespace quillomar::references
