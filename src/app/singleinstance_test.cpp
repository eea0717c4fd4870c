#include "app/singleinstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/singleinstance/singleinstance.h"
#include "testing/tempdir.h"

namespace quillomar::app {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SingleInstanceIDTest, UIE2ESuffix) {
  {
    ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", "  run-1 ");
    EXPECT_TRUE(effectiveSingleInstanceID().ends_with(".ui-e2e.4e65d3fbe8ad6535")) << effectiveSingleInstanceID();
  }
  {
    ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", "   ");
    EXPECT_EQ(effectiveSingleInstanceID().find(".ui-e2e."), std::string::npos);
  }
}

TEST(DesktopURLArgumentsTest, PicksTrimmedURLsInOrder) {
  const std::vector<std::string> args = {"--demo", " QUILLOMAR://auth/callback?code=1 ", "quillomar:/x",
                                         "quillomar-staging://y", "quillomar://configure?server=s"};
  EXPECT_EQ(desktopURLArguments(args),
            (std::vector<std::string>{"QUILLOMAR://auth/callback?code=1", "quillomar://configure?server=s"}));
}

TEST(DesktopEntryTest, ExecQuoting) {
  struct Case {
    std::string exe, want;
  };
  const Case cases[] = {
      {"/opt/q/quillomar", R"("/opt/q/quillomar" %u)"},
      {"/opt/my q/quillomar", R"("/opt/my q/quillomar" %u)"},
      {"/opt/100%/q", R"("/opt/100%%/q" %u)"},
      {"/opt/a\"b/q", R"("/opt/a\\"b/q" %u)"},
      {"/opt/$HOME/`x`/q", R"("/opt/\\$HOME/\\`x\\`/q" %u)"},
      {"/opt/a\\b/q", R"("/opt/a\\\\b/q" %u)"},
  };
  for (const auto& c : cases) {
    auto got = desktopEntryExec(c.exe);
    ASSERT_TRUE(got) << c.exe;
    EXPECT_EQ(*got, c.want) << c.exe;
  }
  EXPECT_FALSE(desktopEntryExec("/opt/a\nb"));
}

TEST(DesktopEntryTest, WritesEntryAndKeepsOtherHandlers) {
  testing::TempDir tmp;
  tmp.WriteText("config/mimeapps.list",
                "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                "x-scheme-handler/quillomar=old.desktop\nx-scheme-handler/https=browser.desktop\n");
  ASSERT_TRUE(writeDesktopURLScheme(tmp.Path("data"), tmp.Path("config"), "/opt/q/quillomar"));
  const std::string entry = ReadFile(tmp.Path("data/applications/app.quillomar.desktop.desktop"));
  EXPECT_NE(entry.find("\nExec=\"/opt/q/quillomar\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillomar;\n"), std::string::npos) << entry;
  EXPECT_EQ(ReadFile(tmp.Path("config/mimeapps.list")),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/quillomar=app.quillomar.desktop.desktop\nx-scheme-handler/https=browser.desktop\n");

  // No list yet, and a list without the section.
  testing::TempDir fresh;
  ASSERT_TRUE(writeDesktopURLScheme(fresh.Path("data"), fresh.Path("config"), "/q"));
  EXPECT_EQ(ReadFile(fresh.Path("config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/quillomar=app.quillomar.desktop.desktop\n");
  fresh.WriteText("config/mimeapps.list", "[Added Associations]\na=b.desktop\n");
  ASSERT_TRUE(writeDesktopURLScheme(fresh.Path("data"), fresh.Path("config"), "/q"));
  EXPECT_EQ(ReadFile(fresh.Path("config/mimeapps.list")),
            "[Added Associations]\na=b.desktop\n\n[Default Applications]\n"
            "x-scheme-handler/quillomar=app.quillomar.desktop.desktop\n");
}

TEST(DesktopEntryTest, NoRegistrationInUIE2EMode) {
  testing::TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.Path("data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", tmp.Path("config").c_str());
  {
    ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1");
    ASSERT_TRUE(registerDesktopURLScheme());
    EXPECT_FALSE(std::ifstream(tmp.Path("data/applications/app.quillomar.desktop.desktop")).good());
    EXPECT_FALSE(std::ifstream(tmp.Path("config/mimeapps.list")).good());
  }
  ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", nullptr);
  ASSERT_TRUE(registerDesktopURLScheme());
  EXPECT_TRUE(std::ifstream(tmp.Path("data/applications/app.quillomar.desktop.desktop")).good());
}

// ---- hand-over between real processes ----

// A first instance in a child process: takes the lock, starts its listener after `listenDelay`, appends every
// hand-over text it receives to `log` (one per line), and runs until killed.
pid_t StartFirstInstance(const std::string& log, std::chrono::milliseconds listenDelay, int readyFd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  bool forwarded = forwardToRunningInstance({});
  char c = forwarded ? 'F' : 'I';
  (void)!::write(readyFd, &c, 1);
  if (forwarded) ::_exit(0);
  std::this_thread::sleep_for(listenDelay);
  auto paths = platform::SingleInstancePathsFor(singleInstanceName());
  if (!paths) ::_exit(3);
  auto listener = platform::HandOverListener::Start(paths->socketPath, holdsStartupLock(), [log](platform::HandOver h) {
    std::ofstream out(log, std::ios::app);
    out << *platform::EncodeHandOverText(h) << "\n";
  });
  if (!listener) ::_exit(4);
  for (;;) ::pause();
}

// A second start: forwardToRunningInstance in a child; the child's exit status is 0 when it handed over and 1 when it
// became the instance.
int SecondStart(const std::vector<std::string>& args, const std::string& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(9);
    ::_exit(forwardToRunningInstance(args) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HandOverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(ready_), 0); }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  pid_t First(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    pid_t p = StartFirstInstance(tmp_.Path("log"), delay, ready_[1]);
    children_.push_back(p);
    char c = 0;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1);
    EXPECT_EQ(c, 'I');
    return p;
  }

  testing::TempDir tmp_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.path().c_str()};
  ScopedEnv e2e_{"QUILLOMAR_UI_E2E_INSTANCE_ID", nullptr};
  ScopedEnv token_{"XDG_ACTIVATION_TOKEN", nullptr};
  int ready_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

TEST_F(HandOverProcessTest, SecondStartHandsOverArgsAndWorkingDir) {
  First();
  EXPECT_EQ(SecondStart({"quillomar://auth/callback?code=1", "x y"}, tmp_.path()), 0);
  EXPECT_EQ(SecondStart({}, "/"), 0);
  EXPECT_EQ(ReadFile(tmp_.Path("log")),
            "{\"args\":[\"quillomar://auth/callback?code=1\",\"x y\"],\"workingDir\":\"" + tmp_.path() +
                "\"}\n{\"args\":[],\"workingDir\":\"/\"}\n");
}

// The first instance holds the lock long before its listener exists; the second start keeps retrying.
TEST_F(HandOverProcessTest, LateListenerIsFoundByRetrying) {
  First(std::chrono::milliseconds(700));
  EXPECT_EQ(SecondStart({"late"}, "/"), 0);
  EXPECT_EQ(ReadFile(tmp_.Path("log")), "{\"args\":[\"late\"],\"workingDir\":\"/\"}\n");
}

// A killed instance leaves its socket file behind; the next start takes the lock, replaces the socket and serves.
TEST_F(HandOverProcessTest, AfterKillTheNextStartBecomesTheInstance) {
  pid_t first = First();
  EXPECT_EQ(SecondStart({"one"}, "/"), 0);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  children_.clear();
  First();
  EXPECT_EQ(SecondStart({"two"}, "/"), 0);
  EXPECT_EQ(ReadFile(tmp_.Path("log")),
            "{\"args\":[\"one\"],\"workingDir\":\"/\"}\n{\"args\":[\"two\"],\"workingDir\":\"/\"}\n");
}

// Test instances with different values never meet: both become instances.
TEST_F(HandOverProcessTest, TwoUIE2EInstancesRunSideBySide) {
  {
    ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1");
    First();
  }
  ScopedEnv e2e("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-2");
  First();
  // A normal start is a third instance of its own (its child exits 1: it would start as the instance).
  ScopedEnv none("QUILLOMAR_UI_E2E_INSTANCE_ID", nullptr);
  EXPECT_EQ(SecondStart({}, "/"), 1);
}

}  // namespace
}  // namespace quillomar::app
