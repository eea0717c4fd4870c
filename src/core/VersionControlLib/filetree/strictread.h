// Token-level helpers shared by the strict decoders of stored trees and change lists: they read members straight from
// the tokenizer and report failures in the JSON module's words, so that every decoder's errors read alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/format.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::filetree::strictread {

// "cannot decode <kind> into <what>", wrapping the JSON module's type error.
Error TypeError(json::TokenKind got, std::string_view what);
// "unknown field %q", wrapping the JSON module's unknown-field error.
Error UnknownField(std::string_view key);
// "<where>: <message>", keeping err as the cause.
Error At(std::string_view where, const Error& err);
// A text member: a string, or null (which leaves the field as it is; canonical checks refuse written nulls later).
Status ReadText(const json::Token& v, std::string& out);
// An integer member: a number without fraction or exponent that fits in 64 bits, or null.
Status ReadInt(const json::Token& v, int64_t& out);

// An object read member by member after its first token: null reads as nothing; anything but an object fails as
// "cannot decode ... into <what>". `member(key)` is called with each key and reads the value itself; its failure
// ends the read unchanged.
template <class Member>
Status ReadObject(json::Tokenizer& tok, const json::Token& first, std::string_view what, Member&& member) {
  if (first.kind == json::TokenKind::kNull) return Ok();
  if (first.kind != json::TokenKind::kBeginObject) return Fail(TypeError(first.kind, what));
  for (;;) {
    auto k = tok.Next();
    if (!k) return Fail(k.error());
    if (k->kind == json::TokenKind::kEndObject) return Ok();
    const std::string key(k->text);
    QUILLOMAR_TRY(member(key));
  }
}

// A list read element by element into `out` (emptied first) after its first token: null leaves it empty and sets
// `present` false; anything but a list fails as "cannot decode ... into <what>". Reading stops with `tooMany` before
// an element beyond `limit` is read, so an oversized payload is never held whole. `element(token, item)` reads one
// element from its first token; its failure is reported as "<name>[i]: ...". `reserve` elements are reserved once
// the list is known to be one.
template <class T, class Element>
Status ReadList(json::Tokenizer& tok, const json::Token& first, std::string_view what, std::string_view name,
                size_t limit, const Error& tooMany, size_t reserve, std::vector<T>& out, bool& present,
                Element&& element) {
  out.clear();
  present = first.kind != json::TokenKind::kNull;
  if (!present) return Ok();
  if (first.kind != json::TokenKind::kBeginArray) return Fail(TypeError(first.kind, what));
  out.reserve(reserve);
  for (;;) {
    auto t = tok.Next();
    if (!t) return Fail(t.error());
    if (t->kind == json::TokenKind::kEndArray) return Ok();
    if (out.size() >= limit) return Fail(tooMany);
    T& item = out.emplace_back();
    if (auto st = element(*t, item); !st) return Fail(At(Format("%s[%d]", name, out.size() - 1), st.error()));
  }
}

}  // namespace quillomar::filetree::strictread
