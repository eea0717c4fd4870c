// The naming rules of versioned definitions: definition domains (the directory of a definition's refs), entity ids
// (the ref name of one definition) and operation words (what a commit did). Pure functions of their text.
//
// A control character here is a code point from U+0000 to U+001F or from U+007F to U+009F; a byte that is not valid
// UTF-8 is none. They live beside the commit format, the lowest code that needs them; the definition history builds
// on them.
#pragma once

#include <string_view>

namespace quillomar::commit {

// The domain of the Doveza's own commits; never a definition domain.
inline constexpr std::string_view FilesDomain = "files";

// After removing surrounding white space: 1 to 240 bytes, not "." or "..", no "/" and no "\", no control character.
// Surrounding white space is not itself refused.
bool validEntityID(std::string_view text);
// No surrounding white space, at most 128 bytes, a valid entity id, no control character, and not "files".
bool validDefinitionDomain(std::string_view text);
// 1 to 64 bytes: a lower-case ASCII letter, then lower-case ASCII letters, ASCII digits, "_" or "-".
bool validDefinitionOperation(std::string_view text);

}  // namespace quillomar::commit
