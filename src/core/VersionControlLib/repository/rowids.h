// Object ids read back from rows of the index database. The database is a text edge: every writer binds the 64
// lower-case digits of an ObjectId, and a row is parsed once, where it is read, so what the library hands on is a
// value. A row written in upper case by an older version still names the same object; text that is no id at all
// means the row was damaged and fails as every unreadable id does.
#pragma once

#include <optional>
#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/result.h"

namespace quillomar::repository {

// "invalid object hash" unless the text is 64 hexadecimal digits.
Result<objects::ObjectId> rowObjectId(std::string_view text);
// The same for a column that may be NULL or empty (read as ""): none for empty text.
Result<std::optional<objects::ObjectId>> rowOptionalObjectId(std::string_view text);
// The hex to bind for an id that may be absent: empty for none.
std::string optionalObjectIdHex(const std::optional<objects::ObjectId>& id);

}  // namespace quillomar::repository
