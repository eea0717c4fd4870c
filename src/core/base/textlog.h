// The process's general text logger: each line is the local date and time "2006/01/02 15:04:05 " followed by the
// message and one line end (added when the message lacks it). Lines go to standard error until SetOutput replaces
// the writer (the log files install a writer that tees into "debug.log"). Whole lines are written one at a time
// under one lock, so lines from several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/format.h"
#include "core/base/timefmt.h"

namespace quillomar::textlog {

// Receives each finished line, line end included.
using Output = std::function<void(std::string_view line)>;

// Replaces the writer (an empty one restores standard error) and returns the previous one.
Output SetOutput(Output out);
// Writes one line.
void Print(std::string_view message);
template <class... Args>
void Printf(std::string_view fmt, const Args&... args) {
  Print(Format(fmt, args...));
}
// The prefix of a line written at t: t in the local zone as "year/month/day hours:minutes:seconds ".
std::string Prefix(const Time& t);
// Writes text to standard error as it is (the default writer).
void WriteStderr(std::string_view text);

}  // namespace quillomar::textlog
