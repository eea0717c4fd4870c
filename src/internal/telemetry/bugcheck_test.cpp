#include "internal/telemetry/bugcheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/telemetry/ingest_testing.h"
#include "internal/telemetry/vmmarker.h"
#include "testing/tempdir.h"

namespace quillomar::telemetry {
namespace {

using quillomar::testing::TempDir;

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QUILLOMAR_TELEMETRY_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WER(const std::string& time, const std::string& param1, const std::string& dump = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-WER-SystemErrorReporting'/><EventID Qualifiers='16384'>1001</EventID>"
         "<TimeCreated SystemTime='" + time + "'/></System><EventData><Data Name='param1'>" + param1 +
         "</Data><Data Name='param2'>" + dump + "</Data></EventData></Event>\n";
}

std::string KP(const std::string& time, const std::string& code) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Kernel-Power'/><EventID>41</EventID><TimeCreated SystemTime='" + time +
         "'/></System><EventData><Data Name='BugcheckCode'>" + code +
         "</Data><Data Name='BugcheckParameter1'>0x1</Data></EventData></Event>\n";
}

Time T(const char* text) { return *ParseRFC3339(text); }

TEST(BugcheckParseTest, RecordedOutput) {
  auto parsed = parseBugcheckEvents(ReadFixture("bugcheck-events.xml"));
  EXPECT_FALSE(parsed.err.has_value());
  ASSERT_EQ(parsed.events.size(), 2u);
  EXPECT_EQ(parsed.events[0].Provider, "Microsoft-Windows-WER-SystemErrorReporting");
  EXPECT_EQ(parsed.events[0].ID, 1001);
  EXPECT_EQ(parsed.events[0].Time, T("2026-01-31T07:05:09.12Z"));
  EXPECT_EQ(parsed.events[0].Data.at("param2"), "C:\\Windows\\Minidump\\013126-12312-01.dmp");
  EXPECT_EQ(parsed.events[1].ID, 41);
  EXPECT_EQ(parsed.events[1].Data.at("BugcheckCode"), "159");
}

TEST(BugcheckParseTest, BadTimesAreSkippedAndErrorsKeepWhatWasRead) {
  const std::string good = KP("2026-01-31T07:00:00Z", "0");
  auto skipped = parseBugcheckEvents(KP("yesterday", "0") + good);
  EXPECT_FALSE(skipped.err.has_value());
  EXPECT_EQ(skipped.events.size(), 1u);
  auto broken = parseBugcheckEvents(good + "<Event><System><EventID>4");
  ASSERT_TRUE(broken.err.has_value());
  EXPECT_EQ(broken.events.size(), 1u);
  auto badID = parseBugcheckEvents(good + "<Event><System><EventID>x</EventID></System></Event>");
  ASSERT_TRUE(badID.err.has_value());
  EXPECT_EQ(badID.events.size(), 1u);
  EXPECT_TRUE(parseBugcheckEvents("").events.empty());
}

TEST(BugcheckParseTest, WERParameter) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t code;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"0x0000009f (0x3, 0x4, 0x5, 0x6)", true, 0x9f, {"0x3", "0x4", "0x5", "0x6"}},
      {" 0X1A ( a ,, b ) ", true, 0x1a, {"a", "b"}},
      {"deadbeef", true, 0xdeadbeef, {}},
      {"0xZZ (1)", false, 0, {}},
      {"", false, 0, {}},
      {"0x", false, 0, {}},
      {"0x10000000000000000 (1)", false, 0, {}},
  };
  for (const Case& c : cases) {
    auto got = parseWERBugcheck(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->code, c.code) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

TEST(BugcheckSelectTest, Table) {
  VMActivity vms;
  vms.live = 1;
  vms.peak = 2;
  vms.firstStarted = T("2026-01-31T06:00:00Z");
  struct Case {
    std::string name;
    std::string xml;
    std::optional<VMActivity> prev;
    std::vector<std::string> sources;
    bool vmsRunning;
  };
  const Case cases[] = {
      {"WER and KP41 four minutes apart", WER("2026-01-31T07:05:00Z", "0x9f (1)") + KP("2026-01-31T07:01:00Z", "159"),
       std::nullopt, {"bugcheck"}, false},
      {"exactly ten minutes apart", WER("2026-01-31T07:10:00Z", "0x9f (1)") + KP("2026-01-31T07:00:00Z", "159"),
       std::nullopt, {"kernel-power-41", "bugcheck"}, false},
      {"KP41 code 0 without VM activity", KP("2026-01-31T07:00:00Z", "0"), std::nullopt, {}, false},
      {"KP41 code 0 with VMs up", KP("2026-01-31T07:00:00Z", "0"), vms, {"kernel-power-41"}, true},
      {"KP41 code 0 before the VMs started", KP("2026-01-31T05:00:00Z", "0"), vms, {}, false},
      {"non-hex param1 drops the event", WER("2026-01-31T07:00:00Z", "0xnothex (1)"), std::nullopt, {}, false},
      {"before since", WER("2026-01-30T07:00:00Z", "0x9f (1)"), std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    auto parsed = parseBugcheckEvents(c.xml);
    ASSERT_FALSE(parsed.err.has_value()) << c.name;
    auto got = selectBugchecks(parsed.events, T("2026-01-31T00:00:00Z"), c.prev);
    std::vector<std::string> sources;
    for (const auto& b : got) sources.push_back(b.source);
    EXPECT_EQ(sources, c.sources) << c.name;
    for (const auto& b : got) {
      EXPECT_EQ(b.vmsRunning, c.vmsRunning) << c.name;
      EXPECT_EQ(b.vms.has_value(), c.vmsRunning) << c.name;
    }
  }
  auto kp = selectBugchecks(parseBugcheckEvents(KP("2026-01-31T07:00:00Z", "x")).events, Time(), vms);
  ASSERT_EQ(kp.size(), 1u);
  EXPECT_EQ(kp[0].code, 0u);
  EXPECT_EQ(kp[0].params, (std::vector<std::string>{"0x1", "", "", ""}));
  Bugcheck b;
  b.code = 0x9f;
  EXPECT_EQ(b.CodeHex(), "0x0000009F");
  b.code = 0x1234567890;
  EXPECT_EQ(b.CodeHex(), "0x1234567890");
}

class BugcheckCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetVMCountersForTesting(); }
  void Open() {
    auto l = OpenLogs(dir.path());
    ASSERT_TRUE(l);
    logs = *l;
  }
  void TearDown() override {
    if (logs) (void)logs->Close();
  }
  TempDir dir;
  LogsPtr logs;
  int queries = 0;
  Time lastSince;
  EventLogQuery Query(Result<std::string> answer) {
    return [this, answer](const Context& ctx, const Time& since) -> Result<std::string> {
      ++queries;
      lastSince = since;
      EXPECT_TRUE(ctx.Deadline().has_value());
      return answer;
    };
  }
};

TEST_F(BugcheckCheckTest, FirstRunOnlySetsTheStartingPoint) {
  Open();
  const Time now = T("2026-02-01T10:00:00.5Z");
  EXPECT_TRUE(checkBugchecks(logs.get(), Query(std::string()), now).empty());
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(dir.ReadText("bugcheck.checked"), "2026-02-01T10:00:00.500000000Z");
}

TEST_F(BugcheckCheckTest, PreviousVMActivityGivesTheStart) {
  VMActivity prev;
  prev.live = 1;
  prev.firstStarted = T("2026-01-31T06:00:00Z");
  dir.WriteText("vm-active.json", EncodeVMActivity(prev));
  Open();
  checkBugchecks(logs.get(), Query(std::string()), T("2026-02-01T10:00:00Z"));
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(lastSince, prev.firstStarted);
}

TEST_F(BugcheckCheckTest, FailedQueryKeepsTheCheckedTime) {
  dir.WriteText("bugcheck.checked", "2026-01-31T00:00:00.000000000Z\n");
  Open();
  EXPECT_TRUE(checkBugchecks(logs.get(), Query(Fail(Error("tool failed"))), T("2026-02-01T10:00:00Z")).empty());
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(lastSince, T("2026-01-31T00:00:00Z"));
  EXPECT_EQ(dir.ReadText("bugcheck.checked"), "2026-01-31T00:00:00.000000000Z\n");
  EXPECT_NE(dir.ReadText("debug.log").find("WARN  bugcheck events not read: tool failed\n"), std::string::npos);
}

TEST_F(BugcheckCheckTest, FoundCrashesAreLoggedSavedAndReported) {
  VMActivity prev;
  prev.msb = "v0.9";
  prev.live = 1;
  prev.peak = 2;
  prev.firstStarted = T("2026-01-31T06:00:00Z");
  dir.WriteText("vm-active.json", EncodeVMActivity(prev));
  dir.WriteText("bugcheck.checked", "2026-01-31T00:00:00Z");
  Open();
  testing::IngestServer srv;
  ResetReporterForTesting();
  ReporterConfig c;
  c.errorReportAddress = srv.Dsn();
  c.deviceID = "dev";
  c.enabled = true;
  c.transport = httpclient::NewCurlTransport();
  auto r = Init(c);
  const std::string xml = ReadFixture("bugcheck-events.xml") + "<Event><System><EventID>bad";
  r->ReportWindowsBugchecks(logs.get(), Query(xml));
  ASSERT_TRUE(r->FlushErrors(std::chrono::seconds(5)));
  r->Close();
  const std::string log = dir.ReadText("debug.log");
  EXPECT_NE(log.find("WARN  bugcheck events not parsed: XML syntax error"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR windows bugcheck 0x0000009F at 2026-01-31T07:05:09Z source=bugcheck "
                     "params=0x0000000000000003,0xffffc40f2b3d9060,0xfffff8061c0ff7d0,0xffffc40f2f3b6010 "
                     "vms_running=true dump=\"C:\\\\Windows\\\\Minidump\\\\013126-12312-01.dmp\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(dir.ReadText("bugcheck.checked"), "2026-01-31T00:00:00Z");
  auto saved = DecodeBugchecks(dir.ReadText("last-bugcheck.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);  // the Kernel-Power 41 four minutes earlier pairs with it
  EXPECT_EQ((*saved)[0].code, 0x9fu);
  EXPECT_EQ(dir.ReadText("last-bugcheck.json").substr(0, 6), "[\n  {\n");
  const auto events = srv.Events();
  ASSERT_EQ(events.size(), 1u);
  using testing::At;
  EXPECT_EQ(At(events[0], {"level"}), "fatal");
  EXPECT_EQ(At(events[0], {"message", "formatted"}), "Windows bugcheck 0x0000009F");
  EXPECT_EQ(At(events[0], {"tags", "where"}), "windows-bugcheck");
  EXPECT_EQ(At(events[0], {"tags", "bugcheck"}), "0x0000009F");
  EXPECT_EQ(At(events[0], {"tags", "vm_running"}), "true");
  EXPECT_EQ(At(events[0], {"tags", "msb"}), "v0.9");
  EXPECT_EQ(At(events[0], {"contexts", "bugcheck", "dump"}), "013126-12312-01.dmp");
  EXPECT_EQ(At(events[0], {"contexts", "bugcheck", "vms_since"}), "2026-01-31T06:00:00Z");
  EXPECT_EQ(events[0].Find("fingerprint")->size(), 2u);
}

}  // namespace
}  // namespace quillomar::telemetry
