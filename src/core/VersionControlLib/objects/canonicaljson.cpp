#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::objects::canonicaljson_detail {

Status checkCanonical(std::string_view text) {
  json::TokenizerOptions options;
  options.rejectDuplicateKeys = true;
  if (auto st = json::Validate(text, options); !st) return Failf("canonical JSON: %w", st.error());
  return Ok();
}

}  // namespace quillomar::objects::canonicaljson_detail
