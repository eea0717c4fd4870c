// The writers. Strings are escaped eight bytes at a time; objects of a sorted style are either written in sorted
// order directly (Values) or reordered in place when they close (members streamed by record encoders).
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/base64.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/json/internal.h"
#include "core/json/json.h"

namespace quillomar::json {

namespace writer_detail {

constexpr char kHex[] = "0123456789abcdef";

// Escapes of the ASCII bytes that need one (0 means the byte is written as it is, 'u' means \u00xx).
struct EscapeTable {
  char code[128] = {};
  constexpr EscapeTable(bool html) {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[0x08] = 'b';
    code[0x0C] = 'f';
    code[0x0A] = 'n';
    code[0x0D] = 'r';
    code[0x09] = 't';
    code[0x22] = '"';
    code[0x5C] = '\\';
    if (html) {
      code[0x3C] = 'u';  // <
      code[0x3E] = 'u';  // >
      code[0x26] = 'u';  // &
    }
  }
};
constexpr EscapeTable kEscapeHTML(true);
constexpr EscapeTable kEscapePlain(false);

size_t SkipSafe(const char* s, size_t i, size_t n, bool html) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const uint64_t m = internal::Attention(internal::Load8(s + i), html);
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) / 8);
      i += 8;
    }
  }
  const EscapeTable& table = html ? kEscapeHTML : kEscapePlain;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || table.code[c] != 0) return i;
    ++i;
  }
  return i;
}

bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

}  // namespace writer_detail

void AppendQuoted(std::string& out, std::string_view str, bool escapeHTML) {
  using writer_detail::kHex;
  const writer_detail::EscapeTable& table = escapeHTML ? writer_detail::kEscapeHTML : writer_detail::kEscapePlain;
  const char* s = str.data();
  const size_t n = str.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0;
  size_t i = 0;
  for (;;) {
    i = writer_detail::SkipSafe(s, i, n, escapeHTML);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s + run, i - run);
      const char code = table.code[c];
      if (code == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      } else {
        const char esc[2] = {'\\', code};
        out.append(esc, 2);
      }
      run = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(str.substr(i, std::min<size_t>(4, n - i)));
    if (r.size == 1) {
      out.append(s + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s + run, i - run);
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += r.size;
  }
  out.append(s + run, n - run);
  out += '"';
}

// ---- Writer ----

Writer::Writer(std::string& out, const Style& style) : out_(out), style_(style) {}

Writer::~Writer() = default;

void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::FailDepth() {
  Fail(Error::Wrap(Format("JSON nesting exceeds limit of %d", kMaxDepth), {ErrDepthLimit()}));
}

void Writer::Newline(size_t depth) {
  if (style_.indent.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_.append(style_.indent);
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (frames_.empty()) {
    if (rootDone_) {
      Fail(Error("json writer: more than one top-level value"));
      return false;
    }
    return true;
  }
  Frame& f = frames_.back();
  if (f.object) {
    if (!f.keyPending) {
      Fail(Error("json writer: object member without a key"));
      return false;
    }
    f.keyPending = false;
    return true;
  }
  if (f.count++ > 0) out_ += ',';
  Newline(frames_.size());
  return true;
}

void Writer::AfterValue() {
  if (frames_.empty()) rootDone_ = true;
}

void Writer::Begin(bool object) {
  if (!BeforeValue()) return;
  if (frames_.size() >= kMaxDepth) {
    FailDepth();
    return;
  }
  out_ += object ? '{' : '[';
  Frame f;
  f.object = object;
  f.memberBase = members_.size();
  f.keyBase = keys_.size();
  frames_.push_back(f);
}

void Writer::End(bool object) {
  if (err_) return;
  if (frames_.empty() || frames_.back().object != object) {
    Fail(Error(object ? "json writer: EndObject without an open object" : "json writer: EndArray without an open array"));
    return;
  }
  Frame& f = frames_.back();
  if (f.keyPending) {
    Fail(Error("json writer: object closed after a key without a value"));
    return;
  }
  if (object && style_.sortKeys) SortMembers(f);
  const size_t count = f.count;
  frames_.pop_back();
  if (count > 0) Newline(frames_.size());
  out_ += object ? '}' : ']';
  AfterValue();
}

void Writer::BeginObject() { Begin(true); }
void Writer::EndObject() { End(true); }
void Writer::BeginArray() { Begin(false); }
void Writer::EndArray() { End(false); }

void Writer::Key(std::string_view key) {
  if (err_) return;
  if (frames_.empty() || !frames_.back().object || frames_.back().keyPending) {
    Fail(Error("json writer: key outside an object or after another key"));
    return;
  }
  Frame& f = frames_.back();
  if (style_.sortKeys && f.count > 0) members_.back().end = out_.size();
  if (f.count++ > 0) out_ += ',';
  Newline(frames_.size());
  if (style_.sortKeys) {
    members_.push_back(PendingMember{keys_.size(), key.size(), out_.size(), 0});
    keys_.append(key);
  }
  AppendQuoted(out_, key, style_.escapeHTML);
  out_ += ':';
  if (!style_.indent.empty()) out_ += ' ';
  f.keyPending = true;
}

// Reorders the members of the object that is closing by their raw key bytes. The members lie one after the other
// between the same separators, so the region is rebuilt from a copy in sorted order.
void Writer::SortMembers(Frame& f) {
  const size_t base = f.memberBase;
  const size_t n = members_.size() - base;
  if (n > 0) members_.back().end = out_.size();
  const auto keyOf = [this](const PendingMember& m) {
    return std::string_view(keys_).substr(m.keyOffset, m.keyLength);
  };
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = !writer_detail::KeyLess(keyOf(members_[base + i]), keyOf(members_[base + i - 1]));
  }
  if (!sorted) {
    // Members lie one after the other, each pair split by the same separator ("," and any indentation).
    const size_t regionStart = members_[base].start;
    const size_t sepStart = members_[base].end;
    const size_t sepEnd = members_[base + 1].start;
    std::stable_sort(members_.begin() + static_cast<ptrdiff_t>(base), members_.end(),
                     [&](const PendingMember& a, const PendingMember& b) {
                       return writer_detail::KeyLess(keyOf(a), keyOf(b));
                     });
    tmp_.assign(out_, regionStart, out_.size() - regionStart);
    out_.resize(regionStart);
    const std::string_view copy(tmp_);
    const std::string_view sep = copy.substr(sepStart - regionStart, sepEnd - sepStart);
    for (size_t i = base; i < members_.size(); ++i) {
      if (i > base) out_.append(sep);
      const PendingMember& m = members_[i];
      out_.append(copy.substr(m.start - regionStart, m.end - m.start));
    }
  }
  members_.resize(base);
  keys_.resize(f.keyBase);
}

void Writer::String(std::string_view s) {
  if (!BeforeValue()) return;
  AppendQuoted(out_, s, style_.escapeHTML);
  AfterValue();
}

void Writer::Bool(bool b) {
  if (!BeforeValue()) return;
  out_.append(b ? "true" : "false");
  AfterValue();
}

void Writer::Null() {
  if (!BeforeValue()) return;
  out_.append("null");
  AfterValue();
}

void Writer::Int(int64_t v) {
  if (!BeforeValue()) return;
  AppendInt(out_, v);
  AfterValue();
}

void Writer::Uint(uint64_t v) {
  if (!BeforeValue()) return;
  AppendUint(out_, v);
  AfterValue();
}

void Writer::Double(double v) {
  if (err_) return;
  if (!std::isfinite(v)) {
    Fail(Error::Wrap(Format("unsupported JSON value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")),
                     {ErrUnsupportedValue()}));
    return;
  }
  if (!BeforeValue()) return;
  AppendDouble(out_, v);
  AfterValue();
}

void Writer::Float(float v) {
  if (err_) return;
  if (!std::isfinite(v)) {
    Double(static_cast<double>(v));
    return;
  }
  if (!BeforeValue()) return;
  AppendFloat(out_, v);
  AfterValue();
}

void Writer::RawNumber(std::string_view text) {
  if (err_) return;
  if (!IsNumberText(text)) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
      Fail(Error::Wrap(Format("unsupported JSON value: %s", text), {ErrUnsupportedValue()}));
    } else {
      Fail(Error::Wrap(Format("invalid JSON number literal %q", text), {ErrUnsupportedValue()}));
    }
    return;
  }
  if (!BeforeValue()) return;
  out_.append(text);
  AfterValue();
}

void Writer::Bytes(std::span<const uint8_t> data) { String(Base64Encode(data)); }

void Writer::WriteValue(const Value& v) {
  if (!BeforeValue()) return;
  WriteValueAt(v, frames_.size(), style_.sortKeys);
  AfterValue();
}

// Writes v (its separator already written) at the given nesting depth, recursively; depth is bounded by kMaxDepth.
void Writer::WriteValueAt(const Value& v, size_t depth, bool sort) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out_.append("null");
      return;
    case Value::Kind::kBool:
      out_.append(v.AsBool() ? "true" : "false");
      return;
    case Value::Kind::kNumber: {
      const std::string& text = v.Text();
      if (!IsNumberText(text)) {
        if (text == "NaN" || text == "+Inf" || text == "-Inf") {
          Fail(Error::Wrap(Format("unsupported JSON value: %s", text), {ErrUnsupportedValue()}));
        } else {
          Fail(Error::Wrap(Format("invalid JSON number literal %q", text), {ErrUnsupportedValue()}));
        }
        return;
      }
      out_.append(text);
      return;
    }
    case Value::Kind::kString:
      AppendQuoted(out_, v.Text(), style_.escapeHTML);
      return;
    case Value::Kind::kArray: {
      if (depth >= kMaxDepth) {
        FailDepth();
        return;
      }
      const auto& items = v.Items();
      out_ += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out_ += ',';
        Newline(depth + 1);
        WriteValueAt(items[i], depth + 1, sort);
        if (err_) return;
      }
      if (!items.empty()) Newline(depth);
      out_ += ']';
      return;
    }
    case Value::Kind::kObject: {
      if (depth >= kMaxDepth) {
        FailDepth();
        return;
      }
      const auto& members = v.Members();
      const size_t n = members.size();
      bool inOrder = true;
      if (sort) {
        for (size_t i = 1; i < n && inOrder; ++i) inOrder = !(members[i].key < members[i - 1].key);
      }
      // When a reorder is needed, the order lives in order_[base, base + n) while children push after it.
      const size_t base = order_.size();
      if (!inOrder) {
        for (size_t i = 0; i < n; ++i) order_.push_back(static_cast<uint32_t>(i));
        std::stable_sort(order_.begin() + static_cast<ptrdiff_t>(base), order_.end(),
                         [&members](uint32_t a, uint32_t b) { return members[a].key < members[b].key; });
      }
      out_ += '{';
      for (size_t i = 0; i < n; ++i) {
        const Member& m = members[inOrder ? i : order_[base + i]];
        if (i > 0) out_ += ',';
        Newline(depth + 1);
        AppendQuoted(out_, m.key, style_.escapeHTML);
        out_ += ':';
        if (!style_.indent.empty()) out_ += ' ';
        WriteValueAt(m.value, depth + 1, sort);
        if (err_) break;
      }
      order_.resize(base);
      if (err_) return;
      if (n > 0) Newline(depth);
      out_ += '}';
      return;
    }
  }
}

Status Writer::Finish() {
  if (err_) return quillomar::Fail(*err_);
  if (!frames_.empty()) return quillomar::Fail(Error("json writer: unfinished object or array"));
  if (!rootDone_) return quillomar::Fail(Error("json writer: nothing written"));
  if (style_.finalNewline) out_ += '\n';
  return Ok();
}

// ---- whole documents ----

Result<std::string> Write(const Value& v, const Style& style) {
  std::string out;
  out.reserve(256);
  Writer w(out, style);
  w.WriteValue(v);
  QUILLOMAR_TRY(w.Finish());
  return out;
}

Result<std::string> Canonical(const Value& v) { return Write(v, kCanonical); }

Result<std::string> WriteTopLevelSorted(const Value& v, const Style& style) {
  if (!v.IsObject()) return Write(v, style);
  std::vector<const Member*> members;
  members.reserve(v.Members().size());
  for (const Member& m : v.Members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  Style flat = style;
  flat.sortKeys = false;
  std::string out;
  Writer w(out, flat);
  w.BeginObject();
  for (const Member* m : members) {
    w.Key(m->key);
    w.WriteValue(m->value);
  }
  w.EndObject();
  QUILLOMAR_TRY(w.Finish());
  return out;
}

Status AppendCanonical(std::string& out, const Value& v) {
  const size_t mark = out.size();
  Writer w(out, kCanonical);
  w.WriteValue(v);
  auto st = w.Finish();
  if (!st) out.resize(mark);
  return st;
}

}  // namespace quillomar::json
