#include "internal/telemetry/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/telemetry/vmmarker.h"
#include "testing/tempdir.h"

namespace quillomar::telemetry {
namespace {

namespace fs = std::filesystem;
using quillomar::testing::TempDir;

bool Exists(const TempDir& d, std::string_view rel) { return fs::exists(d.Path(rel)); }

struct CloseLogs {
  LogsPtr logs;
  ~CloseLogs() {
    if (logs) (void)logs->Close();
  }
};

TEST(LogsTest, LineFormatAtAFixedClockAndZone) {
  TempDir dir;
  SetLogClockForTesting([] { return Time::FromUnix(1767319445, 123456789).In(3600); });
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs) << logs.error().Message();
  CloseLogs closer{*logs};
  (*logs)->Printf("WARN", "x\n\n");
  (*logs)->Printf("ERROR", "n=%d %q", 3, "a b");
  SetLogClockForTesting([] { return Time::FromUnix(1767319445, 5); });
  (*logs)->Printf("INFO", "utc");
  SetLogClockForTesting(nullptr);
  EXPECT_EQ(dir.ReadText("debug.log"),
            "2026-01-02T03:04:05.123456789+01:00 WARN  x\n"
            "2026-01-02T03:04:05.123456789+01:00 ERROR n=3 \"a b\"\n"
            "2026-01-02T02:04:05.000000005Z INFO  utc\n");
}

TEST(LogsTest, AbsentSetWritesNothingAndReportsSuccess) {
  auto n = WriterOf(nullptr)->Write("abc");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  Printf(nullptr, "INFO", "nothing");
  EXPECT_EQ(Dir(nullptr), "");
  auto t = Tee(nullptr, nullptr)->Write("abcd");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 4u);
}

class StringSink final : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    text += data;
    return size_t{0};  // ignored by the tee
  }
  std::string text;
};

TEST(LogsTest, TeeWritesTheSetThenTheConsole) {
  TempDir dir;
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  CloseLogs closer{*logs};
  auto console = std::make_shared<StringSink>();
  auto tee = Tee(*logs, console);
  auto n = tee->Write("2026/01/02 03:04:05 hello\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 26u);
  EXPECT_EQ(console->text, "2026/01/02 03:04:05 hello\n");
  EXPECT_EQ(dir.ReadText("debug.log"), "2026/01/02 03:04:05 hello\n");
}

TEST(LogsTest, RotationAtFiveMebibytes) {
  struct Case {
    size_t line;
    bool rotates;
  };
  for (const Case c : {Case{10, false}, Case{11, true}}) {
    TempDir dir;
    const std::string old(5242870, 'o');
    dir.WriteText("debug.log", old);
    auto logs = OpenLogs(dir.path());
    ASSERT_TRUE(logs);
    CloseLogs closer{*logs};
    const std::string line(c.line - 1, 'n');
    ASSERT_TRUE((*logs)->Write(line + "\n"));
    if (c.rotates) {
      EXPECT_EQ(dir.ReadText("debug.log.1"), old);
      EXPECT_EQ(dir.ReadText("debug.log"), line + "\n");
    } else {
      EXPECT_FALSE(Exists(dir, "debug.log.1"));
      EXPECT_EQ(dir.ReadText("debug.log"), old + line + "\n");
    }
  }
}

TEST(LogsTest, FailedRotationGoesOnInTheSameFile) {
  TempDir dir;
  const std::string old(5242870, 'o');
  dir.WriteText("debug.log", old);
  // A non-empty directory in debug.log.1's place: the rename cannot replace it.
  dir.WriteText("debug.log.1/keep", "k");
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  CloseLogs closer{*logs};
  ASSERT_TRUE((*logs)->Write("a line past the limit\n"));
  ASSERT_TRUE((*logs)->Write("next\n"));
  EXPECT_EQ(dir.ReadText("debug.log"), old + "a line past the limit\nnext\n");
  EXPECT_EQ(dir.ReadText("debug.log.1/keep"), "k");
}

TEST(LogsTest, PreviousCrashCases) {
  struct Case {
    std::string name;
    std::string crash;
    bool reported;
    std::string wantText;
    bool wantRenamed;
    bool wantReportedAfter;
  };
  const Case cases[] = {
      {"crash, not reported", "panic: boom\n\nstack\n", false, "panic: boom\n\nstack\n", true, false},
      {"crash, already reported", "panic: boom\n", true, "", true, false},
      {"blank crash with marker", " \n\t\n", true, "", false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteText("crash.log", c.crash);
    if (c.reported) dir.WriteText("crash.reported", "");
    auto logs = OpenLogs(dir.path());
    ASSERT_TRUE(logs) << c.name;
    CloseLogs closer{*logs};
    EXPECT_EQ((*logs)->PreviousCrash(), c.wantText) << c.name;
    EXPECT_EQ(Exists(dir, "last-crash.log"), c.wantRenamed) << c.name;
    if (c.wantRenamed) {
      EXPECT_EQ(dir.ReadText("last-crash.log"), c.crash) << c.name;
    }
    EXPECT_EQ(Exists(dir, "crash.reported"), c.wantReportedAfter) << c.name;
    EXPECT_EQ(dir.ReadText("crash.log"), "") << c.name;  // emptied for this run
    EXPECT_EQ((*logs)->TakePreviousCrash(), c.wantText) << c.name;
    EXPECT_EQ((*logs)->PreviousCrash(), "") << c.name;
  }
}

TEST(LogsTest, CloseStopsWritesAndRemovesTheMarker) {
  TempDir dir;
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  EXPECT_EQ(CurrentLogs(), *logs);
  ASSERT_TRUE((*logs)->WriteVMMarker("{}"));
  EXPECT_TRUE(Exists(dir, "vm-active.json"));
  EXPECT_TRUE((*logs)->Close());
  EXPECT_EQ(CurrentLogs(), nullptr);
  EXPECT_FALSE(Exists(dir, "vm-active.json"));
  auto n = (*logs)->Write("dropped\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  ASSERT_TRUE((*logs)->WriteVMMarker("{}"));
  EXPECT_FALSE(Exists(dir, "vm-active.json"));
  EXPECT_EQ(dir.ReadText("debug.log"), "");
}

TEST(LogsTest, MarkCrashReportedWritesIntoTheCurrentSet) {
  TempDir dir;
  markCrashReported();  // no current set: nothing
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  markCrashReported();
  EXPECT_TRUE(Exists(dir, "crash.reported"));
  ASSERT_TRUE((*logs)->Close());
}

TEST(VMMarkerTest, LiveAndPeakFollowStartsAndStops) {
  TempDir dir;
  ResetVMCountersForTesting();
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  CloseLogs closer{*logs};
  VMStarted("v1.2");
  VMStarted("");
  VMStopped();
  VMActivity a = DecodeVMActivity(dir.ReadText("vm-active.json"));
  EXPECT_EQ(a.live, 1);
  EXPECT_EQ(a.peak, 2);
  EXPECT_EQ(a.msb, "v1.2");
  EXPECT_EQ(a.pid, static_cast<int64_t>(::getpid()));
  EXPECT_FALSE(a.firstStarted.IsZero());
  const Time first = a.firstStarted;
  VMStopped();
  EXPECT_FALSE(Exists(dir, "vm-active.json"));
  VMStopped();  // never below zero
  VMStarted("");
  a = DecodeVMActivity(dir.ReadText("vm-active.json"));
  EXPECT_EQ(a.live, 1);
  EXPECT_EQ(a.peak, 1);
  EXPECT_GE(a.firstStarted, first);
  VMStopped();
}

TEST(VMMarkerTest, NextStartTakesThePreviousActivity) {
  TempDir dir;
  VMActivity prev;
  prev.live = 2;
  prev.peak = 3;
  prev.firstStarted = Time::FromUnix(1767319445);
  dir.WriteText("vm-active.json", EncodeVMActivity(prev));
  EXPECT_EQ(dir.ReadText("vm-active.json").substr(0, 40), R"({"live":2,"peak":3,"firstStarted":"2026-)");
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  CloseLogs closer{*logs};
  auto got = (*logs)->PreviousVMs();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->live, 2);
  EXPECT_EQ(got->firstStarted, prev.firstStarted);
  EXPECT_FALSE(Exists(dir, "vm-active.json"));
  EXPECT_TRUE(Exists(dir, "last-vm-active.json"));
}

// Runs body in a forked child that opens the log set in dir and is expected to die of a signal.
int DieInChild(const std::string& dir, void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto logs = OpenLogs(dir);
    if (!logs) ::_exit(3);
    body();
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST(CrashCaptureTest, UncaughtExceptionAndFatalSignalReachCrashLog) {
  struct Case {
    std::string name;
    void (*body)();
    int signal;
    std::string prefix;
  };
  const Case cases[] = {
      {"uncaught exception",
       [] { std::thread([] { throw std::runtime_error("boom in a task"); }).join(); }, SIGABRT,
       "panic: boom in a task\n"},
      {"segmentation fault", [] { ::raise(SIGSEGV); }, SIGSEGV, "fatal error: SIGSEGV"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(DieInChild(dir.path(), c.body), c.signal) << c.name;
    const std::string crash = dir.ReadText("crash.log");
    EXPECT_EQ(crash.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << crash;
    // One record only: the abort after a terminate adds no "fatal error".
    EXPECT_EQ(crash.find("fatal error:", 1), std::string::npos) << c.name;
    auto logs = OpenLogs(dir.path());
    ASSERT_TRUE(logs);
    EXPECT_EQ((*logs)->PreviousCrash(), crash) << c.name;
    EXPECT_EQ(dir.ReadText("last-crash.log"), crash) << c.name;
    EXPECT_EQ(dir.ReadText("crash.log"), "") << c.name;
    ASSERT_TRUE((*logs)->Close());
  }
}

TEST(LogsStressTest, EightThreadsAcrossRotationsLoseAndSplitNone) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 100000;
  // Per thread, the numbers run without a gap through every file the log ever had, in rotation order.
  std::vector<int> next(kThreads, 0);
  int rotations = 0;
  std::string failure;
  auto check = [&](const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && failure.empty()) {
      int t = -1, i = -1;
      const size_t at = line.find(" INFO  t=");
      if (at == std::string::npos || std::sscanf(line.c_str() + at, " INFO  t=%d i=%d pad=", &t, &i) != 2 ||
          !line.ends_with(" pad=xxxxxxxxxxxxxxxx") || t < 0 || t >= kThreads || i != next[t]) {
        failure = "bad line: " + line;
        return;
      }
      next[t] = i + 1;
    }
  };
  SetRotationObserverForTesting([&](const std::string& rotated) {
    ++rotations;
    std::ifstream in(rotated, std::ios::binary);
    check(std::string(std::istreambuf_iterator<char>(in), {}));
  });
  auto logs = OpenLogs(dir.path());
  ASSERT_TRUE(logs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (*logs)->Printf("INFO", "t=%d i=%d pad=%s", t, i, "xxxxxxxxxxxxxxxx");
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*logs)->Close());
  SetRotationObserverForTesting(nullptr);
  check(dir.ReadText("debug.log"));
  EXPECT_EQ(failure, "");
  EXPECT_GE(rotations, 5);  // about 56 MB of lines
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST(LogsStressTest, KilledWriterLeavesOnlyWholeLines) {
  TempDir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto logs = OpenLogs(dir.path());
    if (!logs) ::_exit(3);
    for (int i = 0;; ++i) (*logs)->Printf("INFO", "line %d of a child that will be killed", i);
  }
  while (!fs::exists(dir.Path("debug.log")) || fs::file_size(dir.Path("debug.log")) < 2000000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = dir.ReadText("debug.log");
  ASSERT_FALSE(text.empty());
  // Each line goes down in one write(2), but the kernel stops a write between two pages of the file when a fatal
  // signal is pending: the line being written as the child died may end cut short. Only that last line may, and
  // only as the start of a line; every line before it is whole.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  const bool cut = text.back() != '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (cut && i + 1 == lines.size()) {
      const std::string& whole = lines[i - 1];
      EXPECT_LT(lines[i].size(), whole.size() + 2) << lines[i];
      EXPECT_EQ(lines[i].substr(0, 11), whole.substr(0, 11)) << lines[i];
      continue;
    }
    ASSERT_TRUE(lines[i].ends_with(" of a child that will be killed")) << lines[i];
  }
}

}  // namespace
}  // namespace quillomar::telemetry
