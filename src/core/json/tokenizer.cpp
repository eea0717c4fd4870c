// The pull tokenizer: a table-free state machine over the input with an explicit container stack, so that nesting
// costs one byte of heap per level and never any stack.
#include <algorithm>
#include <bit>
#include <functional>

#include "core/base/format.h"
#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "core/json/internal.h"
#include "core/json/json.h"

namespace quillomar::json {

namespace tokenizer_detail {

Error Sentinel(const char* message, const char* code) { return Error(message).WithCode(code); }

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The four hexadecimal digits at p, or -1 (with bad set to the offset of the first bad digit, or n at the end).
int32_t Hex4(std::string_view in, size_t p, size_t& bad) {
  int32_t r = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (p + i >= in.size()) {
      bad = in.size();
      return -1;
    }
    const int h = HexDigitValue(in[p + i]);
    if (h < 0) {
      bad = p + i;
      return -1;
    }
    r = r * 16 + h;
  }
  return r;
}

// Advances p over bytes that need no attention inside a string.
inline size_t SkipPlain(const char* s, size_t p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (p + 8 <= n) {
      const uint64_t m = internal::Attention(internal::Load8(s + p), false);
      if (m != 0) return p + static_cast<size_t>(std::countr_zero(m) / 8);
      p += 8;
    }
  }
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return p;
}

}  // namespace tokenizer_detail

// ---- errors ----

const Error& ErrSyntax() {
  static const Error e = tokenizer_detail::Sentinel("JSON syntax error", "json_syntax");
  return e;
}
const Error& ErrUnexpectedEnd() {
  static const Error e = tokenizer_detail::Sentinel("unexpected end of JSON input", "json_unexpected_end");
  return e;
}
const Error& ErrTrailingData() {
  static const Error e = tokenizer_detail::Sentinel("JSON value is followed by more data", "json_trailing_data");
  return e;
}
const Error& ErrDuplicateKey() {
  static const Error e = tokenizer_detail::Sentinel("JSON object key is duplicated", "json_duplicate_key");
  return e;
}
const Error& ErrSizeLimit() {
  static const Error e = tokenizer_detail::Sentinel("JSON input exceeds size limit", "json_size_limit");
  return e;
}
const Error& ErrTokenLimit() {
  static const Error e = tokenizer_detail::Sentinel("JSON token count exceeds limit", "json_token_limit");
  return e;
}
const Error& ErrStringLimit() {
  static const Error e = tokenizer_detail::Sentinel("JSON string exceeds limit", "json_string_limit");
  return e;
}
const Error& ErrDepthLimit() {
  static const Error e = tokenizer_detail::Sentinel("JSON nesting exceeds limit", "json_depth_limit");
  return e;
}
const Error& ErrUnknownField() {
  static const Error e = tokenizer_detail::Sentinel("unknown JSON field", "json_unknown_field");
  return e;
}
const Error& ErrType() {
  static const Error e = tokenizer_detail::Sentinel("JSON value does not fit its target", "json_type");
  return e;
}
const Error& ErrUnsupportedValue() {
  static const Error e = tokenizer_detail::Sentinel("value has no JSON form", "json_unsupported_value");
  return e;
}

namespace internal {

Error ReadError(const Error& sentinel, std::string_view message, std::string_view input, size_t offset,
                std::string_view key) {
  auto info = std::make_shared<ErrorInfo>();
  info->offset = offset;
  const size_t end = std::min(offset, input.size());
  const std::string_view before = input.substr(0, end);
  info->line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lineStart = before.rfind('\n');
  info->column = 1 + (lineStart == std::string_view::npos ? end : end - lineStart - 1);
  info->key = std::string(key);
  std::string text = Format("%s at line %d, column %d", message, info->line, info->column);
  return Error::Wrap(std::move(text), {sentinel}).WithDetail(std::move(info));
}

std::string QuoteChar(std::string_view input, size_t offset) {
  if (offset >= input.size()) return "end of input";
  const auto c = static_cast<unsigned char>(input[offset]);
  std::string out = "'";
  if (c >= 0x80) {
    const DecodedRune r = DecodeRune(input.substr(offset));
    if (r.size > 1) {
      out.append(input.substr(offset, r.size));
      out += '\'';
      return out;
    }
  }
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c >= 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
  }
  out += '\'';
  return out;
}

}  // namespace internal

std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kEnd: return "end of input";
    case TokenKind::kBeginObject: return "{";
    case TokenKind::kEndObject: return "}";
    case TokenKind::kBeginArray: return "[";
    case TokenKind::kEndArray: return "]";
    case TokenKind::kKey: return "key";
    case TokenKind::kString: return "string";
    case TokenKind::kNumber: return "number";
    case TokenKind::kTrue: return "true";
    case TokenKind::kFalse: return "false";
    case TokenKind::kNull: return "null";
  }
  return "token";
}

// ---- duplicate keys ----

// One key set per open object. Keys live in one arena and are found by their hash; a level with few keys is
// searched linearly, a larger one gets an open-addressing table. Closing an object drops its keys.
class Tokenizer::KeySets {
 public:
  void Push() { levels_.push_back(Level{entries_.size(), arena_.size(), {}}); }
  void Pop() {
    const Level& l = levels_.back();
    entries_.resize(l.entryBase);
    arena_.resize(l.arenaBase);
    levels_.pop_back();
  }
  // False when the innermost object already has the key.
  bool Insert(std::string_view key) {
    Level& l = levels_.back();
    const size_t h = std::hash<std::string_view>{}(key);
    const size_t count = entries_.size() - l.entryBase;
    if (l.table.empty()) {
      for (size_t i = l.entryBase; i < entries_.size(); ++i) {
        if (Same(entries_[i], h, key)) return false;
      }
      Append(h, key);
      if (count + 1 > kLinear) Rebuild(l, 64);
      return true;
    }
    const size_t mask = l.table.size() - 1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = l.table[slot];
      if (at == 0) {
        Append(h, key);
        l.table[slot] = static_cast<uint32_t>(entries_.size() - l.entryBase);
        if ((count + 1) * 2 > l.table.size()) Rebuild(l, l.table.size() * 2);
        return true;
      }
      if (Same(entries_[l.entryBase + at - 1], h, key)) return false;
    }
  }

 private:
  static constexpr size_t kLinear = 16;
  struct Entry {
    size_t hash;
    size_t offset;
    size_t length;
  };
  struct Level {
    size_t entryBase;
    size_t arenaBase;
    std::vector<uint32_t> table;  // 1 + entry index within the level; 0 is empty
  };
  bool Same(const Entry& e, size_t h, std::string_view key) const {
    return e.hash == h && e.length == key.size() &&
           std::string_view(arena_).substr(e.offset, e.length) == key;
  }
  void Append(size_t h, std::string_view key) {
    entries_.push_back(Entry{h, arena_.size(), key.size()});
    arena_.append(key);
  }
  void Rebuild(Level& l, size_t size) {
    l.table.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = l.entryBase; i < entries_.size(); ++i) {
      size_t slot = entries_[i].hash & mask;
      while (l.table[slot] != 0) slot = (slot + 1) & mask;
      l.table[slot] = static_cast<uint32_t>(i - l.entryBase + 1);
    }
  }

  std::vector<Level> levels_;
  std::vector<Entry> entries_;
  std::string arena_;
};

// ---- tokenizer ----

Tokenizer::Tokenizer(std::string_view input, const TokenizerOptions& options)
    : in_(input), limits_(options.limits), multiple_(options.multipleValues) {
  limits_.maxDepth = std::min(limits_.maxDepth, kMaxDepth);
  if (options.rejectDuplicateKeys) keys_ = std::make_unique<KeySets>();
}

Tokenizer::~Tokenizer() = default;

tl::unexpected<Error> Tokenizer::Stop(Error err) {
  err_ = err;
  return tl::unexpected<Error>(std::move(err));
}

tl::unexpected<Error> Tokenizer::SyntaxAt(size_t offset, std::string_view what) {
  return Stop(internal::ReadError(ErrSyntax(), what, in_, offset));
}

tl::unexpected<Error> Tokenizer::BadChar(size_t offset, std::string_view context) {
  if (offset >= in_.size()) {
    return Stop(internal::ReadError(ErrSyntax(), Format("unexpected end of JSON input %s", context), in_, offset));
  }
  return Stop(internal::ReadError(ErrSyntax(),
                                  Format("invalid character %s %s", internal::QuoteChar(in_, offset), context), in_,
                                  offset));
}

int Tokenizer::PeekByte() {
  const size_t n = in_.size();
  while (pos_ < n && tokenizer_detail::IsSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(in_[pos_]) : -1;
}

void Tokenizer::AfterValue() {
  if (stack_.empty()) {
    state_ = State::kTopDone;
  } else {
    state_ = stack_.back() != 0 ? State::kObjectComma : State::kArrayComma;
  }
}

Result<Token> Tokenizer::Emit(TokenKind kind, std::string_view text, size_t offset) {
  if (++tokens_ > limits_.maxTokens) {
    return Stop(internal::ReadError(ErrTokenLimit(), Format("JSON token count exceeds limit of %d", limits_.maxTokens),
                                    in_, offset));
  }
  if ((kind == TokenKind::kString || kind == TokenKind::kKey) && text.size() > limits_.maxStringBytes) {
    return Stop(internal::ReadError(ErrStringLimit(),
                                    Format("JSON string exceeds limit of %d bytes", limits_.maxStringBytes), in_,
                                    offset));
  }
  switch (kind) {
    case TokenKind::kBeginObject:
    case TokenKind::kBeginArray:
      if (stack_.size() + 1 > limits_.maxDepth) {
        return Stop(internal::ReadError(ErrDepthLimit(), Format("JSON nesting exceeds limit of %d", limits_.maxDepth),
                                        in_, offset));
      }
      stack_.push_back(kind == TokenKind::kBeginObject ? 1 : 0);
      if (kind == TokenKind::kBeginObject) {
        state_ = State::kObjectStart;
        if (keys_) keys_->Push();
      } else {
        state_ = State::kArrayStart;
      }
      break;
    case TokenKind::kKey:
      if (keys_ && !keys_->Insert(text)) {
        return Stop(internal::ReadError(ErrDuplicateKey(), Format("JSON object key %q is duplicated", text), in_,
                                        offset, text));
      }
      state_ = State::kObjectColon;
      break;
    default:
      AfterValue();
      break;
  }
  return Token{kind, text, offset};
}

Result<Token> Tokenizer::EndContainer(TokenKind kind) {
  const size_t offset = pos_++;
  if (++tokens_ > limits_.maxTokens) {
    return Stop(internal::ReadError(ErrTokenLimit(), Format("JSON token count exceeds limit of %d", limits_.maxTokens),
                                    in_, offset));
  }
  if (kind == TokenKind::kEndObject && keys_) keys_->Pop();
  stack_.pop_back();
  AfterValue();
  return Token{kind, {}, offset};
}

Result<Token> Tokenizer::Next() {
  using tokenizer_detail::IsSpace;
  if (err_) return tl::unexpected<Error>(*err_);
  if (!started_) {
    started_ = true;
    if (in_.size() > limits_.maxBytes) {
      return Stop(internal::ReadError(ErrSizeLimit(),
                                      Format("JSON input of %d bytes exceeds size limit of %d bytes", in_.size(),
                                             limits_.maxBytes),
                                      in_, 0));
    }
  }
  const char* s = in_.data();
  const size_t n = in_.size();
  for (;;) {
    while (pos_ < n && IsSpace(static_cast<unsigned char>(s[pos_]))) ++pos_;
    if (pos_ >= n) {
      if (!stack_.empty() || (state_ == State::kTopValue && !multiple_)) {
        return Stop(internal::ReadError(ErrUnexpectedEnd(), "unexpected end of JSON input", in_, pos_));
      }
      return Token{TokenKind::kEnd, {}, pos_};
    }
    const auto c = static_cast<unsigned char>(s[pos_]);
    switch (state_) {
      case State::kArrayComma:
        if (c == ',') {
          ++pos_;
          state_ = State::kArrayValue;
          continue;
        }
        if (c == ']') return EndContainer(TokenKind::kEndArray);
        return BadChar(pos_, "after array element");
      case State::kObjectComma:
        if (c == ',') {
          ++pos_;
          state_ = State::kObjectKey;
          continue;
        }
        if (c == '}') return EndContainer(TokenKind::kEndObject);
        return BadChar(pos_, "after object key:value pair");
      case State::kObjectColon:
        if (c == ':') {
          ++pos_;
          state_ = State::kObjectValue;
          continue;
        }
        return BadChar(pos_, "after object key");
      case State::kObjectStart:
        if (c == '}') return EndContainer(TokenKind::kEndObject);
        [[fallthrough]];
      case State::kObjectKey:
        if (c == '"') return ReadString(TokenKind::kKey);
        return BadChar(pos_, "looking for beginning of object key string");
      case State::kArrayStart:
        if (c == ']') return EndContainer(TokenKind::kEndArray);
        return ReadValueToken(c);
      case State::kTopDone:
        if (!multiple_) {
          return Stop(internal::ReadError(
              ErrTrailingData(), Format("invalid character %s after top-level value", internal::QuoteChar(in_, pos_)),
              in_, pos_));
        }
        return ReadValueToken(c);
      case State::kTopValue:
      case State::kArrayValue:
      case State::kObjectValue:
        return ReadValueToken(c);
    }
  }
}

Result<Token> Tokenizer::ReadValueToken(unsigned char c) {
  switch (c) {
    case '{':
      return Emit(TokenKind::kBeginObject, {}, pos_++);
    case '[':
      return Emit(TokenKind::kBeginArray, {}, pos_++);
    case '"':
      return ReadString(TokenKind::kString);
    case 't':
      return ReadLiteral("true", TokenKind::kTrue);
    case 'f':
      return ReadLiteral("false", TokenKind::kFalse);
    case 'n':
      return ReadLiteral("null", TokenKind::kNull);
    default:
      if (c == '-' || tokenizer_detail::IsDigit(c)) return ReadNumber();
      return BadChar(pos_, "looking for beginning of value");
  }
}

Result<Token> Tokenizer::ReadLiteral(std::string_view literal, TokenKind kind) {
  const size_t start = pos_;
  for (size_t i = 1; i < literal.size(); ++i) {
    if (start + i >= in_.size()) return SyntaxAt(in_.size(), Format("unexpected end of JSON input in literal %s", literal));
    if (in_[start + i] != literal[i]) {
      return BadChar(start + i, Format("in literal %s (expecting '%c')", literal, literal[i]));
    }
  }
  pos_ = start + literal.size();
  return Emit(kind, {}, start);
}

Result<Token> Tokenizer::ReadNumber() {
  using tokenizer_detail::IsDigit;
  const size_t start = pos_;
  const size_t n = in_.size();
  const char* s = in_.data();
  size_t p = start;
  const auto end = [&](std::string_view where) {
    return SyntaxAt(n, Format("unexpected end of JSON input in %s", where));
  };
  if (s[p] == '-') {
    if (++p >= n) return end("numeric literal");
  }
  if (s[p] == '0') {
    ++p;
  } else if (IsDigit(static_cast<unsigned char>(s[p]))) {
    while (p < n && IsDigit(static_cast<unsigned char>(s[p]))) ++p;
  } else {
    return BadChar(p, "in numeric literal");
  }
  if (p < n && s[p] == '.') {
    if (++p >= n) return end("numeric literal");
    if (!IsDigit(static_cast<unsigned char>(s[p]))) return BadChar(p, "after decimal point in numeric literal");
    while (p < n && IsDigit(static_cast<unsigned char>(s[p]))) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    if (++p >= n) return end("numeric literal");
    if (s[p] == '+' || s[p] == '-') {
      if (++p >= n) return end("numeric literal");
    }
    if (!IsDigit(static_cast<unsigned char>(s[p]))) return BadChar(p, "in exponent of numeric literal");
    while (p < n && IsDigit(static_cast<unsigned char>(s[p]))) ++p;
  }
  pos_ = p;
  return Emit(TokenKind::kNumber, in_.substr(start, p - start), start);
}

Result<Token> Tokenizer::ReadString(TokenKind kind) {
  const size_t start = pos_;
  const char* s = in_.data();
  const size_t n = in_.size();
  size_t p = start + 1;
  size_t run = p;  // start of the bytes not yet copied (when copying)
  bool copying = false;
  const auto beginCopy = [&] {
    if (!copying) {
      scratch_.clear();
      copying = true;
    }
    scratch_.append(s + run, p - run);
  };
  for (;;) {
    p = tokenizer_detail::SkipPlain(s, p, n);
    if (p >= n) return SyntaxAt(n, "unexpected end of JSON input in string literal");
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') break;
    if (c == '\\') {
      beginCopy();
      if (p + 1 >= n) return SyntaxAt(n, "unexpected end of JSON input in string escape code");
      const char e = s[p + 1];
      size_t next = p + 2;
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          size_t bad = 0;
          int32_t r = tokenizer_detail::Hex4(in_, p + 2, bad);
          if (r < 0) {
            if (bad >= n) return SyntaxAt(n, "unexpected end of JSON input in \\u hexadecimal character escape");
            return BadChar(bad, "in \\u hexadecimal character escape");
          }
          next = p + 6;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs only with an escaped low one that follows at once; alone it is U+FFFD and the
            // escape after it is read on its own.
            size_t ignored = 0;
            const int32_t lo = (next + 1 < n && s[next] == '\\' && s[next + 1] == 'u')
                                   ? tokenizer_detail::Hex4(in_, next + 2, ignored)
                                   : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              next += 6;
            } else {
              r = static_cast<int32_t>(kReplacementChar);
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = static_cast<int32_t>(kReplacementChar);
          }
          AppendRune(scratch_, static_cast<char32_t>(r));
          break;
        }
        default:
          return BadChar(p + 1, "in string escape code");
      }
      p = next;
      run = p;
      continue;
    }
    if (c < 0x20) return BadChar(p, "in string literal");
    // c >= 0x80: a valid sequence stays as it is; each invalid byte becomes U+FFFD.
    const DecodedRune r = DecodeRune(in_.substr(p, std::min<size_t>(4, n - p)));
    if (r.size == 1) {
      beginCopy();
      scratch_.append("\xEF\xBF\xBD");
      run = ++p;
      continue;
    }
    p += r.size;
  }
  std::string_view text;
  if (copying) {
    scratch_.append(s + run, p - run);
    text = scratch_;
  } else {
    text = in_.substr(start + 1, p - start - 1);
  }
  pos_ = p + 1;
  return Emit(kind, text, start);
}

Status Validate(std::string_view text, const TokenizerOptions& options) {
  TokenizerOptions single = options;
  single.multipleValues = false;
  Tokenizer tok(text, single);
  for (;;) {
    auto t = tok.Next();
    if (!t) return Fail(std::move(t).error());
    if (t->kind == TokenKind::kEnd) return Ok();
  }
}

}  // namespace quillomar::json
