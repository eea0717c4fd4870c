// The program's log directory and its writer.
//
// Files in the directory (0600; the directory 0700):
//   debug.log          text lines; renamed to debug.log.1 (replacing it) before a write would take it past 5 MiB
//   crash.log          the process's fatal-error output of this run; emptied at every start
//   last-crash.log     the previous run's non-blank crash.log
//   crash.reported     empty marker: this run's crash was already reported
//   vm-active.json     VM activity while sandbox VMs run; last-vm-active.json is the previous run's
//   bugcheck.checked, last-bugcheck.json   the system-crash check's state
//
// A line of Printf: the local time in RFC 3339 with nine fraction digits ("Z" at offset zero), a space, the level
// padded with spaces to five characters, a space, the message without its trailing newlines, and a newline:
//   2026-01-02T03:04:05.123456789+01:00 WARN  x
//
// Thread safety: every member may be called from any thread. Write, rotation, marker writes and Close serialise on
// the set's own lock, so a line is never split by a rotation nor written into a closed file. The process-wide
// current set has a lock of its own, held only to read or replace the slot.
//
// Every free function below accepts an absent set (nullptr): writes then report all bytes written and do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/format.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "internal/telemetry/vmactivity.h"
#include "platform/file.h"

namespace quillomar::telemetry {

inline constexpr int64_t kMaxDebugLogBytes = 5 * 1024 * 1024;

// A byte sink: the log set itself, a discarding writer, a tee, or a console.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class Logs;
using LogsPtr = std::shared_ptr<Logs>;

class Logs final : public ByteWriter, public std::enable_shared_from_this<Logs> {
 public:
  ~Logs() override;
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  const std::string& Dir() const { return dir_; }
  Result<size_t> Write(std::string_view data) override;
  void PrintfList(std::string_view level, std::string_view fmt, std::span<const FormatArg> args);
  template <class... Args>
  void Printf(std::string_view level, std::string_view fmt, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    PrintfList(level, fmt, std::span<const FormatArg>(list, sizeof...(Args)));
  }
  // Stops the crash output when this is the current set, removes vm-active.json and closes both files; the close
  // errors joined.
  Status Close();

  // The previous run's crash text, not yet reported; TakePreviousCrash clears it.
  std::string PreviousCrash() const;
  std::string TakePreviousCrash();
  std::optional<VMActivity> PreviousVMs() const;

  // Replaces vm-active.json in place with text, or removes it when text is empty; nothing once the set is closed.
  Status WriteVMMarker(std::string_view text);

 private:
  friend Result<LogsPtr> OpenLogs(std::string_view dir);
  Logs() = default;
  void RotateLocked();

  std::string dir_;
  mutable std::mutex mu_;
  platform::File file_;
  int64_t size_ = 0;
  platform::File crash_;
  std::string previousCrash_;
  std::optional<VMActivity> previousVMs_;
  bool closed_ = false;
};

// Opens (creating) the directory, takes the previous run's crash text and VM activity, opens debug.log for appending
// and an emptied crash.log as the fatal-error output, and publishes the set as the current one.
Result<LogsPtr> OpenLogs(std::string_view dir);

// The current log set, or nullptr.
LogsPtr CurrentLogs();

std::string Dir(const Logs* logs);

template <class... Args>
void Printf(Logs* logs, std::string_view level, std::string_view fmt, const Args&... args) {
  if (logs != nullptr) logs->Printf(level, fmt, args...);
}

// The set as a byte writer, or one that discards everything when the set is absent.
std::shared_ptr<ByteWriter> WriterOf(const LogsPtr& logs);

// Writes every chunk to the set (or nowhere when absent), then to the console when one is given; returns the set's
// count and error and ignores the console's.
std::shared_ptr<ByteWriter> Tee(const LogsPtr& logs, std::shared_ptr<ByteWriter> console);

// Writes an empty crash.reported into the current set's directory; failures are ignored.
void markCrashReported();

// Reads crash.log of dir (before it is emptied): renames a non-blank one to last-crash.log and returns its text,
// unless crash.reported exists, which is then removed and the empty text returned.
std::string takePreviousCrash(std::string_view dir);

// Test seam: the clock of Printf's lines (absent: the real clock in the local zone).
void SetLogClockForTesting(std::function<Time()> now);
// Test seam: called under the set's lock with the path of debug.log.1 right after each successful rotation.
void SetRotationObserverForTesting(std::function<void(const std::string&)> observer);

}  // namespace quillomar::telemetry
