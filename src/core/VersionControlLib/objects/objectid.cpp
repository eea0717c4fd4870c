#include "core/VersionControlLib/objects/objectid.h"

#include <ostream>

#include "core/base/hex.h"

namespace quillomar::objects {

std::optional<ObjectId> ParseObjectId(std::string_view text) {
  Sha256Digest bytes{};
  if (!HexDecode(text, bytes)) return std::nullopt;
  return ObjectId(bytes);
}

ObjectId ObjectIdOfCheckedText(std::string_view text) { return ParseObjectId(text).value_or(ObjectId{}); }

Result<ObjectId> ParseObjectIdToRead(std::string_view text) {
  std::optional<ObjectId> id = ParseObjectId(text);
  if (!id) return Failf("invalid object hash");
  if (text != id->Hex()) return Failf("object hash mismatch: %s", text);
  return *id;
}

std::vector<std::string> ObjectIdsHex(std::span<const ObjectId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const ObjectId& id : ids) out.push_back(id.Hex());
  return out;
}

void PrintTo(const ObjectId& id, std::ostream* os) { *os << id.Hex(); }

}  // namespace quillomar::objects
