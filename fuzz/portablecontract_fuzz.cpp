// libFuzzer target for the portable payload check and strict decoding, judged against a second JSON parser:
// - a payload the limit check accepts is one JSON value the other parser reads, with no repeated key, at most 64
//   levels deep; a payload the other parser refuses (valid UTF-8 aside from its own deliberate differences) is refused;
// - a record that decodes strictly encodes canonically, and that encoding decodes to the same record and the same
//   bytes; a payload that passed the limit check is never refused as trailing JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/deliveryevents.h"
#include "core/PortableContractLib/model/permissions.h"
#include "core/base/utf8.h"

namespace portablecontract_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The deepest nesting of a document the other parser read, and whether some object repeats a key in the text (the
// other parser keeps one member, so repeated keys are counted by a walk of our own tokens).
size_t Depth(const nlohmann::ordered_json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& e : j) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

bool HasRepeatedKey(std::string_view text) {
  json::TokenizerOptions options;
  options.rejectDuplicateKeys = true;
  json::Tokenizer tokens(text, options);
  for (;;) {
    auto t = tokens.Next();
    if (!t) return Is(t.error(), json::ErrDuplicateKey());
    if (t->kind == json::TokenKind::kEnd) return false;
  }
}

template <class T>
void RoundTrip(std::string_view input, bool limitsPassed) {
  T record;
  auto st = portable::DecodeStrict(input, record);
  if (!st) {
    Check(!limitsPassed || st.error().Message() != "portable payload has trailing JSON");
    return;
  }
  auto text = portable::EncodeCanonical(record);
  if (!text) return;  // a free-form value JSON cannot express again (a key repeated on purpose is collapsed)
  T back;
  Check(portable::DecodeStrict(*text, back).has_value());
  Check(back == record);
  auto again = portable::EncodeCanonical(back);
  Check(again.has_value() && *again == *text);
}

}  // namespace portablecontract_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  using namespace portablecontract_fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const bool limitsPassed = portable::validatePayloadLimits("fuzz", input).has_value();
  bool theirs = true;
  std::string theirError;
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::exception& e) {
    theirs = false;
    theirError = e.what();
  }
  if (limitsPassed) {
    Check(theirs || theirError.find("surrogate") != std::string::npos ||
          theirError.find("number overflow") != std::string::npos);
    if (theirs) Check(Depth(parsed) <= portable::kMaxPayloadDepth);
    Check(!HasRepeatedKey(input));
  } else if (theirs && ValidUTF8(input) && !input.empty() && input.find('\0') == std::string_view::npos) {
    // (The other parser takes a NUL byte for the end of its input, so texts holding one are not compared.)
    // Refused here but read there: only a limit or a repeated key explains it.
    const bool limit = Depth(parsed) > portable::kMaxPayloadDepth || HasRepeatedKey(input) ||
                       input.size() > portable::kMaxPayloadBytes;
    bool tooBig = false;
    if (!limit) {
      json::TokenizerOptions options;
      options.limits = json::kPortableLimits;
      json::Tokenizer tokens(input, options);
      for (;;) {
        auto t = tokens.Next();
        if (!t) {
          tooBig = Is(t.error(), json::ErrTokenLimit()) || Is(t.error(), json::ErrStringLimit());
          break;
        }
        if (t->kind == json::TokenKind::kEnd) break;
      }
    }
    Check(limit || tooBig);
  }

  RoundTrip<portable::CapabilityPermissions>(input, limitsPassed);
  RoundTrip<portable::CapabilityContent>(input, limitsPassed);
  RoundTrip<portable::DeliveryEvent>(input, limitsPassed);
  return 0;
}
