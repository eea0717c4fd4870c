// The built program itself, run as a real process: launch modes, exit statuses and the hand-over between two starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/format.h"
#include "internal/updater/updater_testing.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillomar::app {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.Path("run").c_str(), 0700);
    env_ = {"HOME=" + tmp_.Path("home"), "XDG_RUNTIME_DIR=" + tmp_.Path("run"),
            "QUILLOMAR_ZEL_HOME=" + tmp_.Path("zel"), "TMPDIR=" + tmp_.Path("tmp"), "PATH=/usr/bin:/bin",
            "QUILLOMAR_SHELL=browser"};
    ::mkdir(tmp_.Path("tmp").c_str(), 0700);
  }
  // Starts the program with the arguments; standard output and error go to files named by `tag`.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv = {QUILLOMAR_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env_) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, tmp_.Path(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, tmp_.Path(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QUILLOMAR_PROGRAM, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::vector<std::string>& args, const std::string& tag) { return Wait(Start(args, tag)); }
  std::string Read(const std::string& rel) { return tmp_.ReadText(rel); }
  // How many instances listen: single-instance sockets that accept a connection (a socket left by a killed instance
  // refuses).
  int Listening() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Path("run/quillomar"), ec)) {
      if (!e.path().string().ends_with("-siw.sock")) continue;
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", e.path().c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) ++n;
      ::close(fd);
    }
    return n;
  }
  // Starts an instance and waits until `want` instances listen, so that the next start cannot race it for the lock.
  pid_t StartInstance(const std::vector<std::string>& args, const std::string& tag, int want) {
    pid_t pid = Start(args, tag);
    for (int i = 0; i < 400 && Listening() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(Listening(), want) << tag;
    return pid;
  }

  testing::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(ProgramTest, OneShotModes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"windows-hypervisor", "check"}, 0, "not_windows\n", ""},
      {{"windows-hypervisor", "enable"}, 1, "not_windows\n", ""},
      {{"windows-hypervisor"}, 2, "usage: windows-hypervisor check|enable\n", ""},
      {{"remove-caches", "ignored"}, 0, "", ""},
      {{"--demo", "--demo-case-dir"}, 2, "", "--demo-case-dir requires a path\n"},
      {{"--demo-case-dir=  "}, 2, "", "--demo-case-dir requires a path\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string tag = "case" + std::to_string(i++);
    EXPECT_EQ(Run(c.args, tag), c.status) << c.args[0];
    EXPECT_EQ(Read(tag + ".out"), c.out) << c.args[0];
    EXPECT_EQ(Read(tag + ".err"), c.err) << c.args[0];
  }
}

// The profile hook runs before any mode is chosen, so a one-shot mode writes the address file too.
TEST_F(ProgramTest, ProfileHookInEveryMode) {
  env_.push_back("QUILLOMAR_PPROF= 1");
  EXPECT_EQ(Run({"windows-hypervisor", "check"}, "blank"), 0);
  EXPECT_FALSE(std::ifstream(tmp_.Path("zel/pprof.addr")).good());
  env_.back() = "QUILLOMAR_PPROF=1";
  EXPECT_EQ(Run({"windows-hypervisor", "check"}, "exact"), 0);
  const std::string addr = Read("zel/pprof.addr");
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.Path("zel/pprof.addr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProgramTest, SecondStartHandsOverAndSignalsQuit) {
  pid_t first = StartInstance({}, "first", 1);
  // The second start hands over and exits 0 without opening anything of its own.
  EXPECT_EQ(Run({"quillomar://auth/callback?code=1"}, "second"), 0);
  EXPECT_EQ(Read("second.err"), "");
  // The first start registers the scheme once its registry exists, which may be a moment after it listens.
  const std::string entryPath = "home/.local/share/applications/app.quillomar.desktop.desktop";
  for (int i = 0; i < 200 && Read(entryPath).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string entry = Read(entryPath);
  EXPECT_NE(entry.find("Exec=\"" + std::string(QUILLOMAR_PROGRAM) + "\" %u"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillomar;"), std::string::npos);
  ::kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Read("first.err"), "");

  // After SIGKILL the socket stays behind; the next start takes over and a further start hands over to it.
  pid_t again = StartInstance({}, "again", 1);
  EXPECT_EQ(Run({}, "third"), 0);
  ::kill(again, SIGKILL);
  Wait(again);
  pid_t fresh = StartInstance({}, "fresh", 1);
  EXPECT_EQ(Run({}, "fourth"), 0);
  ::kill(fresh, SIGHUP);
  EXPECT_EQ(Wait(fresh), 0);
}

TEST_F(ProgramTest, UIE2EInstancesRunSideBySideWithoutScheme) {
  env_.push_back("QUILLOMAR_UI_E2E_INSTANCE_ID=run-1");
  pid_t one = StartInstance({}, "one", 1);
  env_.back() = "QUILLOMAR_UI_E2E_INSTANCE_ID=run-2";
  env_[2] = "QUILLOMAR_ZEL_HOME=" + tmp_.Path("zel2");
  pid_t two = StartInstance({}, "two", 2);
  // Both are instances: both still run after a moment, and a start of run-2 hands over to the second.
  EXPECT_EQ(Run({}, "to-two"), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(one, &status, WNOHANG), 0);
  EXPECT_EQ(::waitpid(two, &status, WNOHANG), 0) << "status " << status << ": " << Read("two.err");
  ::kill(one, SIGTERM);
  ::kill(two, SIGTERM);
  EXPECT_EQ(Wait(one), 0);
  EXPECT_EQ(Wait(two), 0);
  EXPECT_FALSE(std::ifstream(tmp_.Path("home/.local/share/applications/app.quillomar.desktop.desktop")).good());
}

TEST_F(ProgramTest, AQuitFileEndsTheUIE2EProgram) {
  env_.push_back("QUILLOMAR_UI_E2E_INSTANCE_ID=run-q");
  env_.push_back("QUILLOMAR_UI_E2E_QUIT_FILE=" + tmp_.Path("quit"));
  // Present at start: the program quits right after its services have started.
  std::ofstream(tmp_.Path("quit")).put('x');
  EXPECT_EQ(Run({}, "present"), 0) << Read("present.err");
  // Created while it runs.
  ::unlink(tmp_.Path("quit").c_str());
  pid_t pid = StartInstance({}, "later", 1);
  std::ofstream(tmp_.Path("quit")).put('x');
  EXPECT_EQ(Wait(pid), 0) << Read("later.err");
  // Telemetry opened the home's logs: an empty crash.log and the start line in debug.log.
  EXPECT_EQ(Read("zel/logs/crash.log"), "");
  EXPECT_NE(Read("zel/logs/debug.log").find("starting"), std::string::npos);
}

// A copy of the program beside a configuration naming a loopback feed and its key updates itself in the upgrade test
// mode: the signed installer runs with "/S /relaunch" and the program quits.
TEST_F(ProgramTest, UpdatesItselfFromALoopbackFeed) {
  updater::testing::FeedServer srv;
  updater::testing::Signer signer;
  const std::string record = tmp_.Path("installer-args.txt");
  const std::string installer =
      "#!/bin/sh\necho \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n";
  srv.SetFile("q.run", installer);
  srv.SetFeed(updater::testing::Feed(updater::testing::FeedItem(
      999999, "99.0.0", "/i/q.run", int64_t(installer.size()), signer.Sign(installer))));
  ::mkdir(tmp_.Path("app").c_str(), 0700);
  std::filesystem::copy_file(QUILLOMAR_PROGRAM, tmp_.Path("app/quillomar"));
  ::chmod(tmp_.Path("app/quillomar").c_str(), 0700);
  std::ofstream(tmp_.Path("app/quillomar.config.json"))
      << Format("{\"serverUrl\":\"https://s.example\",\"portalUrl\":\"https://p.example\","
                "\"updates\":{\"feedBaseUrl\":\"https://u.example\",\"publicEdKey\":%q}}",
                signer.PublicText());
  env_.push_back("QUILLOMAR_UPDATE_FEED_URL=" + srv.URL("/feed.xml"));
  env_.push_back("QUILLOMAR_UPDATE_INSTALL_NOW=1");
  std::vector<std::string> argv = {tmp_.Path("app/quillomar")};
  std::vector<char*> a{argv[0].data(), nullptr}, e;
  for (auto& v : env_) e.push_back(v.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, tmp_.Path("self.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(Wait(pid), 0) << Read("self.err");
  for (int i = 0; i < 500 && ::access(record.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Read("installer-args.txt"), "/S /relaunch\n") << Read("self.err");
}

}  // namespace
}  // namespace quillomar::app
