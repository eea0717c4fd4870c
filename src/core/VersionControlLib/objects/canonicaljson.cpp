#include "core/VersionControlLib/objects/canonicaljson.h"

#include "core/json/recordreader.h"

namespace quillomar::objects::canonicaljson_detail {

Status checkCanonical(std::string_view text) {
  // Repeated keys are looked for at every level, not only in the objects a record reader walks member by member.
  json::RecordReaderOptions options;
  options.tokens.rejectDuplicateKeys = true;
  json::RecordReader in(text, options);
  auto read = [&]() -> Status {
    auto first = in.Next();
    if (!first) return Fail(first.error());
    QUILLOMAR_TRY(in.Skip(*first));
    auto end = in.Next();
    if (!end) return Fail(end.error());
    return Ok();
  };
  if (auto st = read(); !st) return Failf("canonical JSON: %w", st.error());
  return Ok();
}

}  // namespace quillomar::objects::canonicaljson_detail
