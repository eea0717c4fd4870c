#include "services/telemetryapi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/textlog.h"
#include "internal/telemetry/ingest_testing.h"
#include "usecase/config/settings_testing.h"

namespace quillomar::services {
namespace {

using telemetry::testing::At;
using telemetry::testing::IngestServer;

class TelemetryAPITest : public configservice::testing::SettingsFixture {
 protected:
  std::shared_ptr<telemetry::Reporter> NewReporter(IngestServer& srv, bool enabled) {
    telemetry::ResetReporterForTesting();
    telemetry::ReporterConfig c;
    c.errorReportAddress = srv.Dsn();
    c.analyticsKey = "key-1";
    c.analyticsAddress = srv.Host();
    c.deviceID = "dev-1";
    c.enabled = enabled;
    c.transport = httpclient::NewCurlTransport();
    return telemetry::Init(std::move(c));
  }
};

TEST_F(TelemetryAPITest, StatusFollowsTheSavedSwitch) {
  IngestServer srv;
  auto reporter = NewReporter(srv, true);
  TelemetryAPI api(reporter, service_, srv.Dsn(), nullptr);
  auto on = api.Status(ctx_);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->sentryDsn, srv.Dsn());
  EXPECT_EQ(on->diagnosticId, "dev-1");

  ASSERT_TRUE(api.SetEnabled(ctx_, false));
  EXPECT_FALSE(reporter->Enabled());
  auto off = api.Status(ctx_);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->sentryDsn, "");
  EXPECT_TRUE(off->configured);
  auto text = json::Marshal(*off);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"enabled\":false"), std::string::npos) << *text;
  reporter->Close();
}

TEST_F(TelemetryAPITest, TrackTakesOnlyThePageEvents) {
  IngestServer srv;
  auto reporter = NewReporter(srv, true);
  TelemetryAPI api(reporter, service_, "", nullptr);
  api.Track("app_started", {});
  api.Track("app_click_replayed", {{"tag", json::Value::String("img")}});
  reporter->Close();
  const auto messages = srv.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(At(messages[0], {"event"}), "app_click_replayed");
  EXPECT_EQ(At(messages[0], {"properties", "tag"}), "img");
}

TEST_F(TelemetryAPITest, SendDiagnostics) {
  TelemetryAPI bare(nullptr, service_, "", nullptr);
  auto r = bare.SendDiagnostics(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diagnostics can't be sent from this app");

  auto logs = telemetry::OpenLogs(dir_.Path("logs"));
  ASSERT_TRUE(logs);
  TelemetryAPI api(nullptr, service_, "", *logs);
  DiagnosticsInfo seen;
  size_t bytes = 0;
  api.SetSendDiagnostics([&](const Context&, const std::string& archive, const DiagnosticsInfo& info) -> Result<std::string> {
    seen = info;
    bytes = archive.size();
    return std::string("bundle-7");
  });
  auto id = api.SendDiagnostics(ctx_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "bundle-7");
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(seen.OS, "linux/amd64");
  api.SetSendDiagnostics([](const Context&, const std::string&, const DiagnosticsInfo&) -> Result<std::string> {
    return Fail(Error("offline"));
  });
  id = api.SendDiagnostics(ctx_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "offline");
  ASSERT_TRUE((*logs)->Close());
  std::ifstream in(dir_.Path("logs/debug.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("diagnostics sent as bundle-7"), std::string::npos);
  EXPECT_NE(ss.str().find("send diagnostics: offline"), std::string::npos);
}

TEST_F(TelemetryAPITest, StartTeesTheTextLoggerIntoDebugLog) {
  telemetry::ResetReporterForTesting();
  ASSERT_TRUE(service_->SetTelemetryEnabled(ctx_, false));
  auto api = startTelemetry(service_, "dev-9", dir_.Path("logs2"), nullptr);
  ASSERT_NE(api, nullptr);
  ASSERT_NE(api->Logs(), nullptr);
  EXPECT_FALSE(api->Reporter()->Enabled());
  textlog::Print("a line of the general logger");
  api->StopBackground();
  ASSERT_TRUE(api->Logs()->Close());
  textlog::SetOutput(nullptr);
  api->Reporter()->Close();
  std::ifstream in(dir_.Path("logs2/debug.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Quillomar "), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("(linux/amd64) starting"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("a line of the general logger"), std::string::npos) << ss.str();
  auto st = api->Status(ctx_);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->enabled);
}

}  // namespace
}  // namespace quillomar::services
