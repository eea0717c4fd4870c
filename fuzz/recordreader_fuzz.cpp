// libFuzzer target for the streaming record reader. The first byte picks the options, the rest is the input. Any input
// must be read or refused without a crash; a walk of the whole document through Members and Elements must accept
// exactly what Parse accepts (repeated members aside, which only the reader may refuse), and the exact text Raw
// returns for a value must read as JSON on its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace recordreader_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads the value that starts with `first`: containers member by member, the values two levels down as raw text.
Status Walk(json::RecordReader& in, const json::Token& first, const json::ParseOptions& parse) {
  if (in.Depth() == 3 && (first.kind == json::TokenKind::kBeginObject || first.kind == json::TokenKind::kBeginArray)) {
    auto raw = in.Raw(first);
    if (!raw) return Fail(raw.error());
    Check(json::Parse(*raw, parse).has_value());
    return Ok();
  }
  if (first.kind == json::TokenKind::kBeginObject) {
    return in.Members(first, "object", [&](const std::string&) -> Status {
      auto v = in.Next();
      if (!v) return Fail(v.error());
      return Walk(in, *v, parse);
    });
  }
  if (first.kind == json::TokenKind::kBeginArray) {
    return in.Elements(first, "array", [&](size_t) -> Status {
      auto v = in.Next();
      if (!v) return Fail(v.error());
      return Walk(in, *v, parse);
    });
  }
  if (first.kind == json::TokenKind::kString) {
    std::string s;
    Check(in.Text(first, s).has_value() && s == first.text);
  } else if (first.kind == json::TokenKind::kNumber) {
    int64_t n = 0;
    const bool isInt = json::ParseInt64(first.text).has_value();
    Check(in.Int(first, n).has_value() == isInt);
  }
  return Ok();
}

}  // namespace recordreader_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  json::RecordReaderOptions options;
  options.tokens.rejectDuplicateKeys = (data[0] & 1) != 0;
  options.rejectRepeatedMembers = (data[0] & 2) != 0;
  options.kindErrorAfterValue = (data[0] & 4) != 0;
  if ((data[0] & 8) != 0) options.tokens.limits = json::kPortableLimits;
  json::ParseOptions parse;
  parse.limits = options.tokens.limits;
  parse.allowDuplicateKeys = !options.tokens.rejectDuplicateKeys;

  json::RecordReader in(input, options);
  auto first = in.Next();
  bool read = first.has_value();
  if (read) read = recordreader_fuzz::Walk(in, *first, parse).has_value();
  if (read) {
    auto end = in.Next();
    read = end.has_value() && end->kind == json::TokenKind::kEnd;
  }
  const bool parsed = json::Parse(input, parse).has_value();
  if (options.rejectRepeatedMembers) {
    if (read) recordreader_fuzz::Check(parsed);
  } else {
    recordreader_fuzz::Check(read == parsed);
  }
  return 0;
}
