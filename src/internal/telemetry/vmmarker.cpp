#include "internal/telemetry/vmmarker.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "internal/telemetry/fileutil.h"
#include "internal/telemetry/logs.h"
#include "platform/fs.h"

namespace quillomar::telemetry {

namespace vmmarker_detail {

struct Counters {
  std::mutex mu;
  int64_t live = 0;
  int64_t peak = 0;
  std::string tag;
  Time firstStarted;
};

Counters& TheCounters() {
  static Counters* c = new Counters();  // lives for the process
  return *c;
}

// Called with the counters' lock held.
void WriteMarkerLocked(Counters& c) {
  LogsPtr logs = CurrentLogs();
  if (!logs) return;
  if (c.live > 0) {
    VMActivity a;
    a.msb = c.tag;
    a.live = c.live;
    a.peak = c.peak;
    a.firstStarted = c.firstStarted;
    a.updated = Time::Now();
    a.pid = static_cast<int64_t>(::getpid());
    if (auto st = logs->WriteVMMarker(EncodeVMActivity(a)); !st) {
      logs->Printf("WARN", "vm marker not written: %v", st.error());
    }
    return;
  }
  c.peak = 0;
  (void)logs->WriteVMMarker("");
}

}  // namespace vmmarker_detail

void VMStarted(std::string_view tag) {
  auto& c = vmmarker_detail::TheCounters();
  std::lock_guard lock(c.mu);
  ++c.live;
  if (c.peak < c.live) c.peak = c.live;
  if (!tag.empty()) c.tag = std::string(tag);
  if (c.live == 1) c.firstStarted = Time::Now();
  vmmarker_detail::WriteMarkerLocked(c);
}

void VMStopped() {
  auto& c = vmmarker_detail::TheCounters();
  std::lock_guard lock(c.mu);
  if (c.live > 0) --c.live;
  vmmarker_detail::WriteMarkerLocked(c);
}

std::optional<VMActivity> takePreviousVMActivity(std::string_view dir) {
  const std::string path = platform::JoinPath(dir, "vm-active.json");
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  (void)platform::RenameReplace(path, platform::JoinPath(dir, "last-vm-active.json"));
  return DecodeVMActivity(*text);
}

void ResetVMCountersForTesting() {
  auto& c = vmmarker_detail::TheCounters();
  std::lock_guard lock(c.mu);
  c.live = 0;
  c.peak = 0;
  c.tag.clear();
  c.firstStarted = Time();
}

}  // namespace quillomar::telemetry
