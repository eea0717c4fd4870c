// libFuzzer target for the event-log XML reader and the stop-code parameter parser. Any input must be read or refused
// without a crash; events that read must go through the selection, and a parsed stop code must print in its form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/telemetry/bugcheck.h"

namespace bugcheck_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace bugcheck_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::telemetry;
  using bugcheck_fuzz::Check;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ParsedBugcheckEvents parsed = parseBugcheckEvents(in);
  VMActivity vms;
  vms.live = 1;
  auto list = selectBugchecks(parsed.events, quillomar::Time(), vms);
  for (const auto& b : list) Check(b.CodeHex().rfind("0x", 0) == 0);
  Check(list.size() <= parsed.events.size());
  if (auto w = parseWERBugcheck(in)) {
    Bugcheck b;
    b.code = w->code;
    Check(b.CodeHex().size() >= 10);
    for (const auto& p : w->params) Check(!p.empty());
  }
  return 0;
}
