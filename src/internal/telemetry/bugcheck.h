// System-crash detection: at every start a check reads the system's event log for stop errors and unexpected
// restarts since the last check, attributes each to the previous run's VM activity, logs and reports it.
//
// The event-log query is a parameter. This build has no system event log of that kind: DefaultEventLogQuery is
// absent and bugcheckMinidumpDir is empty, so the check runs only where a caller supplies a query (tests replay
// recorded XML).
//
// last-bugcheck.json, a list of (indented by two spaces):
//   {"time":"<RFC 3339>","source":"bugcheck"|"kernel-power-41","code":159,"params":["0x3",...],"dump":"<path>",
//    "vmsRunning":true,"vms":{<VMActivity>},"osBuild":"22631.4317"}   (params, dump, vms, osBuild left out when empty)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "internal/telemetry/logs.h"
#include "internal/telemetry/reporter.h"
#include "internal/telemetry/vmactivity.h"

namespace quillomar::telemetry {

struct bugcheckEvent {
  std::string Provider;
  int64_t ID = 0;
  quillomar::Time Time;
  std::map<std::string, std::string> Data;
};

struct Bugcheck {
  quillomar::Time time;
  std::string source;
  uint64_t code = 0;
  std::vector<std::string> params;
  std::string dump;
  bool vmsRunning = false;
  std::optional<VMActivity> vms;
  std::string osBuild;

  // "0x%08X" of the code: 0x0000009F.
  std::string CodeHex() const;
};

struct ParsedBugcheckEvents {
  std::vector<bugcheckEvent> events;
  std::optional<Error> err;  // an XML error, beside the events read before it
};

// Reads the event-log tool's XML output: a stream of Event elements without a single root.
ParsedBugcheckEvents parseBugcheckEvents(std::string_view xml);

struct WERBugcheck {
  uint64_t code = 0;
  std::vector<std::string> params;
};
// "0x0000009f (0x3, 0x4, 0x5, 0x6)": nothing when the code is not hexadecimal.
std::optional<WERBugcheck> parseWERBugcheck(std::string_view param1);

std::vector<Bugcheck> selectBugchecks(const std::vector<bugcheckEvent>& events, const quillomar::Time& since,
                                      const std::optional<VMActivity>& previous);

// Runs the check against the log set's directory with the query; logs what it finds and writes last-bugcheck.json.
std::vector<Bugcheck> checkBugchecks(Logs* logs, const EventLogQuery& query, const quillomar::Time& now);

// The system's minidump directory; empty in this build.
std::string bugcheckMinidumpDir();
// The system's build text; empty in this build.
std::string osBuild();
// The system's event-log query; absent in this build.
EventLogQuery DefaultEventLogQuery();

std::string EncodeBugchecks(const std::vector<Bugcheck>& list);
Result<std::vector<Bugcheck>> DecodeBugchecks(std::string_view text);

}  // namespace quillomar::telemetry
