#include "core/timezones/timezones.h"

#include <algorithm>

namespace quillomar::timezones {
namespace generated {
extern const std::string_view kNames[];
extern const size_t kNameCount;
}  // namespace generated

bool KnownTimeZoneName(std::string_view name) {
  if (name == "Local") return true;
  return std::binary_search(generated::kNames, generated::kNames + generated::kNameCount, name);
}

size_t PinnedTimeZoneNameCount() { return generated::kNameCount; }

}  // namespace quillomar::timezones
