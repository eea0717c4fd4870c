// UTF-8 text: decoding, validation, encoding and white space, written by hand for the hot paths (JSON, quoting,
// path checks). An invalid byte decodes as U+FFFD with a width of one byte, so that scanning always makes progress.
// Surrogates (U+D800-U+DFFF), overlong forms and values above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillomar {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed: 1-4, or 0 only for empty input
};

// The first rune of s: {U+FFFD, 0} for empty input, {U+FFFD, 1} for an invalid byte.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);

bool ValidUTF8(std::string_view s);
// A scalar value: at most U+10FFFF and not a surrogate.
bool ValidRune(char32_t r);
// Runes in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Appends the UTF-8 form of r; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// s with each run of invalid bytes replaced by replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsWhiteSpace(char32_t r);
// A control character: C0 (U+0000-U+001F), DEL and C1 (U+007F-U+009F).
bool IsControl(char32_t r);
// Whether s holds a control character (as IsControl says); invalid bytes decode as U+FFFD and are not controls.
bool ContainsControl(std::string_view s);
// s without leading and trailing white space (as IsWhiteSpace says).
std::string_view TrimSpace(std::string_view s);

// Equal when both are ASCII and differ only in the letter case of A-Z; any byte at or above 0x80 makes them unequal
// (callers fall back to Unicode folding for those).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Equal when they differ only in the letter case of A-Z, every other byte compared exactly: the matching of names
// that are case-insensitive in ASCII only, such as HTTP header names.
bool EqualIgnoringASCIICase(std::string_view a, std::string_view b);

}  // namespace quillomar
