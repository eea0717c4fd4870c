// Streaming a manifest's content back, every object checked against its identity on the way.
#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/sha256.h"

namespace quillomar::chunking {

namespace copy_detail {

// Fetches an object and requires it to have the type and to hash to the id asked for, compared as text.
Result<objects::ObjectContent> fetchChecked(const ObjectResolver& resolver, std::string_view id,
                                            std::string_view type) {
  auto parsed = objects::ParseObjectIdToRead(id);
  if (!parsed) return Fail(parsed.error());
  auto obj = resolver(*parsed);
  if (!obj) return Fail(obj.error());
  if (obj->type != type || objects::objectDigest(obj->type, obj->payload) != id) {
    return Failf("file object identity or type differs: %s", id);
  }
  return obj;
}

}  // namespace copy_detail

Result<std::string> CopyFileObject(std::string_view manifestID, const ObjectResolver& resolver,
                                   objects::Writer* writer) {
  if (!resolver || writer == nullptr || !objects::ValidObjectID(manifestID)) {
    return Failf("file object resolver and identity are required");
  }
  auto manifest = copy_detail::fetchChecked(resolver, manifestID, objects::ObjectTypeManifest);
  if (!manifest) return Fail(manifest.error());
  auto payload = decodeManifestPayload(manifest->payload);
  if (!payload) return Fail(payload.error());
  manifest->payload.clear();
  manifest->payload.shrink_to_fit();

  Sha256 sha;
  for (const manifestChunk& c : payload->ChunkList) {
    auto chunk = copy_detail::fetchChecked(resolver, c.hash, objects::ObjectTypeBlob);
    if (!chunk) return Fail(chunk.error());
    if (static_cast<int64_t>(chunk->payload.size()) != c.sizeBytes) {
      return Failf("file chunk size differs: %s", c.hash);
    }
    QUILLOMAR_TRY(writer->Write(chunk->payload));
    sha.Update(chunk->payload);
  }
  return sha.HexSum();
}

Status Repository::WriteFileObject(const Context& ctx, std::string_view manifestID,
                                   std::string_view expectedContentHash, objects::Writer* writer) const {
  const objects::ObjectStore& store = objects;
  auto hash = CopyFileObject(
      manifestID, [&store, &ctx](const objects::ObjectId& id) { return store.Get(ctx, id); }, writer);
  if (!hash) return Fail(hash.error());
  if (*hash != expectedContentHash) return Failf("review artifact content mismatch");
  return Ok();
}

}  // namespace quillomar::chunking
