// The program's one gate to the error-reporting and product-analytics services.
//
// Nothing leaves the machine while the switch is off: both clients send through a GateTransport. Usage events are
// limited to a fixed table of nine names, each with its allowed properties; error events are scrubbed before they
// are sent. Each error report is built on a fresh event of its own, so tags of concurrent reports never mix.
//
// Thread safety: every member may be called from any thread. The switch, the identity texts, the opt-out set and the
// callbacks are single atomic values replaced whole; Close acts once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/result.h"
#include "internal/telemetry/analytics.h"
#include "internal/telemetry/errorevent.h"
#include "internal/telemetry/errorreport.h"
#include "internal/telemetry/logs.h"
#include "internal/telemetry/scrub.h"

namespace quillomar::telemetry {

// A usage-event property value. Only the kinds a property's rule accepts are sent; the 32-bit and unsigned numbers
// exist so that callers passing them are refused rather than converted.
using PropertyValue = std::variant<std::monostate, bool, int32_t, int64_t, uint64_t, float, double, std::string>;
using Properties = std::map<std::string, PropertyValue>;

// The system event-log query: a context bounded in time and the time from which events are wanted; the raw XML.
using EventLogQuery = std::function<Result<std::string>(const Context&, const Time& since)>;

struct ReporterConfig {
  std::string errorReportAddress;
  std::string analyticsKey;
  std::string analyticsAddress;
  std::string deviceID;
  bool enabled = false;
  // Absent: the process's default transport.
  std::shared_ptr<httpclient::RoundTripper> transport;
  // Test seam: how often the analytics client sends a partial batch (absent: the client's default).
  std::chrono::milliseconds analyticsFlushInterval{0};
};

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  bool Active() const;
  const std::string& DeviceID() const { return deviceID_; }
  std::string UserID() const;
  std::string TeamID() const;
  bool Enabled() const { return enabled_->load(); }
  void SetEnabled(bool on) { enabled_->store(on); }

  void SetUser(std::string_view user);
  void SetTeam(std::string_view team);
  void SetUsageOffTeams(const std::vector<std::string>& teams);
  void OnUsageOffTeamsChanged(std::function<void(const std::vector<std::string>&)> save);
  void SetFolderRedactions(FolderNamesAndRoots folders);
  bool UsageAllowed() const;

  // Sends one usage event of the table, or nothing.
  void Track(std::string_view name, const Properties* properties = nullptr);
  // One error report; where is the place tag ("bound-call", "main", ...), left out when empty.
  void CaptureError(const Error& err, std::string_view where);
  // One report of an unrecoverable failure, flushed at once; a delivered report marks the crash as reported.
  void CapturePanic(std::exception_ptr value, std::string_view where);
  // Reports the crash text the previous run left, once.
  void ReportPreviousCrash(Logs* logs);
  // Runs the system-crash check with the query and reports each crash found, oldest first.
  void ReportWindowsBugchecks(Logs* logs, const EventLogQuery& query);
  // The front end's error event reduced to its allowed shape, or "" when nothing may be sent.
  std::string ScrubFrontendEvent(std::string_view eventJSON);
  // Flushes and closes both clients, once.
  void Close();

  // The pieces of an error report, for the scrubbing and bugcheck code.
  Redactions redactions() const;
  std::map<std::string, std::string> identityTags() const;
  void scrubErrorEvent(ErrorEvent& e) const;
  bool HasErrorClient() const { return errors_ != nullptr; }
  // Captures a built event (fresh, with its own tags) when the client exists and the switch is on.
  void CaptureEvent(ErrorEvent e);
  bool FlushErrors(std::chrono::milliseconds timeout);

 private:
  friend std::shared_ptr<Reporter> Init(ReporterConfig config);
  Reporter() = default;

  std::string deviceID_;
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::shared_ptr<const std::string>> userID_;
  std::atomic<std::shared_ptr<const std::string>> teamID_;
  std::atomic<std::shared_ptr<const std::set<std::string>>> usageOff_;
  std::atomic<std::shared_ptr<const std::function<void(const std::vector<std::string>&)>>> saveUsageOff_;
  std::atomic<std::shared_ptr<const FolderNamesAndRoots>> folders_;
  Redactions local_;
  std::unique_ptr<ErrorReportClient> errors_;
  std::unique_ptr<AnalyticsClient> analytics_;
  std::once_flag closed_;
};

// Makes the reporter, publishes it as the process-wide current one and returns it.
std::shared_ptr<Reporter> Init(ReporterConfig config);
std::shared_ptr<Reporter> CurrentReporter();
// Test seam: clears the process-wide reporter and the web-content once-flag.
void ResetReporterForTesting();

// Runs fn; an exception escaping it is reported with CapturePanic on the current reporter and thrown again, so the
// process still ends and its fatal-error output still reaches crash.log.
template <class Fn>
void RecoverPanic(std::string_view where, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    if (auto r = CurrentReporter()) r->CapturePanic(std::current_exception(), where);
    throw;
  }
}

// Starts fn on a new thread whose failure is recovered with the task's name as the place. The caller owns the thread.
std::thread StartGuarded(std::string name, std::function<void()> fn);

// Logs "web content process terminated <reason>" at ERROR into the current log set and reports it once per process.
void ReportWebContentTerminated(std::string_view reason);

// The first trimmed line beginning "panic:" or "fatal error:", else the first line of the trimmed text.
std::string crashSummary(std::string_view text);

}  // namespace quillomar::telemetry
