// Test helper for ids written as text in test tables.
#pragma once

#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"

namespace quillomar::objects {

// The id a test spells as valid text; the all-zero id for any other text, so that a mistyped id fails the test's
// lookups rather than its build.
inline ObjectId IdOf(std::string_view text) { return ObjectIdOfCheckedText(text); }
// An id already typed passes as it is, so that one spelling serves tables of either kind.
inline const ObjectId& IdOf(const ObjectId& id) { return id; }

}  // namespace quillomar::objects
