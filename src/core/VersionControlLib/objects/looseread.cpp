// The second half of a loose read whose file the caller opened and began to read.
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::objects {

Result<ObjectContent> finishOpenedLooseRead(const ObjectId& id, platform::File& file, std::string head,
                                            int64_t size) {
  const int64_t left = MaximumPortableObjectEnvelopeBytes - static_cast<int64_t>(head.size());
  if (left < 0) return Failf("file exceeds allowed size");
  if (left > 0) {
    const int64_t expected = size >= 0 ? std::max<int64_t>(size - static_cast<int64_t>(head.size()), 0) : -1;
    auto rest = storagefile::readOpenedFileBounded(file, left, expected);
    if (!rest) return Fail(rest.error());
    head += *rest;
  } else {
    // Exactly at the bound: any further byte makes the file too large.
    char extra = 0;
    auto n = file.Read(&extra, 1);
    if (!n) return Fail(n.error());
    if (*n != 0) return Failf("file exceeds allowed size");
  }
  auto decoded = DecodeObjectEnvelope(head);
  if (!decoded) return Fail(decoded.error());
  if (decoded->id != id.Hex()) return Failf("object hash mismatch: %s", id.Hex());
  return ObjectContent{std::move(decoded->type), std::move(decoded->payload)};
}

}  // namespace quillomar::objects
