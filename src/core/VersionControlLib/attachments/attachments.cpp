#include "core/VersionControlLib/attachments/attachments.h"

#include <limits>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/utf8.h"

namespace quillomar::attachments {

namespace attachments_detail {

// A stored envelope carries its header (and possibly the compression magic) on top of the payload; a stored size
// further above the maximum than this cannot hold an allowed payload.
constexpr int64_t kStoredOverheadBytes = 128;

// The size rule of an attachment: 1 byte up to the maximum; a maximum of zero or less allows nothing.
bool SizeAllowed(size_t size, int64_t maximum) {
  return size > 0 && maximum > 0 && static_cast<uint64_t>(size) <= static_cast<uint64_t>(maximum);
}

bool StoredSizeFits(int64_t stored, int64_t maximum) {
  if (maximum > std::numeric_limits<int64_t>::max() - kStoredOverheadBytes) return true;
  return stored <= maximum + kStoredOverheadBytes;
}

}  // namespace attachments_detail

const Error& ErrAttachmentStoreUnavailable() {
  static const Error e = NewSentinel("definition attachment store is unavailable");
  return e;
}
const Error& ErrAttachmentTooLarge() {
  static const Error e = NewSentinel("definition attachment exceeds the allowed size");
  return e;
}
const Error& ErrAttachmentIdentityInvalid() {
  static const Error e = NewSentinel("definition attachment identity is invalid");
  return e;
}
const Error& ErrAttachmentInvalidType() {
  static const Error e = NewSentinel("definition attachment has an invalid object type");
  return e;
}

Result<std::string> AttachmentHash(std::string_view payload, int64_t maximum) {
  if (!attachments_detail::SizeAllowed(payload.size(), maximum)) return Fail(ErrAttachmentTooLarge());
  return objects::objectDigest(objects::ObjectTypeBlob, payload);
}

Result<std::string> PutAttachment(const Context& ctx, const objects::ObjectStore* store, std::string_view payload,
                                  int64_t maximum) {
  if (store == nullptr) return Fail(ErrAttachmentStoreUnavailable());
  // The put computes the same id as AttachmentHash; only its size rule is applied first.
  if (!attachments_detail::SizeAllowed(payload.size(), maximum)) return Fail(ErrAttachmentTooLarge());
  auto id = store->Put(ctx, objects::ObjectTypeBlob, payload);
  if (!id) return Fail(id.error());
  return id->Hex();
}

Result<std::string> GetAttachment(const Context& ctx, const objects::ObjectStore* store, std::string_view idText,
                                  int64_t maximum) {
  if (store == nullptr) return Fail(ErrAttachmentStoreUnavailable());
  const std::string_view text = TrimSpace(idText);
  if (maximum <= 0 || !objects::ValidObjectID(text)) return Fail(ErrAttachmentIdentityInvalid());
  auto id = objects::ParseObjectIdToRead(text);
  if (!id) return Fail(id.error());

  auto size = store->storedSize(ctx, *id);
  if (!size) return Fail(size.error());
  if (!size->found) return Failf("definition attachment %s: %w", text, ErrNotExist());
  if (!attachments_detail::StoredSizeFits(size->size, maximum)) return Fail(ErrAttachmentTooLarge());

  auto object = store->Get(ctx, *id);
  if (!object) return Fail(object.error());
  if (object->type != objects::ObjectTypeBlob) return Fail(ErrAttachmentInvalidType());
  if (!attachments_detail::SizeAllowed(object->payload.size(), maximum)) return Fail(ErrAttachmentTooLarge());
  return std::move(object->payload);
}

}  // namespace quillomar::attachments
