#include "internal/desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "internal/webviewhost/bridge.h"
#include "platform/windowshell/hosts/hosts.h"
#include "testing/tempdir.h"

namespace quillomar::desktop {
namespace {

using windowshell::AppOptions;

class FakeWindow : public windowshell::AppWindow {
 public:
  uint32_t ID() const override { return 1; }
  std::string Name() const override { return "main"; }
  void ExecJS(std::string) override {}
  void SendEvent(std::string m) override { events.push_back(std::move(m)); }
  void Show() override { ++shown; }
  void Hide() override { ++hidden; }
  std::vector<std::string> events;
  int shown = 0;
  int hidden = 0;
};

class FakeApp : public windowshell::App {
 public:
  FakeApp() : App(Options()) {}
  static AppOptions Options() {
    AppOptions o;
    o.log_handler = windowshell::NewTextLogHandler(0, [](std::string_view) {});
    return o;
  }
  std::shared_ptr<windowshell::AppWindow> NewWindow(windowshell::WindowOptions) override {
    auto w = std::make_shared<FakeWindow>();
    AddWindow(w);
    return w;
  }
  Status Run() override { return Ok(); }
  void Quit() override { ++quits; }
  void Hide() override { ++hides; }
  Result<std::string> FileDialog(const windowshell::FileDialogOptions& o) override {
    dialogs.push_back(o);
    return std::string("/picked");
  }
  Status OpenURL(std::string_view url) override {
    urls.emplace_back(url);
    return Ok();
  }
  windowshell::WindowSize UsableScreenArea() override { return {}; }
  void RunOnUIThread(std::function<void()> fn) override { fn(); }
  int quits = 0;
  int hides = 0;
  std::vector<windowshell::FileDialogOptions> dialogs;
  std::vector<std::string> urls;
};

class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FacadeTest, BeforeTheShellExistsEverythingDoesNothing) {
  SetApp(nullptr);
  SetMainWindow(nullptr);
  Emit("x", 1);
  EXPECT_TRUE(OpenURL("https://example.invalid"));
  for (auto r : {OpenFile("t", {}), OpenDirectory("t", "/"), SaveFile("t", "a.zip", {{"Zip archive", "*.zip"}})}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
  }
  ShowWindow();
  Hide();
  Quit();
  LogError("nothing %s", "here");
  EXPECT_FALSE(holdExportUntilCanceled());
}

TEST(FacadeTest, OperationsReachThePublishedShell) {
  FakeApp app;
  auto window = std::static_pointer_cast<FakeWindow>(app.NewWindow({}));
  SetApp(&app);
  SetMainWindow(window);
  Emit("cloudsync:status", json::Value::Object({{"state", json::Value::String("<idle>")}}));
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events[0], R"({"name":"cloudsync:status","data":[{"state":"\u003cidle\u003e"}]})");
  auto saved = SaveFile("Export", "draft.zip", {{"Zip archive", "*.zip"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "/picked");
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, windowshell::FileDialogOptions::Kind::kSaveFile);
  EXPECT_EQ(app.dialogs[0].suggested_name, "draft.zip");
  EXPECT_EQ(app.dialogs[0].filters[0].pattern, "*.zip");
  EXPECT_TRUE(OpenURL("https://example.invalid/a"));
  EXPECT_EQ(app.urls, std::vector<std::string>{"https://example.invalid/a"});
  ShowWindow();
  ShowWindowWithActivationToken("token-1");
  Hide();
  Quit();
  EXPECT_EQ(window->shown, 2);
  EXPECT_EQ(app.hides, 1);
  EXPECT_EQ(app.quits, 1);
  SetMainWindow(nullptr);
  SetApp(nullptr);
}

TEST(FacadeTest, UIE2EModeAnswersOneDialogPerValue) {
  FakeApp app;
  SetApp(&app);
  EnvGuard instance("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1");
  SetNextSaveDestination("/tmp/out.zip");
  auto first = saveFileDialog("Export", "a.zip", {});
  auto second = saveFileDialog("Export", "a.zip", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "/tmp/out.zip");
  EXPECT_EQ(*second, "");  // no destination set: the export reads as cancelled
  SetNextOpenFile("/tmp/in.zip");
  EXPECT_EQ(*openFileDialog("Import", {}), "/tmp/in.zip");
  EXPECT_EQ(*openFileDialog("Import", {}), "");
  SetHoldNextExport(true);
  EXPECT_TRUE(holdExportUntilCanceled());
  EXPECT_FALSE(holdExportUntilCanceled());
  EXPECT_TRUE(app.dialogs.empty()) << "no native dialog in UI end-to-end mode";
  SetApp(nullptr);
}

TEST(FacadeTest, DirectorySelectionFile) {
  testing::TempDir dir;
  std::string root = dir.Path("root");
  std::string chosen = root + "/chosen";
  ASSERT_EQ(system(("mkdir -p '" + chosen + "' '" + dir.Path("outside") + "'").c_str()), 0);
  std::string selection = root + "/selection.txt";
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  EnvGuard root_var("QUILLOMAR_UI_E2E_WORKSPACE_ROOT", root);
  EnvGuard file_var("QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE", selection);
  unsetenv("QUILLOMAR_UI_E2E_INSTANCE_ID");  // the selection file works without the instance variable

  write(selection, "  " + chosen + "\n");
  auto got = openDirectoryDialog("Pick", "/");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, chosen);
  auto again = openDirectoryDialog("Pick", "/");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "UI E2E directory selection is empty");

  write(selection, dir.Path("outside"));
  auto outside = openDirectoryDialog("Pick", "/");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "selected UI E2E directory must be inside " + root);

  std::string foreign = dir.Path("outside/selection.txt");
  write(foreign, chosen);
  {
    EnvGuard other("QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE", foreign);
    auto r = openDirectoryDialog("Pick", "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "UI E2E directory selection file must be inside " + root);
    std::ifstream in(foreign);
    std::string left((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(left, chosen) << "a refused selection file stays as it was";
  }
  {
    EnvGuard no_root("QUILLOMAR_UI_E2E_WORKSPACE_ROOT", " ");
    auto r = openDirectoryDialog("Pick", "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "QUILLOMAR_UI_E2E_WORKSPACE_ROOT is required when QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE is set");
  }
}

// Quit from a bound call (a worker thread) and from the UI thread both end the loop, on both hosts the environment
// offers (the desktop host needs a display: the CTest entry runs this under a virtual X server).
void QuitEndsTheLoop(windowshell::HostKind kind, bool from_ui_thread) {
  AppOptions o;
  o.name = "Quillomar";
  o.transport = std::make_shared<webviewhost::hostTransport>();
  o.log_handler = windowshell::NewTextLogHandler(0, [](std::string_view) {});
  o.on_browser_address = [](const std::string&) {};
  std::atomic<int> shutdowns{0};
  o.on_shutdown = [&] { ++shutdowns; };
  auto made = kind == windowshell::HostKind::kDesktop ? windowshell::NewDesktopApp(std::move(o))
                                                      : windowshell::NewBrowserApp(std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  windowshell::App* app = made->get();
  SetApp(app);
  windowshell::WindowOptions w;
  w.title = "Quillomar";
  SetMainWindow(app->NewWindow(w));
  windowshell::Service svc("QuitAPI");
  std::thread caller;
  svc.OnStartup([&](const Context&) -> Status {
    caller = std::thread([&, app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (from_ui_thread) {
        app->RunOnUIThread([] { Quit(); });
      } else {
        Quit();
      }
      Quit();  // a second caller returns once the first has finished
    });
    return Ok();
  });
  app->RegisterService(std::move(svc));
  Status st = app->Run();
  caller.join();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(shutdowns.load(), 1);
  SetMainWindow(nullptr);
  SetApp(nullptr);
}

TEST(QuitTest, BrowserHost) {
  QuitEndsTheLoop(windowshell::HostKind::kBrowser, false);
  QuitEndsTheLoop(windowshell::HostKind::kBrowser, true);
}

TEST(QuitTest, DesktopHost) {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  QuitEndsTheLoop(windowshell::HostKind::kDesktop, false);
  QuitEndsTheLoop(windowshell::HostKind::kDesktop, true);
}

}  // namespace
}  // namespace quillomar::desktop
