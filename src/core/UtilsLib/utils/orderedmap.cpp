#include "core/UtilsLib/utils/orderedmap.h"

#include "core/base/utf8.h"

namespace quillomar::utils {

namespace orderedmap_detail {

Error KeyConversionError(std::string_view text) {
  return Errorf("OrderMaintainMap: key %q is not an integer", text);
}

// The default text of a token in messages: its text for strings and numbers, its spelling otherwise.
std::string_view TokenText(const json::Token& tok) {
  switch (tok.kind) {
    case json::TokenKind::kKey:
    case json::TokenKind::kString:
    case json::TokenKind::kNumber:
      return tok.text;
    default:
      return json::TokenKindName(tok.kind);
  }
}

Status ReadEntries(std::string_view text, const EntryFn& entry) {
  text = TrimSpace(text);
  if (text == "null") return Ok();
  // A stream, so that a second value is reported here as a trailing token rather than by the tokenizer.
  json::TokenizerOptions options;
  options.multipleValues = true;
  json::Tokenizer tokens(text, options);
  auto first = tokens.Next();
  if (!first) return Fail(std::move(first).error());
  if (first->kind == json::TokenKind::kEnd) {
    return Fail(Error::Wrap("unexpected end of JSON input", {json::ErrUnexpectedEnd()}));
  }
  if (first->kind != json::TokenKind::kBeginObject) return Failf("OrderMaintainMap: expected JSON object");
  for (;;) {
    const int next = tokens.PeekByte();
    if (next == '}' || next == ']') {
      auto close = tokens.Next();
      if (!close) return Fail(std::move(close).error());
      if (close->kind != json::TokenKind::kEndObject) return Failf("OrderMaintainMap: expected end of object");
      auto extra = tokens.Next();
      if (!extra) return Fail(std::move(extra).error());
      if (extra->kind != json::TokenKind::kEnd) {
        return Failf("OrderMaintainMap: unexpected trailing token %v", TokenText(*extra));
      }
      return Ok();
    }
    auto key = tokens.Next();
    if (!key) return Fail(std::move(key).error());
    if (key->kind != json::TokenKind::kKey) return Failf("OrderMaintainMap: expected string key");
    const std::string name(key->text);
    auto value = json::ReadValue(tokens);
    if (!value) return Fail(std::move(value).error());
    QUILLOMAR_TRY(entry(name, *value));
  }
}

}  // namespace orderedmap_detail

}  // namespace quillomar::utils
