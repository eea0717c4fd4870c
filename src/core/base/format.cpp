#include "core/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/error.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar {

namespace format_impl {

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  // Width counts runes, as people read the text.
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    i += DecodeRune(body.substr(i)).size;
    ++runes;
  }
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string FormatInt(int64_t v, uint64_t uv, bool isSigned, const Spec& spec, int base, bool upper) {
  bool negative = isSigned && v < 0;
  uint64_t mag = isSigned ? (negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : uv;
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  const char* digits = upper ? kHexUpper : kHexLower;
  do {
    *--p = digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  std::string digitsText(p, end);
  if (spec.precision >= 0 && digitsText.size() < static_cast<size_t>(spec.precision)) {
    digitsText.insert(0, static_cast<size_t>(spec.precision) - digitsText.size(), '0');
  }
  std::string out;
  if (negative) {
    out += '-';
  } else if (spec.plus) {
    out += '+';
  } else if (spec.space) {
    out += ' ';
  }
  if (spec.sharp && base == 16) out += upper ? "0X" : "0x";
  out += digitsText;
  return out;
}

std::string FormatDouble(double v, const Spec& spec, char verb) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result res{};
  switch (verb) {
    case 'f':
    case 'F':
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, spec.precision < 0 ? 6 : spec.precision);
      break;
    case 'e':
    case 'E':
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, spec.precision < 0 ? 6 : spec.precision);
      break;
    default:
      // %v and %g: the shortest text that reads back as the same value; exponent form for very large or small
      // magnitudes (below 1e-4 or from 1e21 on), like the common default float printing.
      if (spec.precision >= 0) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, spec.precision);
      } else {
        const double a = std::fabs(v);
        if (a != 0 && (a < 1e-4 || a >= 1e21)) {
          res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        } else {
          res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        }
      }
      break;
  }
  std::string out(buf, res.ptr);
  if (verb == 'E' || verb == 'G') {
    for (char& c : out) {
      if (c == 'e') c = 'E';
    }
  }
  if (spec.plus && v >= 0) out.insert(out.begin(), '+');
  return out;
}

}  // namespace format_impl

bool IsPrintRune(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Letters, marks, numbers, punctuation and symbols print as themselves; separators, controls, format characters,
  // surrogates, private-use and unassigned code points are escaped.
  return unicode::CategoryOf(r) < unicode::GeneralCategory::kZs;
}

std::string Quote(std::string_view s) {
  using format_impl::kHexLower;
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    const size_t n = d.size;
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // An invalid byte is shown as itself, never silently replaced.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 0xF];
      ++i;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHexLower[(r >> 4) & 0xF];
      out += kHexLower[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string FormatList(std::string_view fmt, std::span<const FormatArg> args) { return FormatList(fmt, args, nullptr); }

std::string FormatList(std::string_view fmt, std::span<const FormatArg> args, std::vector<size_t>* wrapped) {
  using format_impl::Pad;
  using format_impl::Spec;
  using Type = FormatArg::Type;
  std::string out;
  out.reserve(fmt.size() + 32 * args.size());
  size_t argIndex = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    if (argIndex >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    if (wrapped != nullptr && spec.verb == 'w') wrapped->push_back(argIndex);
    const FormatArg& arg = args[argIndex++];
    std::string body;
    bool numeric = false;
    const char verb = spec.verb;
    switch (arg.type()) {
      case Type::kString: {
        const std::string_view s = arg.str();
        if (verb == 'q') {
          body = Quote(spec.precision >= 0 ? s.substr(0, static_cast<size_t>(spec.precision)) : s);
        } else if (verb == 'x' || verb == 'X') {
          const char* digits = verb == 'x' ? format_impl::kHexLower : format_impl::kHexUpper;
          for (unsigned char b : s) {
            body += digits[b >> 4];
            body += digits[b & 0xF];
          }
        } else {
          body = std::string(spec.precision >= 0 ? s.substr(0, static_cast<size_t>(spec.precision)) : s);
        }
        break;
      }
      case Type::kError: {
        const std::string& m = arg.err()->Message();
        body = verb == 'q' ? Quote(m) : m;
        break;
      }
      case Type::kBool:
        body = arg.i() != 0 ? "true" : "false";
        break;
      case Type::kChar:
      case Type::kInt:
      case Type::kUint: {
        const bool isSigned = arg.type() != Type::kUint;
        const int64_t sv = arg.i();
        const uint64_t uv = arg.type() == Type::kUint ? arg.u() : static_cast<uint64_t>(arg.i());
        if (verb == 'c' || (verb == 'q' && arg.type() == Type::kChar)) {
          std::string rune;
          AppendRune(rune, static_cast<char32_t>(uv));
          body = verb == 'q' ? "'" + rune + "'" : rune;
        } else if (arg.type() == Type::kChar && (verb == 's' || verb == 'v')) {
          body = std::string(1, static_cast<char>(uv));
        } else if (verb == 'x' || verb == 'X') {
          body = format_impl::FormatInt(sv, uv, isSigned, spec, 16, verb == 'X');
          numeric = true;
        } else if (verb == 'o') {
          body = format_impl::FormatInt(sv, uv, isSigned, spec, 8, false);
          numeric = true;
        } else if (verb == 'b') {
          body = format_impl::FormatInt(sv, uv, isSigned, spec, 2, false);
          numeric = true;
        } else if (verb == 'f' || verb == 'e' || verb == 'g') {
          body = format_impl::FormatDouble(isSigned ? static_cast<double>(sv) : static_cast<double>(uv), spec, verb);
          numeric = true;
        } else {
          body = format_impl::FormatInt(sv, uv, isSigned, spec, 10, false);
          numeric = true;
        }
        break;
      }
      case Type::kDouble:
        body = format_impl::FormatDouble(arg.d(), spec, verb);
        numeric = true;
        break;
      case Type::kNone:
        body = "<nil>";
        break;
    }
    Pad(out, body, spec, numeric);
  }
  if (argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out += ", ";
      out += FormatList("%v", args.subspan(k, 1));
    }
    out += ')';
  }
  return out;
}

}  // namespace quillomar
