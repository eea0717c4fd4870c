// The VM activity marker: while sandbox VMs run, vm-active.json in the log directory says how many, since when and
// with which microVM tool, so that the next start can attribute a system crash to VM activity.
//
// Thread safety: VMStarted and VMStopped may be called from any thread; they serialise on one process-wide lock and
// write the marker under it (taking, in order, that lock, briefly the current-log-set slot, and the set's own lock).
#pragma once

#include <optional>
#include <string_view>

#include "internal/telemetry/vmactivity.h"

namespace quillomar::telemetry {

// A VM slot was taken; tag is the microVM tool's release tag (kept when not empty).
void VMStarted(std::string_view tag);
// A VM slot was released.
void VMStopped();

// Renames dir's vm-active.json to last-vm-active.json and returns what it held; nothing when it cannot be read.
std::optional<VMActivity> takePreviousVMActivity(std::string_view dir);

// Test seam: forgets the counters (live, peak, tag, first started).
void ResetVMCountersForTesting();

}  // namespace quillomar::telemetry
