// Helpers shared by the files of the JSON module; not part of its interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar::json::internal {

// A reading failure: `message` followed by " at line L, column C", wrapping `sentinel`, with an ErrorInfo attached.
Error ReadError(const Error& sentinel, std::string_view message, std::string_view input, size_t offset,
                std::string_view key = {});

// The byte at offset in single quotes for messages: 'x', '\n', '\x80', or the whole character when it is valid
// UTF-8 ('é').
std::string QuoteChar(std::string_view input, size_t offset);

// Eight bytes at once: a mask with the high bit set in each byte that is below 0x20, a quotation mark, a backslash or
// at least 0x80, plus "<", ">" and "&" when html is set. Only the lowest flagged byte is exact (borrows may flag
// bytes above it), which is all the scanners use.
inline uint64_t Attention(uint64_t w, bool html) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const auto eq = [w](unsigned char c) {
    const uint64_t x = w ^ (k01 * c);
    return (x - k01) & ~x;
  };
  uint64_t m = ((w - k01 * 0x20) & ~w) | eq('"') | eq('\\') | w;
  if (html) m |= eq('<') | eq('>') | eq('&');
  return m & k80;
}

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Eight bytes at a time: field matching asks this of every key and declared name it compares.
inline bool AsciiOnly(std::string_view s) {
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    if (Load8(p) & k80) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// The field a member key binds to among `count` declared names (`nameAt(i)` is the i-th): the exact name, else the
// first that equals it ignoring letter case, ASCII first (the keys of the system's formats), Unicode simple folding
// otherwise. -1 when none does. MatchField and ObjectReader both match through this one rule.
template <class NameAt>
int MatchFieldAt(std::string_view key, size_t count, const NameAt& nameAt) {
  for (size_t i = 0; i < count; ++i) {
    if (nameAt(i) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (EqualFoldASCII(nameAt(i), key)) return static_cast<int>(i);
  }
  // An ASCII key can still fold onto a name that is not ASCII ("K" and the Kelvin sign); two ASCII texts that differ
  // other than in ASCII letter case never fold together.
  const bool asciiKey = AsciiOnly(key);
  for (size_t i = 0; i < count; ++i) {
    if (asciiKey && AsciiOnly(nameAt(i))) continue;
    if (unicode::EqualFold(nameAt(i), key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quillomar::json::internal
