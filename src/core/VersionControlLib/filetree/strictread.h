// Token-level helpers shared by the strict decoders of stored trees and change lists: they read members straight from
// the tokenizer and report failures in the JSON module's words, so that every decoder's errors read alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quillomar::filetree::strictread
