// The ordered value type, exact number reading and writing, and reading a value from the tokenizer without recursion.
#include <charconv>
#include <cmath>

#include "core/base/format.h"
#include "core/json/internal.h"
#include "core/json/json.h"

namespace quillomar::json {

namespace value_detail {

struct Access {
  static Value NumberUnchecked(std::string_view text) {
    Value v;
    v.kind_ = Value::Kind::kNumber;
    v.data_.emplace<std::string>(text);
    return v;
  }
};

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
const std::vector<Value>& EmptyItems() {
  static const std::vector<Value> empty;
  return empty;
}
const std::vector<Member>& EmptyMembers() {
  static const std::vector<Member> empty;
  return empty;
}

Error NumberError(std::string_view text, std::string_view type) {
  return Error::Wrap(Format("cannot decode number %s into %s", text, type), {ErrType()});
}

// Whether an integer text (already checked as a JSON number without fraction or exponent) is the shape ParseInt
// accepts: no ".", "e" or "E".
bool IsIntegerText(std::string_view text) {
  if (!IsNumberText(text)) return false;
  return text.find_first_of(".eE") == std::string_view::npos;
}

// For a JSON number whose double conversion is out of range: true when its magnitude is below the double range
// (it reads as zero), false when above it.
bool Underflows(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  // Decimal exponent of the first significant digit, relative to the digits before the point.
  int64_t intDigits = 0;
  int64_t leadingZeros = 0;
  bool seenNonZero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seenNonZero) {
        if (text[i] != '0') {
          seenNonZero = true;
        } else {
          ++leadingZeros;
        }
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 100000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  const int64_t magnitude = intDigits > 0 ? intDigits + exp : exp - leadingZeros;
  return magnitude <= 0;
}

template <class F>
Result<F> ParseFloating(std::string_view text, std::string_view type) {
  if (!IsNumberText(text)) return Fail(NumberError(text, type));
  F v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (Underflows(text)) return text[0] == '-' ? -F(0) : F(0);
    return Fail(NumberError(text, type));
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Fail(NumberError(text, type));
  return v;
}

// The shortest digits that read back to v, written plainly when 1e-6 <= |v| < 1e21 and with an exponent otherwise
// (e-7, e+21: no leading zeros in the exponent). The plain form pads with zeros after the shortest digits
// (1e20 is "100000000000000000000", 999999999999999900000 keeps its zeros) rather than printing the exact binary value.
template <class F>
bool AppendFloating(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  const F a = std::fabs(v);
  const bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t len = static_cast<size_t>(r.ptr - buf);
  if (exponent) {
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      // e-07 -> e-7
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return true;
  }
  // Split "-d.ddde+XX" into sign, digits and the decimal exponent of the first digit.
  const std::string_view sci(buf, len);
  const size_t e = sci.find('e');
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[32];
  size_t nd = 0;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + len, exp10);
  if (exp10 >= 0) {
    const size_t intDigits = static_cast<size_t>(exp10) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out += '.';
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

}  // namespace value_detail

// ---- numbers ----

bool IsNumberText(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (digit(t[i])) {
    while (i < n && digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  return i == n;
}

Result<int64_t> ParseInt64(std::string_view text) {
  if (!value_detail::IsIntegerText(text)) return Fail(value_detail::NumberError(text, "int64"));
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Fail(value_detail::NumberError(text, "int64"));
  }
  return v;
}

Result<uint64_t> ParseUint64(std::string_view text) {
  if (!value_detail::IsIntegerText(text) || text[0] == '-') return Fail(value_detail::NumberError(text, "uint64"));
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Fail(value_detail::NumberError(text, "uint64"));
  }
  return v;
}

Result<double> ParseDouble(std::string_view text) { return value_detail::ParseFloating<double>(text, "float64"); }
Result<float> ParseFloat(std::string_view text) { return value_detail::ParseFloating<float>(text, "float32"); }

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool AppendDouble(std::string& out, double v) { return value_detail::AppendFloating(out, v); }
bool AppendFloat(std::string& out, float v) { return value_detail::AppendFloating(out, v); }

// ---- values ----

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.data_ = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.data_.emplace<std::string>(std::move(s));
  return v;
}

Value Value::Int(int64_t n) {
  std::string text;
  AppendInt(text, n);
  return value_detail::Access::NumberUnchecked(text);
}

Value Value::Uint(uint64_t n) {
  std::string text;
  AppendUint(text, n);
  return value_detail::Access::NumberUnchecked(text);
}

Value Value::Double(double d) {
  std::string text;
  if (!AppendDouble(text, d)) text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return value_detail::Access::NumberUnchecked(text);
}

Result<Value> Value::Number(std::string_view text) {
  if (!IsNumberText(text)) {
    return Fail(Error::Wrap(Format("invalid JSON number literal %q", text), {ErrUnsupportedValue()}));
  }
  return value_detail::Access::NumberUnchecked(text);
}

Value Value::Array() { return Array(std::vector<Value>()); }
Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.data_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.data_ = std::move(members);
  return v;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

const std::string& Value::Text() const {
  if (kind_ == Kind::kString || kind_ == Kind::kNumber) return std::get<std::string>(data_);
  return value_detail::EmptyString();
}

Result<int64_t> Value::ToInt64() const {
  if (kind_ != Kind::kNumber) return Fail(Error::Wrap(Format("cannot decode %s into int64", KindName()), {ErrType()}));
  return ParseInt64(Text());
}

Result<uint64_t> Value::ToUint64() const {
  if (kind_ != Kind::kNumber) return Fail(Error::Wrap(Format("cannot decode %s into uint64", KindName()), {ErrType()}));
  return ParseUint64(Text());
}

Result<double> Value::ToDouble() const {
  if (kind_ != Kind::kNumber) {
    return Fail(Error::Wrap(Format("cannot decode %s into float64", KindName()), {ErrType()}));
  }
  return ParseDouble(Text());
}

const std::vector<Value>& Value::Items() const {
  return kind_ == Kind::kArray ? std::get<std::vector<Value>>(data_) : value_detail::EmptyItems();
}

std::vector<Value>& Value::Items() {
  if (kind_ != Kind::kArray) {
    kind_ = Kind::kArray;
    data_.emplace<std::vector<Value>>();
  }
  return std::get<std::vector<Value>>(data_);
}

const std::vector<Member>& Value::Members() const {
  return kind_ == Kind::kObject ? std::get<std::vector<Member>>(data_) : value_detail::EmptyMembers();
}

std::vector<Member>& Value::Members() {
  if (kind_ != Kind::kObject) {
    kind_ = Kind::kObject;
    data_.emplace<std::vector<Member>>();
  }
  return std::get<std::vector<Member>>(data_);
}

size_t Value::size() const {
  if (kind_ == Kind::kArray) return Items().size();
  if (kind_ == Kind::kObject) return Members().size();
  return 0;
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : Members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  if (kind_ != Kind::kObject) return nullptr;
  for (Member& m : Members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Value::Append(Value v) { Items().push_back(std::move(v)); }

void Value::Add(std::string key, Value v) { Members().push_back(Member{std::move(key), std::move(v)}); }

void Value::Set(std::string key, Value v) {
  if (Value* slot = Find(key)) {
    *slot = std::move(v);
    return;
  }
  Add(std::move(key), std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.AsBool() == b.AsBool();
    case Value::Kind::kNumber:
    case Value::Kind::kString: return a.Text() == b.Text();
    case Value::Kind::kArray: return a.Items() == b.Items();
    case Value::Kind::kObject: return a.Members() == b.Members();
  }
  return false;
}

// ---- reading ----

Result<Value> ReadValue(Tokenizer& tokenizer) {
  // The children of open containers wait on two shared stacks (elements, members); a container that closes moves
  // its range into a vector of exactly its size, so each container costs one allocation.
  struct Frame {
    bool object;
    size_t start;     // first pending child in values or members
    std::string key;  // key of the member being read
  };
  std::vector<Frame> frames;
  std::vector<Value> values;
  std::vector<Member> members;
  for (;;) {
    auto tok = tokenizer.Next();
    if (!tok) return Fail(std::move(tok).error());
    Value done;
    switch (tok->kind) {
      case TokenKind::kBeginObject:
        frames.push_back(Frame{true, members.size(), {}});
        continue;
      case TokenKind::kBeginArray:
        frames.push_back(Frame{false, values.size(), {}});
        continue;
      case TokenKind::kKey:
        if (frames.empty()) {
          return Fail(internal::ReadError(ErrSyntax(), "object key where a value was expected", tokenizer.Input(),
                                          tok->offset));
        }
        frames.back().key.assign(tok->text);
        continue;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray: {
        if (frames.empty()) {
          return Fail(internal::ReadError(ErrSyntax(), "end of container where a value was expected",
                                          tokenizer.Input(), tok->offset));
        }
        const Frame& f = frames.back();
        if (f.object) {
          const auto first = members.begin() + static_cast<ptrdiff_t>(f.start);
          done = Value::Object(std::vector<Member>(std::make_move_iterator(first), std::make_move_iterator(members.end())));
          members.erase(first, members.end());
        } else {
          const auto first = values.begin() + static_cast<ptrdiff_t>(f.start);
          done = Value::Array(std::vector<Value>(std::make_move_iterator(first), std::make_move_iterator(values.end())));
          values.erase(first, values.end());
        }
        frames.pop_back();
        break;
      }
      case TokenKind::kString:
        done = Value::String(std::string(tok->text));
        break;
      case TokenKind::kNumber:
        done = value_detail::Access::NumberUnchecked(tok->text);
        break;
      case TokenKind::kTrue:
        done = Value::Bool(true);
        break;
      case TokenKind::kFalse:
        done = Value::Bool(false);
        break;
      case TokenKind::kNull:
        break;
      case TokenKind::kEnd:
        return Fail(internal::ReadError(ErrUnexpectedEnd(), "unexpected end of JSON input", tokenizer.Input(),
                                        tok->offset));
    }
    if (frames.empty()) return done;
    Frame& parent = frames.back();
    if (parent.object) {
      members.push_back(Member{std::move(parent.key), std::move(done)});
    } else {
      values.push_back(std::move(done));
    }
  }
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  TokenizerOptions to;
  to.limits = options.limits;
  to.rejectDuplicateKeys = !options.allowDuplicateKeys;
  Tokenizer tokenizer(text, to);
  auto v = ReadValue(tokenizer);
  if (!v) return v;
  auto end = tokenizer.Next();
  if (!end) return Fail(std::move(end).error());
  return v;
}

}  // namespace quillomar::json
