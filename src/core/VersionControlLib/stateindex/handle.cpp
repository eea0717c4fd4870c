// The handle's object access: constructors, verified reads through the cache, batch prefetch and writes.
#include <unordered_set>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/cache.h"
#include "core/VersionControlLib/stateindex/index.h"

namespace quillomar::stateindex {

namespace handle_detail {

const Error& ErrIdentityDiffers() {
  static const Error err("index object identity differs from requested hash");
  return err;
}

// Whether type and payload give the requested id.
bool verifies(const objects::ObjectId& id, std::string_view kind, std::string_view payload) {
  return objects::IsObjectType(kind) && objects::objectIdOf(kind, payload) == id;
}

const Error& ErrReaderUnavailable() {
  static const Error err("index object reader is unavailable");
  return err;
}

}  // namespace handle_detail

std::string IndexConflict::Error() const { return "conflicting indexed state change: " + Key; }

quillomar::Error IndexConflictError(const IndexConflict& conflict) {
  return quillomar::Error(conflict.Error()).WithDetail(std::make_shared<const IndexConflict>(conflict));
}

PersistentIndex NewPersistentIndex(const Context& ctx, const objects::ObjectStore& store) {
  PersistentIndex index;
  index.read = [store, ctx](const objects::ObjectId& id) -> Result<IndexObject> {
    auto got = store.Get(ctx, id);
    if (!got) return Fail(std::move(got).error());
    return IndexObject{std::move(got->type), std::move(got->payload)};
  };
  index.put = [store, ctx](std::string_view kind, std::string_view payload) { return store.Put(ctx, kind, payload); };
  index.store = resolveCacheScope(store.root);
  index.local = true;
  return index;
}

std::string IndexRootHex(const IndexRoot& root) { return root ? root->Hex() : std::string(); }

std::string CacheScope(const PersistentIndex* index) { return index == nullptr ? std::string() : index->store; }

PersistentIndex PersistentIndex::WithStaging(const Context& ctx, const objects::ObjectStore& staging) const {
  PersistentIndex out;
  out.read = [staging, ctx, receiver = *this](const objects::ObjectId& id) -> Result<IndexObject> {
    auto got = staging.Get(ctx, id);
    if (got) return IndexObject{std::move(got->type), std::move(got->payload)};
    if (!IsNotFound(got.error())) return Fail(std::move(got).error());
    auto fallback = receiver.readObject(id);
    if (!fallback) return Fail(std::move(fallback).error());
    return IndexObject{std::move(fallback->kind), *fallback->payload};
  };
  out.put = [staging, ctx](std::string_view kind, std::string_view payload) {
    return staging.Put(ctx, kind, payload);
  };
  out.local = false;
  return out;
}

Result<objects::ObjectId> PersistentIndex::idToRead(std::string_view text) const {
  auto id = objects::ParseObjectIdToRead(text);
  if (id) return id;
  // Only a spelling the read rules refuse pays for the cache lookup.
  if (const std::optional<objects::ObjectId> parsed = objects::ParseObjectId(text)) {
    if (VerifiedObjectCache().contains(store, *parsed)) return *parsed;
  }
  // A handle that cannot read says so before it judges the text, as a read would.
  if (!read) return Fail(handle_detail::ErrReaderUnavailable());
  return id;
}

Result<PersistentIndex::nodeID> PersistentIndex::rootToRead(std::string_view root) const {
  if (root.empty()) return nodeID();
  auto id = idToRead(root);
  if (!id) return Fail(std::move(id).error());
  return nodeID(*id);
}

Result<PersistentIndex::objectRead> PersistentIndex::readObject(const objects::ObjectId& id) const {
  if (!read) return Fail(handle_detail::ErrReaderUnavailable());
  if (auto hit = VerifiedObjectCache().get(store, id)) return objectRead{std::move(hit->kind), std::move(hit->payload)};
  return fetchObject(id);
}

Result<PersistentIndex::objectRead> PersistentIndex::fetchObject(const objects::ObjectId& id) const {
  if (!read) return Fail(handle_detail::ErrReaderUnavailable());
  auto got = read(id);
  if (!got) return Fail(std::move(got).error());
  if (!local && !handle_detail::verifies(id, got->Kind, got->Payload)) {
    return Fail(handle_detail::ErrIdentityDiffers());
  }
  auto payload = std::make_shared<const std::string>(std::move(got->Payload));
  VerifiedObjectCache().add(store, id, got->Kind, payload);
  return objectRead{std::move(got->Kind), std::move(payload)};
}

Status PersistentIndex::prefetch(const std::vector<objects::ObjectId>& ids) const {
  if (!readMany || store.empty()) return Ok();
  verifiedObjectCache& cache = VerifiedObjectCache();
  std::vector<objects::ObjectId> missing;
  std::unordered_set<objects::ObjectId, objects::ObjectIdHash> seen;
  for (const objects::ObjectId& id : ids) {
    if (!seen.insert(id).second) continue;
    if (cache.contains(store, id)) continue;
    missing.push_back(id);
  }
  if (missing.size() < 2) return Ok();
  auto got = readMany(missing);
  if (!got) return Fail(std::move(got).error());
  for (const objects::ObjectId& id : missing) {
    auto it = got->find(id);
    if (it == got->end()) continue;
    if (!handle_detail::verifies(id, it->second.Kind, it->second.Payload)) {
      return Fail(handle_detail::ErrIdentityDiffers());
    }
    cache.add(store, id, it->second.Kind, std::make_shared<const std::string>(std::move(it->second.Payload)));
  }
  return Ok();
}

Result<objects::ObjectId> PersistentIndex::putObject(std::string_view kind, std::string_view payload) const {
  if (!put) return Fail(Error("index is read-only"));
  return put(kind, payload);
}

void PersistentIndex::countRead(const objects::ObjectId& id, std::string_view expectedPrefix, bool record) const {
  countIndexRead(store, id, expectedPrefix, record);
}

}  // namespace quillomar::stateindex
