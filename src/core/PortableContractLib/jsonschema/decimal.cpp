#include "core/PortableContractLib/jsonschema/decimal.h"

#include <vector>

#include "core/json/json.h"

namespace quillomar::jsonschema {
namespace decimal_impl {

constexpr int64_t kMaxExponentDigits = 15;
constexpr int64_t kMaxBigGap = 100000;

// Remainder of a digit string by a divisor of at most 18 digits.
uint64_t SmallRemainder(std::string_view digits, uint64_t d) {
  unsigned __int128 r = 0;
  for (char c : digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % d;
  return static_cast<uint64_t>(r);
}

uint64_t PowTenMod(int64_t k, uint64_t d) {
  unsigned __int128 result = 1 % d, base = 10 % d;
  while (k > 0) {
    if (k & 1) result = result * base % d;
    base = base * base % d;
    k >>= 1;
  }
  return static_cast<uint64_t>(result);
}

// r >= d for digit vectors without leading zeros.
bool NotBelow(const std::vector<int>& r, const std::vector<int>& d) {
  if (r.size() != d.size()) return r.size() > d.size();
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != d[i]) return r[i] > d[i];
  }
  return true;
}

void Subtract(std::vector<int>& r, const std::vector<int>& d) {
  int borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const size_t ri = r.size() - 1 - i;
    int v = r[ri] - borrow - (i < d.size() ? d[d.size() - 1 - i] : 0);
    borrow = v < 0 ? 1 : 0;
    r[ri] = v + borrow * 10;
  }
  size_t lead = 0;
  while (lead < r.size() && r[lead] == 0) ++lead;
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(lead));
}

// Long division by a divisor of any length: digits followed by `zeros` zero digits, remainder tested against zero.
bool BigDivides(std::string_view digits, int64_t zeros, std::string_view divisor) {
  std::vector<int> d;
  for (char c : divisor) d.push_back(c - '0');
  std::vector<int> r;
  auto push = [&](int digit) {
    if (!r.empty() || digit != 0) r.push_back(digit);
    while (NotBelow(r, d)) Subtract(r, d);
  };
  for (char c : digits) push(c - '0');
  for (int64_t i = 0; i < zeros; ++i) push(0);
  return r.empty();
}

}  // namespace decimal_impl

std::optional<Decimal> ParseDecimal(std::string_view text) {
  if (!json::IsNumberText(text)) return std::nullopt;
  Decimal d;
  size_t i = 0;
  if (text[0] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  int64_t exponent = 0;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    digits += text[i];
    if (fraction) --exponent;
  }
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    while (i < text.size() && text[i] == '0') ++i;
    if (static_cast<int64_t>(text.size() - i) > decimal_impl::kMaxExponentDigits) return std::nullopt;
    int64_t e = 0;
    for (; i < text.size(); ++i) e = e * 10 + (text[i] - '0');
    exponent += negative ? -e : e;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  digits.erase(0, first);
  const size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits = std::move(digits);
  d.exponent = exponent;
  return d;
}

std::optional<Decimal> DecimalFromDouble(double v) {
  std::string text;
  if (!json::AppendDouble(text, v)) return std::nullopt;
  return ParseDecimal(text);
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  const int signA = a.IsZero() ? 0 : (a.negative ? -1 : 1);
  const int signB = b.IsZero() ? 0 : (b.negative ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  // Same sign: compare the place of the leading digit, then the digits read as fractions of that place.
  const int64_t topA = static_cast<int64_t>(a.digits.size()) + a.exponent;
  const int64_t topB = static_cast<int64_t>(b.digits.size()) + b.exponent;
  int magnitude = 0;
  if (topA != topB) {
    magnitude = topA < topB ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return signA > 0 ? magnitude : -magnitude;
}

std::optional<bool> IsMultipleOf(const Decimal& value, const Decimal& divisor) {
  using namespace decimal_impl;
  if (value.IsZero()) return true;
  if (divisor.IsZero()) return std::nullopt;
  const int64_t gap = value.exponent - divisor.exponent;
  // Digits carry no trailing zeros, so a divisor with a finer scale than the value can never divide it.
  if (gap < 0) return false;
  if (divisor.digits.size() <= 18) {
    const uint64_t d = std::stoull(divisor.digits);
    const unsigned __int128 r = SmallRemainder(value.digits, d);
    return r * PowTenMod(gap, d) % d == 0;
  }
  if (gap > kMaxBigGap) return std::nullopt;
  return BigDivides(value.digits, gap, divisor.digits);
}

}  // namespace quillomar::jsonschema
