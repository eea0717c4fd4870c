#include "core/VersionControlLib/repository/rowids.h"

namespace quillomar::repository {

Result<objects::ObjectId> rowObjectId(std::string_view text) {
  auto id = objects::ParseObjectId(text);
  if (!id) return Failf("invalid object hash");
  return *id;
}

Result<std::optional<objects::ObjectId>> rowOptionalObjectId(std::string_view text) {
  if (text.empty()) return std::optional<objects::ObjectId>();
  auto id = rowObjectId(text);
  if (!id) return Fail(id.error());
  return std::optional<objects::ObjectId>(*id);
}

std::string optionalObjectIdHex(const std::optional<objects::ObjectId>& id) { return id ? id->Hex() : std::string(); }

}  // namespace quillomar::repository
