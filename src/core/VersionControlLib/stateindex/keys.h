// Keys of the persistent state index and their routes through the trie.
//
// A key is 1 to 1024 bytes of valid UTF-8 without leading or trailing white space and without NUL, CR or LF. Its
// route (64 lower-case hexadecimal digits) decides where it lives in the trie: an ordered key ("ordered:" followed by
// 96 lower-case hexadecimal digits) carries its route in its first 64 digits, every other key routes by the SHA-256
// of its bytes. Entries are ordered everywhere by route followed by key, byte by byte.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::stateindex {

inline constexpr size_t maximumIndexKeyBytes = 1024;
inline constexpr size_t indexRouteDigits = 64;
inline constexpr std::string_view orderedKeyPrefix = "ordered:";
// "ordered:" + 32 digits of group + 64 digits of the identity's digest.
inline constexpr size_t orderedKeyBytes = 104;
inline constexpr size_t orderedGroupDigits = 32;
// The digits of a route in slot order: the child in slot s extends its parent's prefix by hexDigits[s].
inline constexpr std::string_view hexDigits = "0123456789abcdef";

// Whether a text may be an index key (also the rule for record kinds and identities).
bool validIndexKey(std::string_view key);
// 32 characters, all lower-case hexadecimal digits.
bool validOrderedIndexGroup(std::string_view group);
// The key's route: its own first 64 digits for the ordered shape, the hexadecimal SHA-256 of its bytes otherwise.
std::string indexKeyRoute(std::string_view key);
// "ordered:" + group + SHA-256 hex of identity. A bad group or identity fails with
// "ordered index requires 32 lowercase hex digits and an identity".
Result<std::string> OrderedIndexKey(std::string_view group, std::string_view identity);

// The slot of a lower-case hexadecimal digit, or -1.
int hexSlot(char digit);
// Whether every character is a lower-case hexadecimal digit.
bool lowerHex(std::string_view text);

}  // namespace quillomar::stateindex
