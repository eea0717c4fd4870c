// Exact decimal numbers: a JSON number text read as sign, digits and a power of ten, with no rounding anywhere.
// Schema bounds, `multipleOf`, `enum`/`const` equality and scalar parameter ranges compare numbers this way, so
// 1 equals 1.0 and 0.1 meets a minimum of 0.1 although neither 0.1 is a double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillomar::jsonschema {

// value = (negative ? -1 : 1) * digits * 10^exponent. Digits have no leading or trailing zeros; zero has no digits
// (and is never negative).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;

  bool IsZero() const { return digits.empty(); }
  // A whole number (1.0 and 1e2 are).
  bool IsInteger() const { return digits.empty() || exponent >= 0; }
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The exact value of a JSON number text, or nothing when the text is not a JSON number. Exponents beyond
// +-10^15 are refused as well: no comparison could place such a number reliably.
std::optional<Decimal> ParseDecimal(std::string_view text);
// The value of a finite double as its shortest JSON text reads; nothing for NaN or infinities.
std::optional<Decimal> DecimalFromDouble(double v);
// -1, 0 or 1 as a is below, equal to or above b.
int CompareDecimal(const Decimal& a, const Decimal& b);
// Whether value is a whole multiple of divisor (divisor above zero). Nothing when the check cannot be done exactly
// within a bounded amount of work (a divisor of more than 18 digits with an exponent gap above 100000); callers
// treat that as a mismatch, never as a pass.
std::optional<bool> IsMultipleOf(const Decimal& value, const Decimal& divisor);

}  // namespace quillomar::jsonschema
