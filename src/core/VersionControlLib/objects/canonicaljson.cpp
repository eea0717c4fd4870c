#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::objects::canonicaljson_detail {

Status checkCanonical(std::string_view text) {
  json::TokenizerOptions options;
  options.rejectDuplicateKeys = true;
  json::Tokenizer tokens(text, options);
  for (;;) {
    auto t = tokens.Next();
    if (!t) return Failf("canonical JSON: %w", t.error());
    if (t->kind == json::TokenKind::kEnd) return Ok();
  }
}

}  // namespace quillomar::objects::canonicaljson_detail
