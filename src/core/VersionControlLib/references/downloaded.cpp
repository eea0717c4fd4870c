#include "core/VersionControlLib/references/downloaded.h"

#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/references/references.h"
#include "core/base/utf8.h"

namespace quillomar::references {

Result<objects::DecodedObject> validateDownloadedObject(std::string_view id, std::string_view envelope) {
  auto decoded = objects::DecodeObjectEnvelope(envelope);
  if (!decoded) return Failf("it does not decode: %w", decoded.error());
  if (decoded->id != TrimSpace(id)) return Fail(Error("downloaded object hash mismatch"));
  if (decoded->type == objects::ObjectTypeTree) {
    if (auto st = ValidatePortableTreeObject(decoded->payload); !st) return Failf("its tree is invalid: %w", st.error());
  } else if (decoded->type == objects::ObjectTypeChanges) {
    if (auto changes = filetree::decodeFileChanges(decoded->payload); !changes) {
      return Failf("its changes are invalid: %w", changes.error());
    }
  }
  return decoded;
}

Result<bool> putObjectEnvelope(const Context& ctx, const objects::ObjectStore& store, std::string_view id,
                               std::string_view envelope) {
  auto object = validateDownloadedObject(id, envelope);
  if (!object) return Fail(object.error());
  const bool compressed = envelope.size() > 17 && envelope.starts_with(objects::objectCompressionMagic);
  auto put = store.PutTrackedWithCompression(ctx, object->type, object->payload,
                                             compressed ? objects::CompressionAuto : objects::CompressionNone);
  if (!put) return Fail(put.error());
  if (put->first.Hex() != object->id) return Fail(Error("stored object hash mismatch"));
  return put->second;
}

Status ObjectEnvelopeBatch::Put(const Context& ctx, std::string_view id, std::string_view envelope) const {
  auto put = putObjectEnvelope(ctx, store, id, envelope);
  if (!put) return Fail(put.error());
  return Ok();
}

}  // namespace quillomar::references
