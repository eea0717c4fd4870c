#include "core/VersionControlLib/objects/objectid.h"

#include "core/base/hex.h"

namespace quillomar::objects {

std::optional<ObjectId> ParseObjectId(std::string_view text) {
  Sha256Digest bytes{};
  if (!HexDecode(text, bytes)) return std::nullopt;
  return ObjectId(bytes);
}

}  // namespace quillomar::objects
