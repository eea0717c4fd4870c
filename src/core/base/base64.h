// Base64 (RFC 4648) with the standard alphabet (A-Z a-z 0-9 + /) or the URL-safe one (- _ in place of + /), with or
// without "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar {

enum class Base64Alphabet { kStd, kURL };

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  bool padding = true;
};

std::string Base64Encode(std::span<const uint8_t> data, Base64Options opts = {});
std::string Base64Encode(std::string_view data, Base64Options opts = {});

// Decodes text of the given alphabet. With padding the text must be padded to a multiple of four characters;
// without it no "=" may appear. Carriage returns and line feeds are skipped (wrapped text decodes). Any other
// character outside the alphabet, or a misplaced "=", fails with "illegal base64 data at input byte %d" (the offset
// of the first bad character).
Result<std::string> Base64Decode(std::string_view text, Base64Options opts = {});

}  // namespace quillomar
