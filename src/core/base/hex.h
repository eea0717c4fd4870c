// Hexadecimal text: the one place that turns bytes into hex digits and back. Written output is lower case (digests
// and ids are stored that way); reading accepts either case, and callers that require lower case check it themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillomar {

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Bytes as lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);

// The text with the hexadecimal letters A-F lowered and every other byte kept: the spelling under which an object
// id that arrived in upper case is stored. Text that is not hexadecimal passes through, so callers that have not yet
// checked an id can still use it and let the check that follows refuse it.
std::string LowerHexLetters(std::string_view text);
void LowerHexLettersInPlace(std::string& text);

// Fills out from exactly 2 * out.size() hexadecimal digits of either case. False (out unspecified) for any other
// length or a byte that is not a digit.
bool HexDecode(std::string_view text, std::span<uint8_t> out);

}  // namespace quillomar
