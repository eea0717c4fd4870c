// libFuzzer target for the lease file decoder: any bytes decode or fail without crashing, and an accepted lease
// encodes to text that decodes to the same lease.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usecase/tempdirlease/lease.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::tempdirlease;
  auto lease = DecodeLease(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lease) return 0;
  auto again = DecodeLease(EncodeLease(*lease));
  if (!again || again->pid != lease->pid || again->identity != lease->identity ||
      !(again->createdAt == lease->createdAt)) {
    std::abort();
  }
  return 0;
}
