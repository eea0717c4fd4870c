#include "core/VersionControlLib/filetree/strictread.h"

#include "core/base/format.h"

namespace quillomar::filetree::strictread {

Error TypeError(json::TokenKind got, std::string_view what) {
  std::string_view kind = json::TokenKindName(got);
  if (got == json::TokenKind::kBeginObject) kind = "object";
  if (got == json::TokenKind::kBeginArray) kind = "array";
  if (got == json::TokenKind::kTrue || got == json::TokenKind::kFalse) kind = "bool";
  return Error::Wrap(Format("cannot decode %s into %s", kind, what), {json::ErrType()});
}

Error UnknownField(std::string_view key) {
  return Error::Wrap(Format("unknown field %q", key), {json::ErrUnknownField()});
}

Error At(std::string_view where, const Error& err) {
  return Error::Wrap(Format("%s: %s", where, err.Message()), {err});
}

Status ReadText(const json::Token& v, std::string& out) {
  if (v.kind == json::TokenKind::kString) {
    out.assign(v.text);
    return Ok();
  }
  if (v.kind == json::TokenKind::kNull) return Ok();
  return Fail(TypeError(v.kind, "string"));
}

Status ReadInt(const json::Token& v, int64_t& out) {
  if (v.kind == json::TokenKind::kNull) return Ok();
  if (v.kind != json::TokenKind::kNumber) return Fail(TypeError(v.kind, "int64"));
  auto n = json::ParseInt64(v.text);
  if (!n) return Fail(n.error());
  out = *n;
  return Ok();
}

}  // namespace quillomar::filetree::strictread
