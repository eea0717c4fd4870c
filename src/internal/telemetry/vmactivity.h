// The VM activity marker's record, the content of vm-active.json:
//   {"msb":"<tool tag, left out when empty>","live":1,"peak":2,
//    "firstStarted":"<RFC 3339 UTC with fraction>","updated":"<RFC 3339 UTC with fraction>","pid":1234}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::telemetry {

struct VMActivity {
  std::string msb;
  int64_t live = 0;
  int64_t peak = 0;
  Time firstStarted;  // the zero time: unset
  Time updated;
  int64_t pid = 0;
};

// The compact JSON text, keys in the order above.
std::string EncodeVMActivity(const VMActivity& a);

// Reads what can be read: a member of the wrong kind or a time that does not parse stays zero, and a text that is
// not a JSON object gives the zero record.
VMActivity DecodeVMActivity(std::string_view text);

}  // namespace quillomar::telemetry
