// libFuzzer target for the Range header of preview answers: whatever the header and the file size, a range that is
// served lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "services/previewfiles.h"

namespace byterange_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace byterange_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::services;
  using byterange_fuzz::Check;
  if (size < 4) return 0;
  uint32_t raw = 0;
  std::memcpy(&raw, data, 4);
  const int64_t fileSize = raw % 100000;
  std::string_view header(reinterpret_cast<const char*>(data + 4), size - 4);
  RangeAnswer a = ParseByteRange(header, fileSize);
  if (a.outcome == RangeOutcome::kPartial) {
    Check(a.range.first >= 0 && a.range.first <= a.range.last && a.range.last < fileSize);
  }
  (void)ParseHTTPDate(header);
  return 0;
}
