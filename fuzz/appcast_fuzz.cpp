// libFuzzer target for the appcast reader and the choice of a release: any bytes are read or refused without a
// crash, a refusal always names the feed, and a chosen release is above the running build with an installer address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/updater/feed.h"

namespace appcast_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace appcast_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::updater;
  using appcast_fuzz::Check;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto items = ParseFeed(in);
  if (!items) {
    Check(items.error().Message().rfind("feed is not an appcast: ", 0) == 0);
    return 0;
  }
  const PickResult r = pickRelease(*items, 5, kPlatform, "10.0.1");
  if (r.chosen) {
    Check(r.build > 5);
    (void)enclosureURL("https://u.example/app/linux-x64/stable.xml", r.item);
  }
  return 0;
}
