#include "services/telemetryapi.h"

#include <chrono>

#include "core/base/textlog.h"
#include "internal/clientconfig/clientconfig.h"
#include "internal/telemetry/build.h"
#include "internal/telemetry/diagnostics.h"

namespace quillomar::services {

namespace telemetryapi_cpp {

// Standard error as a byte sink, for the tee of the general text logger.
class StderrWriter : public telemetry::ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    textlog::WriteStderr(data);
    return data.size();
  }
};

telemetry::PropertyValue ToProperty(const json::Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsString()) return v.Text();
  if (v.IsNumber()) {
    if (auto i = v.ToInt64()) return *i;
    if (auto d = v.ToDouble()) return *d;
  }
  return std::monostate{};
}

}  // namespace telemetryapi_cpp

void ToJSON(json::Writer& w, const TelemetryStatus& s) {
  w.BeginObject();
  w.Field("diagnosticId", s.diagnosticId);
  w.Field("enabled", s.enabled);
  w.Field("configured", s.configured);
  w.Field("appVersion", s.appVersion);
  w.Field("sentryDsn", s.sentryDsn);
  w.Field("release", s.release);
  w.Field("environment", s.environment);
  w.EndObject();
}

TelemetryAPI::TelemetryAPI(std::shared_ptr<telemetry::Reporter> reporter,
                           std::shared_ptr<configservice::Service> settings, std::string dsn, telemetry::LogsPtr logs)
    : reporter_(std::move(reporter)), settings_(std::move(settings)), dsn_(std::move(dsn)), logs_(std::move(logs)) {}

TelemetryAPI::~TelemetryAPI() { StopBackground(); }

void TelemetryAPI::StopBackground() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = std::move(bugcheck_);
  }
  if (t.joinable()) t.join();
}

std::shared_ptr<TelemetryAPI> startTelemetry(std::shared_ptr<configservice::Service> settings, std::string deviceID,
                                             std::string logDir, telemetry::FolderNamesAndRoots folders) {
  using namespace telemetryapi_cpp;
  const Context ctx = Context::Background();
  // A configuration that cannot be loaded means no reporting clients; everything else runs.
  clientconfig::ClientConfig cfg;
  if (auto c = clientconfig::LoadClientConfig()) cfg = *c;
  const bool enabled = settings ? settings->TelemetryEnabled(ctx).first : true;

  telemetry::ReporterConfig rc;
  rc.errorReportAddress = cfg.SentryDSN;
  rc.analyticsKey = cfg.PostHogKey;
  rc.analyticsAddress = cfg.PostHogHost;
  rc.deviceID = std::move(deviceID);
  rc.enabled = enabled;
  std::shared_ptr<telemetry::Reporter> reporter = telemetry::Init(std::move(rc));
  if (folders) reporter->SetFolderRedactions(std::move(folders));
  if (settings) {
    if (auto teams = settings->TelemetryUsageOffTeams(ctx)) reporter->SetUsageOffTeams(*teams);
    std::weak_ptr<configservice::Service> weak = settings;
    reporter->OnUsageOffTeamsChanged([weak](const std::vector<std::string>& teams) {
      auto s = weak.lock();
      if (!s) return;
      std::vector<json::Value> items;
      for (const auto& t : teams) items.push_back(json::Value::String(t));
      (void)s->setUIPreference(Context::Background(), configservice::kTelemetryUsageOffTeams,
                               "Team usage switches", json::Value::Array(std::move(items)));
    });
  }

  telemetry::LogsPtr logs;
  if (auto opened = telemetry::OpenLogs(logDir)) logs = *opened;
  auto api = std::make_shared<TelemetryAPI>(reporter, settings, cfg.SentryDSN, logs);
  if (logs) {
    auto tee = telemetry::Tee(logs, std::make_shared<StderrWriter>());
    textlog::SetOutput([tee](std::string_view line) { (void)tee->Write(line); });
    logs->Printf("INFO", "Quillomar %s (%s) starting", telemetry::AppVersion(), kPlatformText);
    reporter->ReportPreviousCrash(logs.get());
    // No system event log of stop errors exists here, so the "windows-bugcheck" check has nothing to query and is
    // not started.
  }
  return api;
}

Result<TelemetryStatus> TelemetryAPI::Status(const Context& ctx) {
  bool enabled = true;
  if (settings_) {
    auto got = settings_->TelemetryEnabled(ctx);
    if (!got.second) return Fail(got.second.error());
    enabled = got.first;
  }
  TelemetryStatus s;
  s.diagnosticId = reporter_ ? reporter_->DeviceID() : "";
  s.enabled = enabled;
  s.configured = reporter_ && reporter_->Active();
  s.appVersion = telemetry::AppVersion();
  s.sentryDsn = enabled ? dsn_ : "";
  s.release = telemetry::ReleaseText();
  s.environment = telemetry::EnvironmentText();
  return s;
}

quillomar::Status TelemetryAPI::SetEnabled(const Context& ctx, bool on) {
  if (reporter_) reporter_->SetEnabled(on);
  if (!settings_) return Ok();
  return settings_->setUIPreference(ctx, configservice::kTelemetryOff, "reporting preference", json::Value::Bool(!on));
}

std::string TelemetryAPI::ScrubFrontendEvent(std::string_view eventJSON) {
  return reporter_ ? reporter_->ScrubFrontendEvent(eventJSON) : std::string();
}

void TelemetryAPI::Track(std::string_view name, const std::map<std::string, json::Value>& properties) {
  // The page may send only these two; every other usage event comes from the program itself.
  if (name != "delivery_opened" && name != "app_click_replayed") return;
  if (!reporter_) return;
  telemetry::Properties props;
  for (const auto& [k, v] : properties) props[k] = telemetryapi_cpp::ToProperty(v);
  reporter_->Track(name, &props);
}

void TelemetryAPI::SetSendDiagnostics(SendDiagnosticsFunc fn) {
  std::lock_guard<std::mutex> g(mu_);
  send_ = std::move(fn);
}

Result<std::string> TelemetryAPI::SendDiagnostics(const Context& ctx) {
  SendDiagnosticsFunc send;
  {
    std::lock_guard<std::mutex> g(mu_);
    send = send_;
  }
  if (!send) return Fail(Error("diagnostics can't be sent from this app"));
  auto archive = telemetry::BuildDiagnostics(logs_.get());
  if (!archive) return Fail(archive.error());
  DiagnosticsInfo info{telemetry::AppVersion(), std::string(kPlatformText), reporter_ ? reporter_->TeamID() : ""};
  auto bounded = WithTimeout(ctx, std::chrono::seconds(300));
  auto id = send(bounded.first, *archive, info);
  bounded.second();
  if (!id) {
    telemetry::Printf(logs_.get(), "ERROR", "send diagnostics: %v", id.error());
    return Fail(id.error());
  }
  telemetry::Printf(logs_.get(), "INFO", "diagnostics sent as %s", *id);
  return *id;
}

windowshell::Service TelemetryAPI::Bind(std::shared_ptr<TelemetryAPI> self) {
  windowshell::Service s("TelemetryAPI");
  s.Method("Status", [self](const Context& ctx) { return self->Status(ctx); })
      .Method("SetEnabled", [self](const Context& ctx, bool on) { return self->SetEnabled(ctx, on); })
      .Method("ScrubFrontendEvent",
              [self](const Context&, std::string event) { return self->ScrubFrontendEvent(event); })
      .Method("Track", [self](const Context&, std::string name, std::map<std::string, json::Value> props) {
        self->Track(name, props);
      })
      .Method("SendDiagnostics", [self](const Context& ctx) { return self->SendDiagnostics(ctx); });
  return s;
}

}  // namespace quillomar::services
