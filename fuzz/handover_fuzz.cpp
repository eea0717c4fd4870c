// libFuzzer target for the single-instance hand-over frame, the one input another process hands this program. Any
// frame must be read or refused without a crash; an accepted one must encode back to a frame that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/singleinstance/singleinstance.h"

namespace handover_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace handover_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::platform;
  using handover_fuzz::Check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = DecodeHandOverFrame(in);
  if (!h) return 0;
  auto text = EncodeHandOverText(*h);
  Check(text.has_value());
  auto again = DecodeHandOverFrame(EncodeHandOverFrame(*text));
  Check(again.has_value());
  Check(again->args == h->args && again->workingDir == h->workingDir && again->additionalData == h->additionalData);
  return 0;
}
