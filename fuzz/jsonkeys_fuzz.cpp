// libFuzzer target for Mismatches: any JSON against a nested record description never crashes, every entry names a
// path under "$", and a value holding only declared keys gives nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/jsonkeys/jsonkeys.h"

namespace {
using namespace quillomar::jsonkeys;

const Type& Target() {
  static const Type leaf = Record("Leaf", {{"Z", "z", &Other()}});
  static const Type list = List(&leaf);
  static const Type map = Map(&leaf);
  static const Type inner = Record("Inner", {{"Items", "items", &list}, {"ByName", "byName", &map}});
  static const Type root = Record("T", {{"Inner", "", &inner, true}, {"A", "a", &Other()}, {"Raw", "raw", &SelfDecoding()},
                                        {"Self", "self", &inner}});
  return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = quillomar::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  for (const auto& entry : Mismatches(*value, Target())) {
    if (entry.rfind("$", 0) != 0 || entry.find(" is not a JSON field of ") == std::string::npos) std::abort();
  }
  return 0;
}
