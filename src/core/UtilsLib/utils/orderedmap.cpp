#include "core/UtilsLib/utils/orderedmap.h"

#include "core/base/utf8.h"
#include "core/json/recordreader.h"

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
  json::RecordReaderOptions options;
  options.tokens.multipleValues = true;
  json::RecordReader in(text, options);
  auto first = in.Next();
  if (!first) return Fail(std::move(first).error());
  if (first->kind == json::TokenKind::kEnd) {
    return Fail(Error::Wrap("unexpected end of JSON input", {json::ErrUnexpectedEnd()}));
  }
  if (first->kind != json::TokenKind::kBeginObject) return Failf("OrderMaintainMap: expected JSON object");
  QUILLOMAR_TRY(in.Members(*first, "object", [&](std::string_view key) -> Status {
    auto value = in.ReadValue();
    if (!value) return Fail(std::move(value).error());
    return entry(key, *value);
  }));
  auto extra = in.Next();
  if (!extra) return Fail(std::move(extra).error());
  if (extra->kind != json::TokenKind::kEnd) {
    return Failf("OrderMaintainMap: unexpected trailing token %v", TokenText(*extra));
  }
  return Ok();
}

}  // namespace orderedmap_detail

}  // namespace quillomar::utils
