// The IANA time zone names the program knows. The list is pinned at build time from Debian's tzdata package and never
// read from the running system, so two devices agree on which names a record may carry.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillomar::timezones {

// Whether the name is a zone or link of the pinned list ("Europe/Berlin", "UTC"), or "Local".
bool KnownTimeZoneName(std::string_view name);
// The number of names in the pinned list ("Local" not counted).
size_t PinnedTimeZoneNameCount();

}  // namespace quillomar::timezones
