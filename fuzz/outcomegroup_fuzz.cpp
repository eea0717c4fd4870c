// libFuzzer target for Outcome groups and review decisions as they arrive from peers. The input is the JSON of a
// group, optionally followed by a NUL byte and the JSON of a decision about it. Besides not crashing:
// - a group that validates re-encodes to bytes that decode and validate again, with the same encoding;
// - validation is a pure function: a second run gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/outcomegroups.h"

namespace outcomegroup_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace outcomegroup_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace outcomegroup_fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view groupText = input.substr(0, split);
  if (!portable::validatePayloadLimits("Outcome", groupText)) return 0;
  portable::OutcomeGroupDefinition group;
  if (!portable::DecodeStrict(groupText, group)) return 0;
  auto first = portable::ValidateOutcomeGroup(group);
  auto second = portable::ValidateOutcomeGroup(group);
  Check(first.has_value() == second.has_value());
  if (!first) return 0;
  auto encoded = portable::EncodeCanonical(group);
  Check(encoded.has_value());
  portable::OutcomeGroupDefinition back;
  Check(portable::DecodeStrict(*encoded, back).has_value());
  Check(portable::ValidateOutcomeGroup(back).has_value());
  Check(*portable::EncodeCanonical(back) == *encoded);
  if (split == std::string_view::npos) return 0;
  portable::OutcomeDecision decision;
  if (!portable::DecodeStrict(input.substr(split + 1), decision)) return 0;
  (void)portable::ValidateOutcomeDecision(group, decision);
  return 0;
}
