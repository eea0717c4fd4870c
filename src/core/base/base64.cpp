#include "core/base/base64.h"

#include <array>

namespace quillomar {

namespace base64_detail {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdDecode = MakeDecodeTable(kStd);
constexpr auto kURLDecode = MakeDecodeTable(kURL);

Error Illegal(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace base64_detail

std::string Base64Encode(std::span<const uint8_t> data, Base64Options opts) {
  const char* alpha = opts.alphabet == Base64Alphabet::kStd ? base64_detail::kStd : base64_detail::kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alpha[(v >> 6) & 63]);
    if (opts.padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Options opts) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), opts);
}

Result<std::string> Base64Decode(std::string_view text, Base64Options opts) {
  const auto& table = opts.alphabet == Base64Alphabet::kStd ? base64_detail::kStdDecode : base64_detail::kURLDecode;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  int pads = 0;  // "=" seen so far
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is legal only in the last quantum, after at least two characters of it.
      if (!opts.padding || have < 2) return Fail(base64_detail::Illegal(i));
      ++pads;
      if (have + pads > 4) return Fail(base64_detail::Illegal(i));
      continue;
    }
    const int8_t v = table[c];
    if (v < 0 || pads > 0) return Fail(base64_detail::Illegal(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    if (have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (opts.padding) {
    if (have != 0 && have + pads != 4) return Fail(base64_detail::Illegal(text.size()));
    if (have == 0 && pads != 0) return Fail(base64_detail::Illegal(text.size()));
  } else if (have == 1) {
    return Fail(base64_detail::Illegal(text.size()));
  }
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  } else if (have == 1) {
    return Fail(base64_detail::Illegal(text.size()));
  }
  return out;
}

}  // namespace quillomar
