// JSON Pointer (RFC 6901) tokens: inside a token "~" is written "~0" and "/" is written "~1".
#pragma once

#include <string>
#include <string_view>

namespace quillomar::json {

// Appends the escaped token (without a leading "/").
void AppendPointerToken(std::string& out, std::string_view token);
// The escaped token.
std::string EscapePointerToken(std::string_view token);

}  // namespace quillomar::json
