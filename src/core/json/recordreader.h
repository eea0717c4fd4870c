// Streaming reading of records straight from the tokenizer, for decoders of stored formats whose payloads are too
// large, or read too often, to build a Value first (trees, index nodes, manifests). The reader walks objects member by
// member and lists element by element; the decoder decides what each member is and what its failures say.
//
// Reading rules of the helpers below, the same as Decode's: null reads as nothing (the target keeps its value), a
// value of another kind than the one asked for fails with ErrType ("cannot decode array into string"), integers must
// be exact and fit in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/format.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::json {

// "cannot decode <kind> into <what>" for a value that starts with `first` (object, array, string, number, bool, null),
// wrapping ErrType.
Error KindError(TokenKind first, std::string_view what);
// "unknown field %q", wrapping ErrUnknownField.
Error UnknownFieldError(std::string_view key);
// The declared name a member key binds to, as record binding matches fields: the exact name, else the first that
// equals it ignoring letter case (ASCII, then Unicode simple folding). -1 when none does.
int MatchField(std::string_view key, std::span<const std::string_view> names);

struct RecordReaderOptions {
  TokenizerOptions tokens;
  // Refuse a member name given twice (byte for byte) in an object read through Members, with the tokenizer's
  // message and ErrDuplicateKey but without a key set for every object at every level.
  bool rejectRepeatedMembers = false;
  // Read a value of the wrong kind to its end before failing with the kind error, so that a value that is broken
  // further on reports that fault first, as Decode does (it reads the whole text before decoding). Otherwise the
  // kind error comes as soon as the first token shows it.
  bool kindErrorAfterValue = false;
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view input, const RecordReaderOptions& options = {});
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The first token of the next value (or the end of the input).
  Result<Token> Next() { return tok_.Next(); }

  // Reads the object whose first token is `first` member by member: `member(key)` is called with each key (a
  // std::string, or a std::string_view valid until the callback returns when it takes one) and must read the
  // member's value; its failure ends the reading unchanged. null reads as nothing;
  // another kind fails with KindError(first, what).
  template <class Member>
  Status Members(const Token& first, std::string_view what, Member&& member);
  // Reads an object of declared members: `member(index)` reads the value of the name `names[index]` binds to (as
  // MatchField binds); any other name fails with UnknownFieldError, and a member's failure is placed at its key.
  template <class Member>
  Status DeclaredMembers(const Token& first, std::span<const std::string_view> names, Member&& member) {
    return Members(first, "object", [&](const std::string& key) -> Status {
      const int index = MatchField(key, names);
      if (index < 0) return Fail(UnknownFieldError(key));
      if (auto st = member(index); !st) return Fail(AtKey(st.error(), key));
      return Ok();
    });
  }
  // Reads the list whose first token is `first` element by element: `element(index)` is called while another
  // element follows and must read all of it, its first token included (so that the element's failures, a broken
  // first token too, are its own); its failure ends the reading unchanged. null reads as nothing; another kind fails
  // with KindError(first, what).
  template <class Element>
  Status Elements(const Token& first, std::string_view what, Element&& element);

  // A string, or null (out keeps its value).
  Status Text(const Token& v, std::string& out);
  // An integer without fraction or exponent that fits in 64 bits, or null (out keeps its value).
  Status Int(const Token& v, int64_t& out);
  // Text and Int of the next value.
  Status NextText(std::string& out);
  Status NextInt(int64_t& out);
  // The failure of a value of the wrong kind: KindError(first, what), after the rest of the value has been read
  // when the options ask for it.
  Status WrongKind(const Token& first, std::string_view what);
  // Reads the rest of the value whose first token is `first`.
  Status Skip(const Token& first);
  // Reads the rest of the value whose first token is `first` and returns its exact text.
  Result<std::string_view> Raw(const Token& first);
  // Reads the next value whole, for members whose content is free-form and goes to the ordinary decoding.
  Result<Value> ReadValue() { return json::ReadValue(tok_); }
  // Whether only white space is left.
  bool AtEnd() { return tok_.PeekByte() == -1; }

  std::string_view Input() const { return tok_.Input(); }
  size_t Depth() const { return tok_.Depth(); }

 private:
  Status RepeatedMember(std::string_view key);
  // Whether text lies within the input (and so outlives every read).
  bool InInput(std::string_view text) const {
    const auto at = reinterpret_cast<uintptr_t>(text.data());
    const auto begin = reinterpret_cast<uintptr_t>(tok_.Input().data());
    return at >= begin && at + text.size() <= begin + tok_.Input().size();
  }

  Tokenizer tok_;
  bool rejectRepeated_;
  bool kindAfterValue_;
};

template <class Member>
Status RecordReader::Members(const Token& first, std::string_view what, Member&& member) {
  if (first.kind == TokenKind::kNull) return Ok();
  if (first.kind != TokenKind::kBeginObject) return WrongKind(first, what);
  // A callback that takes the key as a std::string_view is handed the key where it stands in the input, without a
  // copy, unless escapes made the tokenizer unescape it into a buffer that the value's tokens overwrite.
  constexpr bool kKeyView = std::is_invocable_v<Member&, std::string_view>;
  std::string unescaped;
  // Objects of records hold a handful of members: a list beats a hash set.
  std::vector<std::string> seen;
  for (;;) {
    auto k = tok_.Next();
    if (!k) return Fail(std::move(k).error());
    if (k->kind == TokenKind::kEndObject) return Ok();
    if (rejectRepeated_) {
      for (const std::string& s : seen) {
        if (s == k->text) return RepeatedMember(k->text);
      }
      seen.emplace_back(k->text);
    }
    if constexpr (kKeyView) {
      std::string_view key = k->text;
      if (!InInput(key)) key = unescaped.assign(key);
      QUILLOMAR_TRY(member(key));
    } else {
      std::string key(k->text);
      QUILLOMAR_TRY(member(key));
    }
  }
}

template <class Element>
Status RecordReader::Elements(const Token& first, std::string_view what, Element&& element) {
  if (first.kind == TokenKind::kNull) return Ok();
  if (first.kind != TokenKind::kBeginArray) return WrongKind(first, what);
  for (size_t i = 0;; ++i) {
    if (tok_.PeekByte() == ']') {
      auto end = tok_.Next();
      if (!end) return Fail(std::move(end).error());
      return Ok();
    }
    QUILLOMAR_TRY(element(i));
  }
}

}  // namespace quillomar::json
