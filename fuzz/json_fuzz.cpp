// libFuzzer target for the JSON reader and writers. Any input must be read or refused without a crash, and every
// document that reads must write canonical text that reads back to the same canonical text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace json_fuzz {

using namespace quillomar;

struct Sample {
  std::string name;
  int64_t count = 0;
  std::vector<double> ratios;
  json::Value extra;
};
Status FromJSON(const json::Value& v, Sample& s, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("name", &s.name)
      .Field("count", &s.count)
      .Field("ratios", &s.ratios)
      .Field("extra", &s.extra)
      .Finish();
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace json_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The token scan of portable payloads: a stream with every limit and duplicate detection.
  json::TokenizerOptions scan;
  scan.limits = json::kPortableLimits;
  scan.multipleValues = true;
  scan.rejectDuplicateKeys = true;
  json::Tokenizer tokens(input, scan);
  for (;;) {
    auto tok = tokens.Next();
    if (!tok || tok->kind == json::TokenKind::kEnd) break;
    json_fuzz::Check(tokens.Depth() <= json::kPortableLimits.maxDepth);
  }

  // Limits switched off: nesting is still capped.
  json::ParseOptions open;
  open.limits.maxDepth = json::kNoLimit;
  open.allowDuplicateKeys = true;
  auto value = json::Parse(input, open);
  if (!value) return 0;

  auto canonical = json::Canonical(*value);
  json_fuzz::Check(canonical.has_value());
  auto again = json::Parse(*canonical, open);
  json_fuzz::Check(again.has_value());
  auto twice = json::Canonical(*again);
  json_fuzz::Check(twice.has_value() && *twice == *canonical);

  for (const json::Style& style : {json::kCompact, json::kPlain, json::kFile}) {
    auto text = json::Write(*value, style);
    json_fuzz::Check(text.has_value());
    auto back = json::Parse(*text, open);
    json_fuzz::Check(back.has_value() && *back == *value);
  }

  json_fuzz::Sample sample;
  (void)json::Decode(*value, sample);
  return 0;
}
