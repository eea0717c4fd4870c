// libFuzzer target for contained path resolution: any path below a fixed root resolves or fails without crashing,
// and a path with a refused component never resolves.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usecase/pathcontain/pathcontain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  const std::string rel(reinterpret_cast<const char*>(data), size);
  if (rel.find('\0') != std::string::npos) return 0;
  const std::string path = "/tmp/" + rel;
  auto r = pathcontain::Resolve("/tmp", path);
  // A ":" anywhere is a refused component, so such a path never resolves.
  if (r && rel.find(':') != std::string::npos) std::abort();
  return 0;
}
