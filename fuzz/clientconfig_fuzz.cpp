// libFuzzer target for the client configuration reader: any text is read or refused without a crash, and an accepted
// configuration holds normalised addresses (no trailing "/").
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/clientconfig/clientconfig.h"

namespace clientconfig_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace clientconfig_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::clientconfig;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view edition : {"saas", "enterprise"}) {
    auto c = parseClientConfig(in, edition);
    if (!c) continue;
    clientconfig_fuzz::Check(c->ServerURL.empty() || c->ServerURL.back() != '/');
    clientconfig_fuzz::Check(edition == "enterprise" || !c->ServerURL.empty());
  }
  return 0;
}
