#include "internal/telemetry/reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "internal/telemetry/build.h"
#include "internal/telemetry/gate.h"
#include "internal/telemetry/ingest_testing.h"
#include "testing/tempdir.h"

namespace quillomar::telemetry {
namespace {

using testing::At;
using testing::IngestServer;

std::shared_ptr<Reporter> NewReporter(IngestServer& srv, bool enabled, std::string device = "dev-1") {
  ResetReporterForTesting();
  ReporterConfig c;
  c.errorReportAddress = " " + srv.Dsn() + " ";
  c.analyticsKey = "key-1";
  c.analyticsAddress = srv.Host();
  c.deviceID = " " + device + "\n";
  c.enabled = enabled;
  c.transport = httpclient::NewCurlTransport();
  return Init(std::move(c));
}

const json::Value* Find(const std::vector<json::Value>& messages, std::string_view event) {
  for (const auto& m : messages) {
    if (At(m, {"event"}) == event) return &m;
  }
  return nullptr;
}

TEST(ReporterTest, SwitchOffSendsNothingAndTheGateAnswersEmpty) {
  IngestServer srv;
  auto r = NewReporter(srv, false);
  EXPECT_TRUE(r->Active());
  EXPECT_EQ(r->DeviceID(), "dev-1");
  r->Track("app_started");
  r->CaptureError(Error("boom"), "main");
  r->CapturePanic(std::make_exception_ptr(std::runtime_error("x")), "main");
  {
    quillomar::testing::TempDir dir;
    dir.WriteText("crash.log", "panic: old\n");
    auto logs = OpenLogs(dir.path());
    ASSERT_TRUE(logs);
    r->ReportPreviousCrash(logs->get());
    EXPECT_EQ((*logs)->PreviousCrash(), "panic: old\n");  // not taken while off
    ASSERT_TRUE((*logs)->Close());
  }
  EXPECT_EQ(r->ScrubFrontendEvent("{}"), "");
  r->Close();
  EXPECT_TRUE(srv.Events().empty());
  EXPECT_TRUE(srv.Messages().empty());

  // A request a client sends anyway is answered without the network.
  auto gateOff = std::make_shared<std::atomic<bool>>(false);
  GateTransport gate(&httpclient::DefaultTransport(), nullptr, gateOff);
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/never";
  req.body = httpclient::StringBody("payload");
  auto res = gate.RoundTrip(Context::Background(), std::move(req));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->code, 200);
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->proto, "HTTP/1.1");
  EXPECT_TRUE(res->headers.empty());
  EXPECT_EQ(res->contentLength, 2);
  EXPECT_EQ(*httpclient::ReadAll(*res->body), "{}");
}

TEST(ReporterTest, UsageEventsFollowTheTable) {
  IngestServer srv;
  auto r = NewReporter(srv, true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::string event;
    Properties props;
    std::string key;   // the property looked at
    std::string want;  // its sent text, "" for absent
  };
  const Case cases[] = {
      {"unknown name", "clicked", {}, "", ""},
      {"flag of the wrong kind", "folder_created", {{"cloned", std::string("yes")}}, "cloned", ""},
      {"flag", "folder_created", {{"cloned", true}}, "cloned", "true"},
      {"negative count", "app_run_finished", {{"duration_ms", int64_t{-1}}}, "duration_ms", ""},
      {"count past 30 days", "app_run_finished", {{"duration_ms", int64_t{2592000001}}}, "duration_ms", ""},
      {"NaN count", "app_run_finished", {{"duration_ms", nan}}, "duration_ms", ""},
      {"32-bit count", "app_run_finished", {{"duration_ms", int32_t{5}}}, "duration_ms", ""},
      {"fraction cut", "sync_finished", {{"duration_ms", 1234.9}}, "duration_ms", "1234"},
      {"30 days", "sync_finished", {{"duration_ms", int64_t{2592000000}}}, "duration_ms", "2592000000"},
      {"identifier", "ai_call_finished", {{"provider", std::string("anthropic")}}, "provider", "anthropic"},
      {"identifier of 81", "ai_call_finished", {{"provider", std::string(81, 'a')}}, "provider", ""},
      {"identifier with a hyphen first", "ai_call_finished", {{"model", std::string("-x")}}, "model", ""},
      {"property of another event", "login", {{"success", true}}, "success", ""},
      {"element tag case", "app_click_replayed", {{"tag", std::string("BUTTON")}}, "tag", "other"},
      {"element tag", "app_click_replayed", {{"tag", std::string("td")}}, "tag", "td"},
  };
  for (const Case& c : cases) r->Track(c.event, &c.props);
  r->Close();
  r->Close();  // once
  const auto messages = srv.Messages();
  ASSERT_EQ(messages.size(), std::size(cases) - 1);  // all but the unknown name
  EXPECT_EQ(Find(messages, "clicked"), nullptr);
  for (size_t i = 1; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json::Value& m = messages[i - 1];
    EXPECT_EQ(At(m, {"event"}), c.event) << c.name;
    EXPECT_EQ(At(m, {"properties", c.key}), c.want) << c.name;
    EXPECT_EQ(At(m, {"distinct_id"}), "dev-1") << c.name;
    EXPECT_EQ(At(m, {"properties", "$process_person_profile"}), "false") << c.name;
    EXPECT_EQ(At(m, {"properties", "os"}), std::string(kPlatform)) << c.name;
    EXPECT_EQ(At(m, {"properties", "device_id"}), "dev-1") << c.name;
  }
  EXPECT_EQ(std::string(kPlatform), "linux/amd64");
}

TEST(ReporterTest, IdentityOptOutsAndBatches) {
  IngestServer srv;
  auto r = NewReporter(srv, true);
  std::vector<std::vector<std::string>> saved;
  r->OnUsageOffTeamsChanged([&](const std::vector<std::string>& teams) { saved.push_back(teams); });
  r->SetUsageOffTeams({" b", "a", ""});
  r->SetUsageOffTeams({"a", "b"});
  EXPECT_EQ(saved, (std::vector<std::vector<std::string>>{{"a", "b"}}));

  r->SetUser(" u1 ");
  r->SetUser("u1");  // identify and alias only once
  r->SetTeam("t1");
  r->Track("app_started");
  r->SetTeam("a");  // opted out: usage withheld, errors still sent
  EXPECT_FALSE(r->UsageAllowed());
  r->Track("login");
  r->CaptureError(Error("still reported"), "bound-call");
  EXPECT_TRUE(r->FlushErrors(std::chrono::seconds(5)));
  r->SetTeam("");
  for (int i = 0; i < 120; ++i) r->Track("delivery_submitted");
  r->SetUser("");
  EXPECT_EQ(r->UserID(), "");
  r->Close();

  const auto messages = srv.Messages();
  int identify = 0, alias = 0, started = 0, login = 0, submitted = 0;
  for (const auto& m : messages) {
    const std::string e = At(m, {"event"});
    if (e == "$identify") {
      ++identify;
      EXPECT_EQ(At(m, {"distinct_id"}), "u1");
      EXPECT_EQ(At(m, {"properties", "device_id"}), "dev-1");
    }
    if (e == "$create_alias") {
      ++alias;
      EXPECT_EQ(At(m, {"properties", "alias"}), "dev-1");
    }
    if (e == "app_started") {
      ++started;
      EXPECT_EQ(At(m, {"distinct_id"}), "u1");
      EXPECT_EQ(At(m, {"properties", "user_id"}), "u1");
      EXPECT_EQ(At(m, {"properties", "team_id"}), "t1");
      EXPECT_EQ(m.Find("properties")->Find("$process_person_profile"), nullptr);
    }
    if (e == "login") ++login;
    if (e == "delivery_submitted") ++submitted;
  }
  EXPECT_EQ(identify, 1);
  EXPECT_EQ(alias, 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(login, 0);
  EXPECT_EQ(submitted, 120);
  for (size_t n : srv.BatchSizes()) EXPECT_LE(n, 50u);
  const auto events = srv.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(At(events[0], {"tags", "where"}), "bound-call");
  EXPECT_EQ(At(events[0], {"tags", "team_id"}), "a");
  EXPECT_EQ(At(events[0], {"server_name"}), "");
  EXPECT_EQ(At(events[0], {"release"}), ReleaseText());
  EXPECT_EQ(At(events[0], {"exception", "values"}), "");  // a list
  EXPECT_NE(srv.Auth()[0].find("sentry_key=pubkey"), std::string::npos);
}

TEST(ReporterTest, WebContentTerminationIsReportedOnce) {
  IngestServer srv;
  quillomar::testing::TempDir dir;
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  auto r = NewReporter(srv, true);
  ReportWebContentTerminated("crashed");
  ReportWebContentTerminated("again");
  r->Close();
  ASSERT_TRUE((*logs)->Close());
  const auto events = srv.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(At(events[0], {"tags", "where"}), "webview");
  const std::string log = dir.ReadText("debug.log");
  EXPECT_NE(log.find("ERROR web content process terminated crashed\n"), std::string::npos);
  EXPECT_NE(log.find("ERROR web content process terminated again\n"), std::string::npos);
}

TEST(ReporterTest, FrontendEventShape) {
  IngestServer srv;
  auto r = NewReporter(srv, true);
  r->SetUser("u1");
  const std::string in = R"({"unknown":1,"level":"error","message":{"formatted":"bad \"x\"\nmore"},
    "contexts":{"os":{"name":"Linux","build":"x"},"culture":{"locale":"de"}},
    "exception":{"values":[{"type":"TypeError","value":"v","stacktrace":{"frames":[
      {"filename":"/home/alice/app.js","lineno":3,"vars":{"a":1},"in_app":true}]}}]},
    "tags":{"page":"/secret","source":"x","where":5},
    "user":{"id":"other","email":"a@b"},"release":"forged"})";
  const std::string out = r->ScrubFrontendEvent(in);
  auto v = json::Parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ(v->Find("unknown"), nullptr);
  EXPECT_EQ(At(*v, {"message"}), "bad \"\xE2\x80\xA6\" \xE2\x80\xA6");
  EXPECT_EQ(v->Find("contexts")->Find("culture"), nullptr);
  EXPECT_EQ(v->Find("contexts")->Find("os")->Find("build"), nullptr);
  const json::Value& frame = v->Find("exception")->Find("values")->Items()[0].Find("stacktrace")->Find("frames")->Items()[0];
  EXPECT_EQ(frame.Find("vars"), nullptr);
  EXPECT_EQ(At(frame, {"filename"}), "/home/<user>/app.js");
  EXPECT_EQ(At(*v, {"tags", "source"}), "x");
  EXPECT_EQ(v->Find("tags")->Find("page"), nullptr);
  EXPECT_EQ(v->Find("tags")->Find("where"), nullptr);
  EXPECT_EQ(At(*v, {"tags", "device_id"}), "dev-1");
  EXPECT_EQ(At(*v, {"user", "id"}), "u1");
  EXPECT_EQ(v->Find("user")->Find("email"), nullptr);
  EXPECT_EQ(At(*v, {"release"}), ReleaseText());
  EXPECT_EQ(At(*v, {"environment"}), EnvironmentText());
  auto empty = json::Parse(r->ScrubFrontendEvent("null"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(At(*empty, {"tags", "source"}), "frontend");
  EXPECT_EQ(r->ScrubFrontendEvent("[1]"), "");
  EXPECT_EQ(r->ScrubFrontendEvent("{not json"), "");
  r->SetEnabled(false);
  EXPECT_EQ(r->ScrubFrontendEvent(in), "");
  r->Close();
}

TEST(ReporterTest, PreviousCrashIsReportedOnceAsFatal) {
  IngestServer srv;
  quillomar::testing::TempDir dir;
  ResetReporterForTesting();  // a child must not inherit a reporter whose threads it does not have
  // A child dies of a segmentation fault with its log set open.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!OpenLogs(dir.path())) ::_exit(3);
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  EXPECT_EQ(dir.ReadText("last-crash.log").substr(0, 13), "fatal error: ");
  auto r = NewReporter(srv, true);
  r->ReportPreviousCrash(logs->get());
  r->ReportPreviousCrash(logs->get());  // once
  EXPECT_TRUE(r->FlushErrors(std::chrono::seconds(5)));
  r->Close();
  ASSERT_TRUE((*logs)->Close());
  const auto events = srv.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(At(events[0], {"level"}), "fatal");
  EXPECT_EQ(At(events[0], {"tags", "where"}), "previous-run");
  EXPECT_EQ(At(events[0], {"message", "formatted"}), "fatal error: SIGSEGV: segmentation violation");
  const json::Value& x = events[0].Find("exception")->Find("values")->Items()[0];
  EXPECT_EQ(At(x, {"type"}), "crash");
  EXPECT_LE(At(x, {"value"}).size(), 16384u);
}

TEST(ReporterTest, FlushedPanicReportStopsTheSecondReport) {
  IngestServer srv;
  quillomar::testing::TempDir dir;
  ResetReporterForTesting();  // a child must not inherit a reporter whose threads it does not have
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!OpenLogs(dir.path())) ::_exit(3);
    NewReporter(srv, true);
    std::thread t([] { RecoverPanic("main", [] { throw std::runtime_error("boom"); }); });
    t.join();
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_TRUE(srv.WaitEvents(1));
  auto events = srv.Events();
  EXPECT_EQ(At(events[0], {"level"}), "fatal");
  EXPECT_EQ(At(events[0], {"tags", "where"}), "main");
  EXPECT_EQ(dir.ReadText("crash.log").substr(0, 11), "panic: boom");
  EXPECT_TRUE(std::filesystem::exists(dir.Path("crash.reported")));

  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  EXPECT_EQ((*logs)->PreviousCrash(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("crash.reported")));
  auto r = NewReporter(srv, true);
  r->ReportPreviousCrash(logs->get());
  r->FlushErrors(std::chrono::seconds(5));
  r->Close();
  ASSERT_TRUE((*logs)->Close());
  EXPECT_EQ(srv.Events().size(), 1u);
}

}  // namespace
}  // namespace quillomar::telemetry
