#include "core/base/hex.h"

namespace quillomar {

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kLowerHexDigits[data[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[data[i] & 0x0f];
  }
  return out;
}

std::string LowerHexLetters(std::string_view text) {
  std::string out(text);
  LowerHexLettersInPlace(out);
  return out;
}

void LowerHexLettersInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool HexDecode(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace quillomar
