#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/windowshell/logbridge.h"
#include "platform/windowshell/pool.h"
#include "platform/windowshell/router.h"
#include "platform/windowshell/windowsize.h"

namespace quillomar::windowshell {
namespace {

TEST(WindowSizeTest, WorkAreaTable) {
  struct Case {
    int w, h, dpi;
    WindowSize want;
  };
  const Case cases[] = {
      {1366, 728, 96, {1366, 728}},
      {2560, 1400, 144, {1706, 933}},
      {3840, 2100, 96, {1720, 940}},
      {0, 0, 96, {1720, 940}},        // unreadable work area
      {1719, 939, 96, {1719, 939}},   // just under the cap
      {1720, 940, 96, {1720, 940}},
      {1366, 728, 0, {1366, 728}},    // dpi 0 reads as 96
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainWindowSize(WorkAreaIn96Dpi(c.w, c.h, c.dpi)), c.want) << c.w << "x" << c.h << "@" << c.dpi;
  }
}

TEST(LogBridgeTest, RecordTextTable) {
  struct Case {
    std::string message;
    std::vector<LogAttr> attrs;
    std::string want;
  };
  const Case cases[] = {
      {"load %s", {{"!BADKEY", "x"}}, "load x"},
      {"load", {{"!BADKEY", "x"}}, "load !BADKEY=x"},
      {"started", {{"a", "1"}, {"b", "two"}}, "started a=1 b=two"},
      {"mixed %s", {{"k", "v"}, {"!BADKEY", "y"}}, "mixed y k=v"},
      {"100%", {}, "100%"},
  };
  for (const auto& c : cases) {
    LogRecord r{{}, 0, c.message, c.attrs};
    EXPECT_EQ(ShellRecordText(r), c.want) << c.message;
  }
}

TEST(LogBridgeTest, LevelNames) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(0), "INFO");
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(4), "WARN");
  EXPECT_EQ(LevelName(8), "ERROR");
  EXPECT_EQ(LevelName(12), "ERROR+4");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
}

struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> logs;
  std::vector<std::pair<std::string, std::string>> reports;  // message, place
  std::vector<std::string> terminated;
  std::vector<std::string> stderr_lines;
};

std::shared_ptr<const LogHandler> BridgeInto(Captured& c) {
  auto seams = std::make_shared<LogBridgeSeams>();
  seams->write_log = [&c](const std::string& level, const std::string& text) {
    std::lock_guard l(c.mu);
    c.logs.emplace_back(level, text);
  };
  seams->capture_error = [&c](const Error& err, const std::string& place) {
    std::lock_guard l(c.mu);
    c.reports.emplace_back(err.Message(), place);
  };
  seams->report_web_content_terminated = [&c](const std::string& what) {
    std::lock_guard l(c.mu);
    c.terminated.push_back(what);
  };
  auto text = NewTextLogHandler(0, [&c](std::string_view line) {
    std::lock_guard l(c.mu);
    c.stderr_lines.emplace_back(line);
  });
  return NewShellLogHandler(text, seams);
}

TEST(LogBridgeTest, BoundCallPanicReportedOnceWithoutStack) {
  Captured c;
  Logger log(BridgeInto(c));
  log.Log(8, "panic in bound method M: boom\ngoroutine 1\n  at frame");
  log.Log(4, "panic in bound method W: warn level is not reported");
  log.Log(8, "some other error");
  std::lock_guard l(c.mu);
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0].first, "M: boom");
  EXPECT_EQ(c.reports[0].second, "bound-call");
  ASSERT_EQ(c.logs.size(), 3u);
  EXPECT_EQ(c.logs[0].first, "ERROR");
  EXPECT_EQ(c.logs[1].first, "WARN");
  EXPECT_EQ(c.stderr_lines.size(), 3u);
}

TEST(LogBridgeTest, BelowInfoIsDroppedEverywhere) {
  Captured c;
  Logger log(BridgeInto(c));
  log.Log(-4, "debug line");
  std::lock_guard l(c.mu);
  EXPECT_TRUE(c.logs.empty());
  EXPECT_TRUE(c.stderr_lines.empty());
}

TEST(LogBridgeTest, PanicAndFailureKindParsing) {
  auto p = BoundCallPanic("panic in bound method ConfigAPI.Get");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->method, "ConfigAPI.Get");
  EXPECT_EQ(p->failure, "");
  EXPECT_FALSE(BoundCallPanic("error: panic in bound method X: y"));
  EXPECT_EQ(NewBoundCallError("M", "boom").Message(), "M: boom");
  EXPECT_EQ(WebViewFailureKind("webview2: process failed (kind= crashed )"), "crashed");
  EXPECT_FALSE(WebViewFailureKind("webview2: process failed (kind="));
  EXPECT_FALSE(WebViewFailureKind("other"));
}

TEST(LogBridgeTest, WebContentFailureReportedInBackground) {
  Captured c;
  Logger log(BridgeInto(c));
  log.Logf(8, "webview2: process failed (kind=%s)", "crashed");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(c.mu);
      if (!c.terminated.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(c.mu);
  ASSERT_EQ(c.terminated.size(), 1u);
  EXPECT_EQ(c.terminated[0], "WebView2 kind crashed");
}

TEST(PanicHandlerTest, ReportsWritesAndExitsWithOne) {
  Captured c;
  std::vector<std::pair<std::string, std::string>> panics;
  auto seams = std::make_shared<LogBridgeSeams>();
  seams->write_log = [&](const std::string& level, const std::string& text) { c.logs.emplace_back(level, text); };
  seams->capture_panic = [&](const Error& err, const std::string& place) { panics.emplace_back(err.Message(), place); };
  int status = -1;
  auto handler = NewShellPanicHandler(seams, [&](int s) { status = s; });
  testing::internal::CaptureStderr();
  handler(PanicInfo{"boom", "frame 1\nframe 2", {}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "panic error: boom\nframe 1\nframe 2\n");
  EXPECT_EQ(status, 1);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0], (std::pair<std::string, std::string>{"boom", "webview"}));
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0], (std::pair<std::string, std::string>{"ERROR", "panic error: boom"}));
}

TEST(PanicHandlerTest, DefaultEndsTheProcess) {
  auto handler = NewShellPanicHandler(nullptr);
  EXPECT_EXIT(handler(PanicInfo{"boom", "", {}}), ::testing::ExitedWithCode(1), "panic error: boom");
}

TEST(RouterTest, FromAppPageTable) {
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", {{"Origin", "http://127.0.0.1:5000"}}, true},
      {"127.0.0.1:5000", {{"Origin", "HTTP://127.0.0.1:5000"}}, true},
      {"app", {{"Origin", "quillomar-app://APP"}}, true},
      {"127.0.0.1:5000", {{"Origin", "http://evil.example"}}, false},
      {"127.0.0.1:5000", {{"Origin", "http://127.0.0.1:5001"}}, false},
      {"127.0.0.1:5000", {{"Origin", "null"}}, false},
      {"127.0.0.1:5000", {{"Origin", ""}}, false},
      {"127.0.0.1:5000", {{"Origin", "http://127.0.0.1:x"}}, false},
      {"127.0.0.1:5000", {}, true},
      {"127.0.0.1:5000", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"127.0.0.1:5000", {{"Sec-Fetch-Site", "none"}}, true},
      {"127.0.0.1:5000", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"127.0.0.1:5000", {{"Sec-Fetch-Site", "same-site"}}, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.host = c.host;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(FromAppPage(r), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

Handler Tag(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

TEST(RouterTest, RoutingOrder) {
  Handler chain = PageOnlyRuntime(PreviewRoute(Tag("preview"))(Tag("shell")));
  struct Case {
    std::string path;
    std::string origin;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/quillomar/runtime/table", "http://evil.example", 403, "Forbidden\n"},
      {"/quillomar/runtime", "http://evil.example", 403, "Forbidden\n"},
      {"/quillomar/runtime/table", "http://h", 200, "shell"},
      {"/quillomar/runtimex", "http://evil.example", 200, "shell"},
      {"/preview/abc/name.txt", "http://evil.example", 200, "preview"},
      {"/preview", "", 200, "shell"},
      {"/", "", 200, "shell"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = c.path;
    r.host = "h";
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    RecordingResponseWriter w;
    chain(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

TEST(RouterTest, AssetServer) {
  const EmbeddedFile files[] = {{"index.html", "<html>"}, {"assets/a.js", "js"}};
  Handler h = NewAssetServer(files);
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<html>"},
      {"GET", "/assets/a.js", 200, "text/javascript; charset=utf-8", "js"},
      {"GET", "/settings", 200, "text/html; charset=utf-8", "<html>"},
      {"GET", "/preview", 200, "text/html; charset=utf-8", "<html>"},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    RecordingResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

TEST(ElasticPoolTest, ParkedTasksNeverStarveTheOneThatReleasesThem) {
  ElasticPool pool(nullptr, std::chrono::milliseconds(200));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> done{0};
  constexpr int kParked = 64;
  for (int i = 0; i < kParked; ++i) {
    pool.Submit([&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return released; });
      ++done;
    });
  }
  pool.Submit([&] {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  });
  pool.Stop();
  EXPECT_EQ(done.load(), kParked);
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(ElasticPoolTest, EscapingExceptionGoesToPanicCallback) {
  std::mutex mu;
  std::string what;
  ElasticPool pool([&](const std::string& w, const std::string& stack) {
    std::lock_guard l(mu);
    what = w;
    EXPECT_FALSE(stack.empty());
  });
  pool.Submit([] { throw std::runtime_error("boom"); });
  pool.Stop();
  EXPECT_EQ(what, "boom");
}

}  // namespace
}  // namespace quillomar::windowshell
