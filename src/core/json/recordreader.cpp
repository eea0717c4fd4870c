#include "core/json/recordreader.h"

#include "core/json/internal.h"

namespace quillomar::json {

Error KindError(TokenKind first, std::string_view what) {
  std::string_view kind = TokenKindName(first);
  if (first == TokenKind::kBeginObject) kind = "object";
  if (first == TokenKind::kBeginArray) kind = "array";
  if (first == TokenKind::kTrue || first == TokenKind::kFalse) kind = "bool";
  return Error::Wrap(Format("cannot decode %s into %s", kind, what), {ErrType()});
}

Error UnknownFieldError(std::string_view key) {
  return Error::Wrap(Format("unknown field %q", key), {ErrUnknownField()});
}

int MatchField(std::string_view key, std::span<const std::string_view> names) {
  return internal::MatchFieldAt(key, names.size(), [&](size_t i) { return names[i]; });
}

RecordReader::RecordReader(std::string_view input, const RecordReaderOptions& options)
    : tok_(input, options.tokens),
      rejectRepeated_(options.rejectRepeatedMembers),
      kindAfterValue_(options.kindErrorAfterValue) {}

Status RecordReader::RepeatedMember(std::string_view key) {
  return Fail(Error::Wrap(Format("JSON object key %q is duplicated", key), {ErrDuplicateKey()}));
}

Status RecordReader::Text(const Token& v, std::string& out) {
  if (v.kind == TokenKind::kString) {
    out.assign(v.text);
    return Ok();
  }
  if (v.kind == TokenKind::kNull) return Ok();
  return WrongKind(v, "string");
}

Status RecordReader::NextText(std::string& out) {
  auto t = Next();
  if (!t) return Fail(std::move(t).error());
  return Text(*t, out);
}

Status RecordReader::NextInt(int64_t& out) {
  auto t = Next();
  if (!t) return Fail(std::move(t).error());
  return Int(*t, out);
}

Status RecordReader::Int(const Token& v, int64_t& out) {
  if (v.kind == TokenKind::kNumber) {
    auto n = ParseInt64(v.text);
    if (!n) return Fail(std::move(n).error());
    out = *n;
    return Ok();
  }
  if (v.kind == TokenKind::kNull) return Ok();
  return WrongKind(v, "int64");
}

Status RecordReader::WrongKind(const Token& first, std::string_view what) {
  // The token's kind is copied first: its text goes with the next read.
  const TokenKind kind = first.kind;
  if (kindAfterValue_) QUILLOMAR_TRY(Skip(first));
  return Fail(KindError(kind, what));
}

Status RecordReader::Skip(const Token& first) {
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return Ok();
  const size_t outer = tok_.Depth() - 1;
  while (tok_.Depth() > outer) {
    auto t = tok_.Next();
    if (!t) return Fail(std::move(t).error());
  }
  return Ok();
}

Result<std::string_view> RecordReader::Raw(const Token& first) {
  const size_t start = first.offset;
  QUILLOMAR_TRY(Skip(first));
  return tok_.Input().substr(start, tok_.Offset() - start);
}

}  // namespace quillomar::json
