// libFuzzer target for the resume check of an installer download: any header text and offset are judged without a
// crash, and an accepted header always begins with the offset that was asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/updater/silent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t offset = 0;
  std::memcpy(&offset, data, 8);
  const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  if (quillomar::updater::contentRangeStartsAt(header, offset)) {
    const std::string want = "bytes " + std::to_string(offset) + "-";
    if (header.substr(0, want.size()) != want) std::abort();
  }
  return 0;
}
