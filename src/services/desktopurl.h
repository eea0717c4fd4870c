// Desktop URLs: addresses of this build's own scheme, which the browser hands to the program (sign-in callbacks,
// configure links).
#pragma once

#include <string_view>

namespace quillomar::services {

// True when the text, trimmed and lower-cased, begins with this build's URL scheme followed by "://".
bool IsDesktopURL(std::string_view text);

}  // namespace quillomar::services
