// libFuzzer target for sandbox exclusion patterns: translation never crashes, a pattern that passes validation always
// gives a rule, and matching any path with it is safe.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/UtilsLib/sandboxexclusion/sandboxexclusion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the pattern, the rest a path to test.
  const size_t nl = input.find('\n');
  const std::string pattern = input.substr(0, nl);
  const std::string path = nl == std::string::npos ? "" : input.substr(nl + 1);
  auto rule = sandboxexclusion::exclusionRegexp(pattern);
  const std::vector<std::string> list{pattern};
  if (sandboxexclusion::ValidateExclusionPatterns(list)) {
    if (!rule || !rule->has_value()) std::abort();
  }
  (void)sandboxexclusion::PathExcluded(list, path);
  return 0;
}
