// libFuzzer target for the Outcome page cursor that comes back from the front end, and for stored Outcome group
// records. The first byte picks the decoder; the rest is its input. Besides not crashing:
// - a cursor that parses writes a cursor text that parses to the same root and last key;
// - a group record that decodes re-encodes to bytes that decode to an equal group.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/outcomeorder.h"
#include "core/PortableContractLib/store/outcomes.h"

namespace outcomecursor_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Cursor(std::string_view input) {
  auto parsed = store::ParseFolderOutcomeCursor(input);
  if (!parsed) return;
  Check(!parsed->After.empty());
  auto text = store::FolderOutcomeCursor(parsed->Root, parsed->After);
  Check(text.has_value());
  auto again = store::ParseFolderOutcomeCursor(*text);
  Check(again.has_value() && again->Root == parsed->Root && again->After == parsed->After);
}

void Group(std::string_view input) {
  store::OutcomeGroupSnapshot group;
  if (!portable::DecodeStrict(input, group)) return;
  (void)portable::ValidateOutcomeGroup(group.Definition());
  auto encoded = portable::EncodeCanonical(group);
  if (!encoded) return;  // a value JSON cannot express, such as a repeated key in free-form content
  store::OutcomeGroupSnapshot again;
  Check(static_cast<bool>(portable::DecodeStrict(*encoded, again)));
  Check(again == group);
}

}  // namespace outcomecursor_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    outcomecursor_fuzz::Cursor(input);
  } else {
    outcomecursor_fuzz::Group(input);
  }
  return 0;
}
