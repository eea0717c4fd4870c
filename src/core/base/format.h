// The message formatter: printf-style verbs so that message texts read the same everywhere.
//   %s text          %d decimal integer   %v default form    %t true/false   %x %X hex (integers or bytes)
//   %q double-quoted with backslash escapes (non-printable runes as \u/\U, invalid bytes as \x)
//   %w the message of a wrapped error (Errorf keeps it as a cause)   %f %e %g floating point   %c a rune   %% a percent
// Flags "-", "+", "0", " " and "#", a width and a precision (%03d, %-8s, %.2f) work as in C. A missing argument
// prints %!v(MISSING), a surplus one is appended as %!(EXTRA ...), so a bad format never loses information.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillomar {

class Error;

// One argument of Format: a view of the caller's value, valid for the duration of the call.
class FormatArg {
 public:
  enum class Type { kNone, kString, kInt, kUint, kDouble, kBool, kError, kChar };

  FormatArg() = default;
  FormatArg(std::string_view s) : type_(Type::kString), str_(s) {}  // NOLINT: implicit by design
  FormatArg(const std::string& s) : type_(Type::kString), str_(s) {}  // NOLINT
  FormatArg(const char* s) : type_(Type::kString), str_(s ? s : "") {}  // NOLINT
  FormatArg(bool b) : type_(Type::kBool), int_(b ? 1 : 0) {}           // NOLINT
  FormatArg(char c) : type_(Type::kChar), int_(static_cast<unsigned char>(c)) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FormatArg(T v) : type_(Type::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FormatArg(T v) : type_(Type::kUint), uint_(static_cast<uint64_t>(v)) {}  // NOLINT
  FormatArg(double v) : type_(Type::kDouble), dbl_(v) {}  // NOLINT
  FormatArg(float v) : type_(Type::kDouble), dbl_(v) {}   // NOLINT
  FormatArg(const Error& e) : type_(Type::kError), err_(&e) {}  // NOLINT
  // Any value with a String() member prints through it (%v, %s, %q).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string_view>;
    } && (!std::same_as<T, Error>)
  FormatArg(const T& v) : type_(Type::kString), owned_(std::string(v.String())), owns_(true) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return owns_ ? std::string_view(owned_) : str_; }
  int64_t i() const { return int_; }
  uint64_t u() const { return uint_; }
  double d() const { return dbl_; }
  const Error* err() const { return err_; }

 private:
  Type type_ = Type::kNone;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double dbl_ = 0;
  const Error* err_ = nullptr;
  std::string owned_;
  bool owns_ = false;
};

std::string FormatList(std::string_view fmt, std::span<const FormatArg> args);
// FormatList that also appends to wrapped, in order, the index of every argument a %w verb used (error wrapping
// reads the verbs exactly as the message was formatted).
std::string FormatList(std::string_view fmt, std::span<const FormatArg> args, std::vector<size_t>* wrapped);

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return FormatList(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// The text in double quotes with backslash escapes, as %q prints it.
std::string Quote(std::string_view s);
// Whether a rune prints as itself inside %q (letters, marks, numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace quillomar
