#include "app/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillomar::app {
namespace {

TEST(LaunchModeTest, FirstArgumentOnlyAndExact) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  const Case cases[] = {
      {{}, LaunchMode::kDesktop},
      {{"mcp"}, LaunchMode::kMCP},
      {{"mcp", "--demo", "x"}, LaunchMode::kMCP},
      {{"MCP"}, LaunchMode::kDesktop},
      {{" mcp"}, LaunchMode::kDesktop},
      {{"--demo", "mcp"}, LaunchMode::kDesktop},
      {{"windows-hypervisor", "check"}, LaunchMode::kWindowsHypervisor},
      {{"remove-caches", "x"}, LaunchMode::kRemoveCaches},
      {{"quillomar://auth/callback"}, LaunchMode::kDesktop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLaunchMode(c.args), c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(LaunchOptionsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool demo;
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, false, "", ""},
      {"demo", {" --demo "}, true, "", ""},
      {"directory without demo is ignored", {"--demo-case-dir", "rel"}, false, "", ""},
      {"relative directory", {"--demo", "--demo-case-dir", "cases/a"}, true, "/work/here/cases/a", ""},
      {"joined form trimmed", {"--demo", "--demo-case-dir=  /abs/c  "}, true, "/abs/c", ""},
      {"last directory wins", {"--demo-case-dir", "one", "--demo", "--demo-case-dir=two"}, true, "/work/here/two", ""},
      {"next argument taken even when it looks like an option", {"--demo-case-dir", "--demo", "--demo"}, true,
       "/work/here/--demo", ""},
      {"directory option last", {"--demo", "--demo-case-dir"}, false, "", "--demo-case-dir requires a path"},
      {"blank next argument", {"--demo-case-dir", "  ", "--demo"}, false, "", "--demo-case-dir requires a path"},
      {"blank joined value", {"--demo-case-dir=   "}, false, "", "--demo-case-dir requires a path"},
      {"urls are ignored", {"quillomar://x", "--demo"}, true, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseLaunchOptions(c.args, "/work/here");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->demoMode, c.demo) << c.name;
    EXPECT_EQ(got->demoCaseDir, c.dir) << c.name;
  }
}

TEST(RunOnceTest, SecondCallerWaitsForTheFirst) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  RunOnce once([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread first([&] { once(); });
  while (runs.load() == 0) std::this_thread::yield();
  once();
  EXPECT_TRUE(finished.load()) << "the second caller returned before the first run ended";
  first.join();
  once();
  EXPECT_EQ(runs.load(), 1);
}

// ---- the desktop start-up against fakes ----

class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10),
                        [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeRegistry : public EntryRegistry {
 public:
  explicit FakeRegistry(Journal& j) : j_(j) {}
  void BindContext(const Context&) override { j_.Add("bind"); }
  void Initialize(const Context&) override {
    j_.Add("initialize");
    // Start-up work that lasts until the window is hidden: shutdown must still wait for it.
    j_.WaitFor("hide");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j_.Add("initialize done");
  }
  void Shutdown(const Context& ctx) override {
    j_.Add(ctx.Done() ? "shutdown after cancel" : "shutdown");
    ctx_ = ctx;
  }
  bool HasAccountService() const override { return true; }
  void HandleDesktopURL(const std::string& url) override { j_.Add("url " + url); }
  std::vector<windowshell::Service> BoundServices() override {
    std::vector<windowshell::Service> out;
    out.emplace_back("ConfigAPI");
    out.emplace_back("AccountAPI");
    return out;
  }
  Context ctx_ = Context::Background();

 private:
  Journal& j_;
};

class FakeShell : public EntryShell {
 public:
  explicit FakeShell(Journal& j) : j_(j) {}
  void RegisterService(windowshell::Service service) override {
    j_.Add("register " + service.Name());
    runtime_.Register(std::move(service));
  }
  void SetShutdownHook(std::function<void()> hook) override { hook_ = std::move(hook); }
  Status CreateMainWindow() override {
    j_.Add("window");
    return Ok();
  }
  Status Run() override {
    j_.Add("run");
    QUILLOMAR_TRY(runtime_.StartServices(Context::Background()));
    if (failRun) return Fail(Error("event loop failed"));
    // The person quits while start-up work still runs: the shell runs its shutdown hook, then stops its services.
    j_.WaitFor("initialize");
    if (hook_) hook_();
    runtime_.StopServices();
    return Ok();
  }
  bool failRun = false;

 private:
  Journal& j_;
  windowshell::Runtime runtime_;
  std::function<void()> hook_;
};

struct Harness {
  Journal j;
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>(j);
  std::function<void(std::vector<std::string>)> handOver;
  bool forward = false;
  bool failRun = false;
  std::function<void()> duringRegistryBuild;

  DesktopDeps Deps() {
    DesktopDeps d;
    d.forwardToRunningInstance = [this](const std::vector<std::string>&) { return forward; };
    d.newShell = [this](std::shared_ptr<services::PreviewFileServer>, std::function<void(std::vector<std::string>)> h)
        -> Result<std::unique_ptr<EntryShell>> {
      j.Add("shell");
      handOver = std::move(h);
      auto s = std::make_unique<FakeShell>(j);
      s->failRun = failRun;
      return std::unique_ptr<EntryShell>(std::move(s));
    };
    d.newRegistry = [this](const LaunchOptions& o,
                           std::shared_ptr<services::PreviewFileServer> previews) -> Result<std::shared_ptr<EntryRegistry>> {
      j.Add(std::string("registry") + (o.demoMode ? " demo" : "") + (previews ? "" : " without previews"));
      if (duringRegistryBuild) duringRegistryBuild();
      return std::shared_ptr<EntryRegistry>(registry);
    };
    d.registerDesktopURLScheme = [this]() -> Status {
      j.Add("scheme");
      return Ok();
    };
    d.hide = [this] { j.Add("hide"); };
    d.showWindow = [this] { j.Add("show"); };
    return d;
  }
};

TEST(RunDesktopTest, StartUpAndShutdownOrder) {
  Harness h;
  auto code = RunDesktop({"--demo", "QUILLOMAR://auth/callback?x=1 "}, h.Deps());
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> want = {
      "shell",           "registry demo",     "url QUILLOMAR://auth/callback?x=1", "scheme",
      "register ConfigAPI", "register AccountAPI", "register registryLifetime",       "window",
      "run",             "bind",              "initialize",                        "hide",
      "initialize done", "shutdown",
  };
  EXPECT_EQ(h.j.Events(), want);
  EXPECT_TRUE(h.registry->ctx_.Done()) << "the application context is cancelled after Shutdown";
}

TEST(RunDesktopTest, HandOverWaitsForTheRegistryThenShowsTheWindow) {
  Harness h;
  h.duringRegistryBuild = [&] {
    h.handOver({"--x", " quillomar://configure?server=s "});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.j.Add("registry built");
  };
  ASSERT_TRUE(RunDesktop({}, h.Deps()));
  ASSERT_TRUE(h.j.WaitFor("show"));
  auto events = h.j.Events();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("registry built"), at("url quillomar://configure?server=s"));
  EXPECT_LT(at("url quillomar://configure?server=s"), at("show"));
}

TEST(RunDesktopTest, HandedOverStartCreatesNothing) {
  Harness h;
  h.forward = true;
  auto code = RunDesktop({"quillomar://x"}, h.Deps());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(h.j.Events().empty());
}

TEST(RunDesktopTest, FailuresStopTheStartWithoutShutdown) {
  {
    Harness h;
    auto code = RunDesktop({"--demo", "--demo-case-dir"}, h.Deps());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Message(), "--demo-case-dir requires a path");
    EXPECT_TRUE(h.j.Events().empty());
  }
  {
    Harness h;
    h.failRun = true;
    auto code = RunDesktop({}, h.Deps());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Message(), "event loop failed");
    auto events = h.j.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "shutdown"), 0);
    // Let the start-up task that the failed run left behind finish before the journal goes away.
    h.j.Add("hide");
    ASSERT_TRUE(h.j.WaitFor("initialize done"));
  }
}

}  // namespace
}  // namespace quillomar::app
