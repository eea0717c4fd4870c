// The system's JSON: a strict pull tokenizer with limits, an ordered value type that keeps the exact text of numbers,
// record binding that refuses undeclared fields, and writers for the canonical form (the bytes object identities
// hash), the compact forms and the two-space indented file form.
//
// Reading rules, the same for every entry point:
// - exactly the JSON grammar (RFC 8259): no comments, no trailing commas, no leading "+" or zeros, no NaN;
// - strings: an escape of a lone UTF-16 surrogate ("\ud800") reads as U+FFFD, and each byte that is not valid UTF-8
//   reads as U+FFFD, so every decoded string is valid UTF-8;
// - numbers keep their source text exactly; they are read as integers or doubles only on request, exactly or with an
//   error;
// - nesting is tracked without recursion and is never deeper than kMaxDepth, whatever the limits say.
//
// Writing rules: strings escape the quotation mark, the backslash and controls (\b \f \n \r \t, other controls as
// lower-case \u00xx), U+2028 and U+2029 always, "<", ">" and "&" unless the style says otherwise, and write each byte
// that is not valid UTF-8 as \ufffd. Doubles are written in the shortest form that reads back to the same value,
// plainly when 1e-6 <= |x| < 1e21 and with an exponent otherwise (1e+21, 1e-7). Numbers given as text are written as
// they are when they are valid JSON numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace quillomar::json {

// ---------------------------------------------------------------------------------------------------------------
// Limits and errors
// ---------------------------------------------------------------------------------------------------------------

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
// The deepest nesting any reader or writer accepts; deeper input fails with ErrDepthLimit. It keeps the recursive
// parts (writing, comparing and destroying values) far from the end of a thread's stack.
inline constexpr size_t kMaxDepth = 1000;

struct Limits {
  size_t maxBytes = kNoLimit;        // bytes of the whole input
  size_t maxTokens = kNoLimit;       // { } [ ] keys, strings, numbers, true, false, null (not , or :)
  size_t maxStringBytes = kNoLimit;  // bytes of one string or key after unescaping
  size_t maxDepth = kMaxDepth;       // open objects and arrays at once; never more than kMaxDepth
};

// The limits of payloads that travel between devices: 16 MiB, 200,000 tokens, 1 MiB strings, 64 levels.
inline constexpr Limits kPortableLimits{16 * 1024 * 1024, 200000, 1024 * 1024, 64};

// Fixed errors, each with a stable code. Failures wrap one of them (test with Is) and say where in their message.
const Error& ErrSyntax();            // json_syntax: not JSON (including input that ends inside a token)
const Error& ErrUnexpectedEnd();     // json_unexpected_end: input ended between tokens while a value was still due
const Error& ErrTrailingData();      // json_trailing_data: something other than white space after the value
const Error& ErrDuplicateKey();      // json_duplicate_key: a key twice in one object (compared after unescaping)
const Error& ErrSizeLimit();         // json_size_limit
const Error& ErrTokenLimit();        // json_token_limit
const Error& ErrStringLimit();       // json_string_limit
const Error& ErrDepthLimit();        // json_depth_limit
const Error& ErrUnknownField();      // json_unknown_field: a member no declared field takes
const Error& ErrType();              // json_type: a value of the wrong kind, or a number the target cannot hold
const Error& ErrUnsupportedValue();  // json_unsupported_value: a value JSON cannot express (NaN, bad number text)

// Where a reading failure happened; attached to the errors of the tokenizer (read it with As<ErrorInfo>).
struct ErrorInfo : ErrorDetail {
  size_t offset = 0;  // byte offset in the input
  size_t line = 1;    // 1-based
  size_t column = 1;  // 1-based, in bytes
  std::string key;    // the repeated key of an ErrDuplicateKey failure
};

// ---------------------------------------------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------------------------------------------

enum class TokenKind : uint8_t {
  kEnd,  // the end of the input (not counted as a token)
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // an object key
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};
std::string_view TokenKindName(TokenKind kind);  // "{", "}", "[", "]", "key", "string", "number", "true", ...

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kKey and kString: the unescaped bytes (valid UTF-8). kNumber: the exact source text. Otherwise empty.
  // Valid until the next call of Next.
  std::string_view text;
  size_t offset = 0;  // where the token starts in the input
};

struct TokenizerOptions {
  Limits limits;
  // Read a stream of values one after the other ("{} {}"); otherwise only white space may follow the first value.
  bool multipleValues = false;
  // Fail with ErrDuplicateKey when an object repeats a key (keeps one key set per open object).
  bool rejectDuplicateKeys = false;
};

// Reads tokens one at a time, checking the grammar (commas and colons are consumed, not returned). For each token the
// checks run in this order: its syntax, the token count, the string length, the depth, the duplicate key. The size
// limit is checked before the first token. After a failure every call returns the same error.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, const TokenizerOptions& options = {});
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token. At the end of the input: kEnd once the value (or, with multipleValues, every value so far) is
  // complete; ErrUnexpectedEnd while an object or array is open or before the single value.
  Result<Token> Next();
  // The next byte that is not white space, without consuming it (-1 at the end). A "," or ":" is returned as is.
  int PeekByte();

  size_t Depth() const { return stack_.size(); }  // open objects and arrays
  size_t TokenCount() const { return tokens_; }
  size_t Offset() const { return pos_; }
  std::string_view Input() const { return in_; }

 private:
  enum class State : uint8_t {
    kTopValue,     // before the (next) top-level value
    kTopDone,      // after a top-level value
    kArrayStart,   // after [
    kArrayValue,   // after , in an array
    kArrayComma,   // after an array element
    kObjectStart,  // after {
    kObjectKey,    // after , in an object
    kObjectColon,  // after a key
    kObjectValue,  // after :
    kObjectComma,  // after a member's value
  };
  class KeySets;

  Result<Token> ReadValueToken(unsigned char c);
  Result<Token> ReadString(TokenKind kind);
  Result<Token> ReadNumber();
  Result<Token> ReadLiteral(std::string_view literal, TokenKind kind);
  Result<Token> Emit(TokenKind kind, std::string_view text, size_t offset);
  Result<Token> EndContainer(TokenKind kind);
  void AfterValue();
  tl::unexpected<Error> Stop(Error err);
  tl::unexpected<Error> SyntaxAt(size_t offset, std::string_view what);
  tl::unexpected<Error> BadChar(size_t offset, std::string_view context);

  std::string_view in_;
  size_t pos_ = 0;
  Limits limits_;
  bool multiple_ = false;
  bool started_ = false;
  State state_ = State::kTopValue;
  std::vector<uint8_t> stack_;  // 1 for an object, 0 for an array
  size_t tokens_ = 0;
  std::string scratch_;  // unescaped strings
  std::unique_ptr<KeySets> keys_;
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------------------------

// Whether text is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view text);
// A JSON number read exactly: an integer in range (no fraction, no exponent: "4.0" and "1e2" fail), or a double
// rounded correctly (a magnitude beyond the double range fails; one below it reads as zero). Failures wrap ErrType:
// "cannot decode number 4.0 into int64".
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
Result<double> ParseDouble(std::string_view text);
Result<float> ParseFloat(std::string_view text);
// Appends the JSON form of a number (shortest round trip for floating point). A non-finite value appends nothing
// and returns false.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);  // shortest for float precision: 0.1f is "0.1"

// ---------------------------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------------------------

struct Member;
namespace value_detail {
struct Access;
}

// A JSON value. Objects keep their members in order (and may hold a key twice when built or read that way);
// numbers keep their text.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  // Defined once in the JSON library: inline, every file that copies a value would instantiate and optimise the
  // visitors of the whole variant again.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // The shortest text of v. A non-finite v keeps "NaN", "+Inf" or "-Inf", which every writer refuses.
  static Value Double(double v);
  // A number with the given text, which must be a JSON number.
  static Result<Value> Number(std::string_view text);
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  // "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;

  bool AsBool() const;
  // The text of a string, or the exact text of a number; empty for other kinds.
  const std::string& Text() const;
  // A number read exactly (see ParseInt64 and the others); any other kind fails with ErrType.
  Result<int64_t> ToInt64() const;
  Result<uint64_t> ToUint64() const;
  Result<double> ToDouble() const;

  // Elements of an array / members of an object; empty for other kinds. The mutable forms turn the value into an
  // empty array / object first when it is not one.
  const std::vector<Value>& Items() const;
  std::vector<Value>& Items();
  const std::vector<Member>& Members() const;
  std::vector<Member>& Members();
  // Elements or members; 0 for scalars.
  size_t size() const;

  // The value of the first member with the key, or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Appends an element (the value becomes an array if it is not one).
  void Append(Value v);
  // Appends a member, even when the key is present (the value becomes an object if it is not one).
  void Add(std::string key, Value v);
  // Replaces the value of the first member with the key in place, or appends a member.
  void Set(std::string key, Value v);

  // Same kind and content, members in the same order; numbers compare by their text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct value_detail::Access;
  Kind kind_ = Kind::kNull;
  std::variant<std::monostate, bool, std::string, std::vector<Value>, std::vector<Member>> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline bool Value::AsBool() const { return kind_ == Kind::kBool && std::get<bool>(data_); }

struct ParseOptions {
  Limits limits;
  bool allowDuplicateKeys = false;  // otherwise a repeated key fails with ErrDuplicateKey
};

// Reads one JSON value; only white space may follow it.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});
// Whether text is one JSON value under the options (only white space may follow it, whatever multipleValues says),
// building nothing: the tokenizer's first failure.
Status Validate(std::string_view text, const TokenizerOptions& options = {});
// Reads the value that starts at the tokenizer's next token (its options decide limits and duplicates).
Result<Value> ReadValue(Tokenizer& tokenizer);

// ---------------------------------------------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------------------------------------------

struct Style {
  bool escapeHTML = true;   // "<", ">", "&" as \u003c, \u003e, \u0026
  bool sortKeys = false;    // every object's members sorted by key bytes (stable for repeated keys)
  std::string_view indent;  // empty: compact; otherwise one line per member/element, this text per level
  bool finalNewline = false;
};
// The canonical form that identities hash: compact, every object sorted, HTML characters escaped.
inline constexpr Style kCanonical{true, true, {}, false};
// Compact in the order written (records in field order), HTML characters escaped.
inline constexpr Style kCompact{true, false, {}, false};
// Compact without HTML escaping (the form handed to App code).
inline constexpr Style kPlain{false, false, {}, false};
// Files: two spaces per level, HTML characters escaped, a final newline: {"a":"x"} -> "{\n  \"a\": \"x\"\n}\n".
inline constexpr Style kFile{true, false, "  ", true};

// Wraps a Value so that Writer::Write writes its objects with sorted members whatever the style says (the form of
// free-form maps inside records).
struct SortedMembers {
  const Value& value;
};

class Writer;

namespace writer_detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
inline constexpr bool kIsSequence = IsVector<T>::value || IsStdArray<T>::value;
template <class T>
struct IsByteVector : std::false_type {};
template <class A>
struct IsByteVector<std::vector<uint8_t, A>> : std::true_type {};
template <class T>
struct IsSortedMap : std::false_type {};
template <class V, class C, class A>
struct IsSortedMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
}  // namespace writer_detail

// A record type is written through `void ToJSON(json::Writer&, const T&)`, found by argument-dependent lookup.
template <class T>
concept HasToJSON = requires(Writer& w, const T& v) { ToJSON(w, v); };

// Streams JSON into a string. Misuse (a value where a key is due, unbalanced containers) and values JSON cannot
// express make the writer fail: later calls do nothing and Finish returns the first error.
class Writer {
 public:
  explicit Writer(std::string& out, const Style& style = kCompact);
  ~Writer();

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);   // non-finite values fail with ErrUnsupportedValue
  void Float(float v);
  void RawNumber(std::string_view text);  // must be a JSON number (IsNumberText)
  void Bytes(std::span<const uint8_t> data);  // standard Base64 with padding, as a string
  void WriteValue(const Value& v);
  // Records the failure of an encoder (the first one wins).
  void Fail(Error err);

  // Writes any supported value: bool, integers, float, double, text, Value, SortedMembers, std::optional (empty ->
  // null), std::shared_ptr / std::unique_ptr (null -> null), std::vector<uint8_t> (Base64), std::vector and std::array
  // (always an array: use std::optional<std::vector<T>> where an absent list must be null), std::map and
  // std::unordered_map with text keys (members sorted by key bytes), and records through ToJSON.
  template <class T>
  void Write(const T& v);
  // Key then Write.
  template <class T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Write(v);
  }
  // Field, left out when the value is empty: false, 0, empty text, an empty list or map, an empty optional, a null
  // pointer or a null Value. Records are never empty.
  template <class T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Field(key, v);
  }

  // The first error, or a complaint about an unfinished document; appends the final newline of the style.
  Status Finish();
  bool ok() const { return !err_.has_value(); }
  const Style& style() const { return style_; }

  template <class T>
  static bool IsEmpty(const T& v);

 private:
  struct Frame {
    bool object = false;
    bool keyPending = false;
    size_t count = 0;
    size_t memberBase = 0;  // sortKeys: first entry of this object in members_
    size_t keyBase = 0;     // sortKeys: start of this object's keys in keys_
  };
  struct PendingMember {
    size_t keyOffset, keyLength, start, end;
  };
  bool BeforeValue();
  void AfterValue();
  void Newline(size_t depth);
  void Begin(bool object);
  void End(bool object);
  void SortMembers(Frame& frame);
  void WriteValueAt(const Value& v, size_t depth, bool sort);
  void FailDepth();

  std::string& out_;
  Style style_;
  std::vector<Frame> frames_;
  bool rootDone_ = false;
  std::optional<Error> err_;
  // sortKeys bookkeeping
  std::vector<PendingMember> members_;
  std::string keys_;
  std::string tmp_;
  std::vector<uint32_t> order_;  // member orders of Values being written sorted
};

// Appends s as a JSON string (with quotes).
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML = true);

// The whole text of a value in a style (with the style's final newline).
Result<std::string> Write(const Value& v, const Style& style);
// The text of a value whose top-level members (when it is an object) come out in byte order of their keys while
// nested objects keep their order: the form of records that merge free-form members into their own.
Result<std::string> WriteTopLevelSorted(const Value& v, const Style& style = kCompact);
// The canonical text of a value (sorted members, compact, HTML-escaped).
Result<std::string> Canonical(const Value& v);
// Appends the canonical text to out (nothing is appended on failure); reuse out's buffer for speed.
Status AppendCanonical(std::string& out, const Value& v);
// Encodes any value Writer::Write takes.
template <class T>
Result<std::string> Marshal(const T& v, const Style& style = kCompact);

// ---------------------------------------------------------------------------------------------------------------
// Record binding
// ---------------------------------------------------------------------------------------------------------------

struct DecodeOptions {
  Limits limits;                    // Unmarshal's reading
  bool allowDuplicateKeys = false;  // Unmarshal's reading
  bool allowUnknownFields = false;  // members no field declares are skipped instead of refused
};

// A record type is read through `Status FromJSON(const json::Value&, T&, const json::DecodeOptions&)`, found by
// argument-dependent lookup; ObjectReader makes it one statement.
template <class T>
concept HasFromJSON = requires(const Value& v, T& out, const DecodeOptions& o) {
  { FromJSON(v, out, o) } -> std::same_as<Status>;
};

// Decodes a value into out. null leaves scalars and records as they are and empties optionals, pointers, lists and
// maps. Numbers must fit their type exactly ("4.0" does not fit an integer). std::vector<uint8_t> reads Base64
// text. Failures name where they happened ("items[2].count: cannot decode number 4.0 into int64").
template <class T>
Status Decode(const Value& v, T& out, const DecodeOptions& options = {});

// Binds the members of an object to fields; Finish decodes them in the order of the input:
//   Status FromJSON(const json::Value& v, Entry& e, const json::DecodeOptions& o) {
//     return json::ObjectReader(v, o).Field("name", &e.name).Field("count", &e.count).Finish();
//   }
// A member goes to the field whose key equals it, failing that to one that equals it ignoring letter case (a later
// member overwrites an earlier one). A member no field takes fails with ErrUnknownField unless unknown fields are
// allowed. null decodes as nothing; another non-object fails with ErrType.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v, const DecodeOptions& options = {});
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // `key` must outlive the reader (literals do).
  template <class T>
  ObjectReader& Field(std::string_view key, T* out) {
    Bind(key, out, &DecodeInto<T>);
    return *this;
  }
  // Skips members that no field takes (for formats that ignore what they do not know).
  ObjectReader& AllowUnknownFields(bool allow = true) {
    options_.allowUnknownFields = allow;
    return *this;
  }
  Status Finish();

 private:
  using DecodeFn = Status (*)(const Value&, void*, const DecodeOptions&);
  struct Binding {
    std::string_view key;
    void* out;
    DecodeFn decode;
  };
  template <class T>
  static Status DecodeInto(const Value& v, void* out, const DecodeOptions& o) {
    return Decode(v, *static_cast<T*>(out), o);
  }
  void Bind(std::string_view key, void* out, DecodeFn fn);
  const Binding* Match(std::string_view key) const;

  const Value& v_;
  DecodeOptions options_;
  static constexpr size_t kInline = 24;
  std::array<Binding, kInline> inline_{};
  size_t count_ = 0;
  std::vector<Binding> more_;
};

// Parse (with the options' limits and duplicate rule) and Decode.
template <class T>
Status Unmarshal(std::string_view text, T& out, const DecodeOptions& options = {});

// ---------------------------------------------------------------------------------------------------------------
// Implementation of the templates above
// ---------------------------------------------------------------------------------------------------------------

template <class T>
void Writer::Write(const T& v) {
  using namespace writer_detail;
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                       std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    static_assert(kAlwaysFalse<T>, "write characters as text");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(v);
  } else if constexpr (std::is_same_v<T, SortedMembers>) {
    if (!BeforeValue()) return;
    WriteValueAt(v.value, frames_.size(), true);
    AfterValue();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v) {
      Write(*v);
    } else {
      Null();
    }
  } else if constexpr (IsByteVector<T>::value) {
    Bytes(std::span<const uint8_t>(v.data(), v.size()));
  } else if constexpr (kIsSequence<T>) {
    BeginArray();
    for (const auto& e : v) Write(e);
    EndArray();
  } else if constexpr (IsSortedMap<T>::value) {
    BeginObject();
    for (const auto& [k, e] : v) Field(k, e);
    EndObject();
  } else if constexpr (IsHashMap<T>::value) {
    std::vector<const typename T::value_type*> sorted;
    sorted.reserve(v.size());
    for (const auto& entry : v) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    BeginObject();
    for (const auto* entry : sorted) Field(entry->first, entry->second);
    EndObject();
  } else if constexpr (HasToJSON<T>) {
    ToJSON(*this, v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type: declare ToJSON(json::Writer&, const T&)");
  }
}

template <class T>
bool Writer::IsEmpty(const T& v) {
  using namespace writer_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return !v;
  } else if constexpr (kIsSequence<T> || IsSortedMap<T>::value || IsHashMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
Result<std::string> Marshal(const T& v, const Style& style) {
  std::string out;
  out.reserve(256);
  Writer w(out, style);
  w.Write(v);
  QUILLOMAR_TRY(w.Finish());
  return out;
}

namespace decode_detail {
Status DecodeBool(const Value& v, bool& out);
Status DecodeString(const Value& v, std::string& out);
Status DecodeBytes(const Value& v, std::vector<uint8_t>& out);
// null -> Ok without touching out.
Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view type);
Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view type);
Status DecodeDouble(const Value& v, double& out);
Status DecodeFloat(const Value& v, float& out);
std::string_view IntTypeName(bool isSigned, size_t bytes);
}  // namespace decode_detail

// For decoders written by hand over a Value, so that their failures read like Decode's own.
// ErrType: "cannot decode <kind> into <what>".
Error KindError(const Value& v, std::string_view what);
// Prefixes the place of a failure: a member key or an element index ("entries[2].key: <innermost message>"), keeping
// the innermost failure as the cause.
Error AtKey(const Error& err, std::string_view key);
Error AtIndex(const Error& err, size_t index);

template <class T>
Status Decode(const Value& v, T& out, const DecodeOptions& options) {
  using namespace writer_detail;
  using namespace decode_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    if (v.IsNull()) return Ok();
    QUILLOMAR_TRY(DecodeSigned(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               IntTypeName(true, sizeof(T))));
    out = static_cast<T>(n);
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    if (v.IsNull()) return Ok();
    QUILLOMAR_TRY(DecodeUnsigned(v, n, std::numeric_limits<T>::max(), IntTypeName(false, sizeof(T))));
    out = static_cast<T>(n);
    return Ok();
  } else if constexpr (std::is_same_v<T, float>) {
    return DecodeFloat(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return DecodeDouble(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Decode(v, *out, options);
  } else if constexpr (IsPointer<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    using Elem = typename T::element_type;
    if (!out) out = T(new Elem());
    return Decode(v, *out, options);
  } else if constexpr (IsByteVector<T>::value) {
    return DecodeBytes(v, out);
  } else if constexpr (IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsArray()) return Fail(KindError(v, "array"));
    const auto& items = v.Items();
    out.clear();
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto st = Decode(items[i], out[i], options); !st) return Fail(AtIndex(st.error(), i));
    }
    return Ok();
  } else if constexpr (IsStdArray<T>::value) {
    if (v.IsNull()) return Ok();
    if (!v.IsArray()) return Fail(KindError(v, "array"));
    const auto& items = v.Items();
    if (items.size() != out.size()) return Fail(KindError(v, "array of " + std::to_string(out.size()) + " elements"));
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto st = Decode(items[i], out[i], options); !st) return Fail(AtIndex(st.error(), i));
    }
    return Ok();
  } else if constexpr (IsSortedMap<T>::value || IsHashMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsObject()) return Fail(KindError(v, "object"));
    for (const Member& m : v.Members()) {
      typename T::mapped_type& slot = out[m.key];
      if (auto st = Decode(m.value, slot, options); !st) return Fail(AtKey(st.error(), m.key));
    }
    return Ok();
  } else if constexpr (HasFromJSON<T>) {
    return FromJSON(v, out, options);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no JSON reading for this type: declare FromJSON(const json::Value&, T&, const json::DecodeOptions&)");
  }
}

template <class T>
Status Unmarshal(std::string_view text, T& out, const DecodeOptions& options) {
  ParseOptions po;
  po.limits = options.limits;
  po.allowDuplicateKeys = options.allowDuplicateKeys;
  auto v = Parse(text, po);
  if (!v) return Fail(std::move(v).error());
  return Decode(*v, out, options);
}

}  // namespace quillomar::json
