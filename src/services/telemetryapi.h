// TelemetryAPI: reporting and logging wired together once at start, and the bound service through which the page
// reads the reporting status, turns reporting on or off, has its error events scrubbed, sends its two usage events
// and sends a diagnostics bundle. Methods, in the order the page's runtime client numbers them: Status, SetEnabled,
// ScrubFrontendEvent, Track, SendDiagnostics.
//
// Thread safety: bound calls may overlap; the reporter's state is atomic, each saved preference is one transaction,
// and the send function is guarded by the service's mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"
#include "internal/telemetry/logs.h"
#include "internal/telemetry/reporter.h"
#include "platform/windowshell/runtime.h"
#include "usecase/config/settings.h"

namespace quillomar::services {

// The platform text of the start line and of diagnostics bundles.
inline constexpr std::string_view kPlatformText = "linux/amd64";

struct DiagnosticsInfo {
  std::string AppVersion;
  std::string OS;
  std::string TeamID;
};
using SendDiagnosticsFunc =
    std::function<Result<std::string>(const Context&, const std::string& archive, const DiagnosticsInfo&)>;

struct TelemetryStatus {
  std::string diagnosticId;
  bool enabled = false;
  bool configured = false;
  std::string appVersion;
  std::string sentryDsn;
  std::string release;
  std::string environment;
};
void ToJSON(json::Writer& w, const TelemetryStatus& s);

class TelemetryAPI {
 public:
  TelemetryAPI(std::shared_ptr<telemetry::Reporter> reporter, std::shared_ptr<configservice::Service> settings,
               std::string dsn, telemetry::LogsPtr logs);
  ~TelemetryAPI();

  Result<TelemetryStatus> Status(const Context& ctx);
  quillomar::Status SetEnabled(const Context& ctx, bool on);
  std::string ScrubFrontendEvent(std::string_view eventJSON);
  void Track(std::string_view name, const std::map<std::string, json::Value>& properties);
  Result<std::string> SendDiagnostics(const Context& ctx);

  // Set once by the registry after the cloud account service exists.
  void SetSendDiagnostics(SendDiagnosticsFunc fn);
  const telemetry::LogsPtr& Logs() const { return logs_; }
  const std::shared_ptr<telemetry::Reporter>& Reporter() const { return reporter_; }
  // Joins the system-crash check task (bounded: the check has no network exchange of its own in this build).
  void StopBackground();

  windowshell::Service Bind(std::shared_ptr<TelemetryAPI> self);

 private:
  friend std::shared_ptr<TelemetryAPI> startTelemetry(std::shared_ptr<configservice::Service>, std::string,
                                                      std::string, telemetry::FolderNamesAndRoots);
  std::shared_ptr<telemetry::Reporter> reporter_;
  std::shared_ptr<configservice::Service> settings_;
  std::string dsn_;
  telemetry::LogsPtr logs_;
  std::mutex mu_;
  SendDiagnosticsFunc send_;
  std::thread bugcheck_;
};

// Loads the reporting settings, makes the process-wide reporter, opens the log set (teeing the general text logger
// into debug.log), reports the previous crash and starts the system-crash check.
std::shared_ptr<TelemetryAPI> startTelemetry(std::shared_ptr<configservice::Service> settings, std::string deviceID,
                                             std::string logDir, telemetry::FolderNamesAndRoots folders);

}  // namespace quillomar::services
