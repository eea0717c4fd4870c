// Percent-decoding of URL components ("%2F" -> "/"), shared by every reader of such text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillomar {

// Percent-decodes `s` ("+" stays "+" unless `plus_as_space`); nothing when an escape is malformed (a "%" not followed
// by two hexadecimal digits).
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace quillomar
