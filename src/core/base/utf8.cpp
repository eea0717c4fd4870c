#include "core/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quillomar {

namespace utf8_detail {

// Bounds of the second byte for each leading byte; all later bytes are 0x80-0xBF.
struct Lead {
  uint8_t size;
  uint8_t lo;
  uint8_t hi;
};

Lead LeadOf(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and overlong 2-byte leads
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace utf8_detail

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const utf8_detail::Lead lead = utf8_detail::LeadOf(b0);
  if (lead.size == 0 || s.size() < lead.size) return {kReplacementChar, 1};
  if (p[1] < lead.lo || p[1] > lead.hi) return {kReplacementChar, 1};
  if (lead.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  if (!utf8_detail::IsContinuation(p[2])) return {kReplacementChar, 1};
  if (lead.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (!utf8_detail::IsContinuation(p[3])) return {kReplacementChar, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const size_t end = s.size();
  // A rune is at most four bytes: find the last byte that is not a continuation within that window.
  size_t start = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && utf8_detail::IsContinuation(static_cast<uint8_t>(s[start]))) --start;
  const DecodedRune r = DecodeRune(s.substr(start));
  if (start + r.size != end) return {kReplacementChar, 1};
  return r;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const size_t step = static_cast<uint8_t>(s[0]) < 0x80 ? 1 : DecodeRune(s).size;
    s.remove_prefix(step);
    ++count;
  }
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (r.rune == kReplacementChar && r.size == 1) {
      if (!inInvalid) out.append(replacement);
      inInvalid = true;
    } else {
      out.append(s.substr(0, r.size));
      inInvalid = false;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool ContainsControl(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (IsControl(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

bool IsWhiteSpace(char32_t r) {
  if (r <= 0xFF) return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (r.size == 1 && r.rune == kReplacementChar) break;
    if (!IsWhiteSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const DecodedRune r = DecodeLastRune(s);
    if (r.size == 1 && r.rune == kReplacementChar) break;
    if (!IsWhiteSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 0x80 || y >= 0x80) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace quillomar
