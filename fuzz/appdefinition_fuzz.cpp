// libFuzzer target for the App definition and Delivery decoders, which read payloads from other devices:
// - any payload is checked by the definition entry for the domain "apps" without a crash;
// - a Delivery configuration, Preset or object that decodes strictly encodes canonically, and that encoding decodes
//   to the same bytes; validation never crashes;
// - a valid Preset merged with itself is complete, reports no field and gives the Preset back;
// - the description mention parser reads any text.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/definitions.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/mentions.h"
#include "core/PortableContractLib/model/presetmerge.h"

namespace appdefinition_fuzz {

using namespace quillomar;
using namespace quillomar::portable;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class Record>
void RoundTrip(std::string_view payload, const std::function<void(const Record&)>& validate) {
  Record record;
  if (!DecodeStrict(payload, record)) return;
  auto encoded = EncodeCanonical(record);
  if (!encoded) return;  // a kept number JSON cannot write back is refused by the writer, never written wrongly
  Record again;
  Check(DecodeStrict(*encoded, again).has_value());
  auto second = EncodeCanonical(again);
  Check(second && *second == *encoded);
  validate(record);
}

}  // namespace appdefinition_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace appdefinition_fuzz;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DecodeAndValidate("apps", in, "app");
  (void)DecodeApp(in);
  RoundTrip<DeliveryConfiguration>(in, [](const DeliveryConfiguration& c) { (void)ValidateDeliveryConfiguration(c); });
  RoundTrip<DeliveryObject>(in, [](const DeliveryObject& o) { (void)validateDeliveryObjects({o}, true); });
  RoundTrip<DeliveryPresetDefinition>(in, [](const DeliveryPresetDefinition& p) {
    if (!ValidateDeliveryPreset(p)) return;
    auto merged = MergeDeliveryPresets(p, p, p, {});
    Check(merged && merged->Complete && merged->Fields.empty() && merged->Value && *merged->Value == p);
  });
  for (const DescriptionMention& m : DescriptionMentions(in)) Check(!m.Kind.empty());
  return 0;
}
