#include "usecase/processjob/processjob.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/tempdir.h"

namespace quillomar::processjob {
namespace {

using namespace std::chrono_literals;
namespace pp = platform::process;
const Context bg = Context::Background();

// Waits (bounded) until the process holding the id has ended; zombies count as ended.
bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (pp::ReadProcess(pid).state == pp::ProcessState::kGone) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t ReadPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessJobTest, ChildAndGrandchildDieWithTheProgram) {
  testing::TempDir tmp;
  const std::string childFile = tmp.Path("child"), grandchildFile = tmp.Path("grandchild");
  // A stand-in for the program: it starts a child that starts a grandchild, then waits to be killed.
  const pid_t program = ::fork();
  if (program == 0) {
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", "sleep 1000 & echo $! > '" + grandchildFile + "'; exec sleep 1000"};
    if (!Start(cmd)) ::_exit(2);
    std::ofstream(childFile) << cmd.pid;
    for (;;) ::pause();
  }
  const pid_t child = ReadPidFile(childFile);
  const pid_t grandchild = ReadPidFile(grandchildFile);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(pp::ReadProcess(grandchild).state, pp::ProcessState::kAlive);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(EventuallyGone(child));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ProcessJobTest, SpawnFromAThreadThatEndsKeepsItsChild) {
  Command cmd;
  cmd.argv = {"sleep", "1000"};
  std::thread starter([&] { ASSERT_TRUE(Start(cmd)); });
  starter.join();
  ASSERT_GT(cmd.pid, 0);
  // A death signal tied to the starting thread would have fired when it ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pp::ReadProcess(cmd.pid).state, pp::ProcessState::kAlive);
  ::kill(cmd.pid, SIGKILL);
  auto st = Wait(bg, cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: 9");
}

TEST(ProcessJobTest, RunReportsExitAndStartFailures) {
  Command ok;
  ok.argv = {"true"};
  EXPECT_TRUE(processjob::Run(bg, ok));
  Command three;
  three.argv = {"/bin/sh", "-c", "exit 3"};
  auto st = processjob::Run(bg, three);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  Command missing;
  missing.argv = {"quillomar-no-such-program"};
  st = processjob::Run(bg, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "start quillomar-no-such-program: executable file \"quillomar-no-such-program\" not found in $PATH");
  Command notExec;
  notExec.argv = {"/dev/null"};
  EXPECT_FALSE(processjob::Run(bg, notExec));

  // Cancelling the context ends the command.
  Command slow;
  slow.argv = {"sleep", "1000"};
  auto pair = WithTimeout(bg, 50ms);
  st = processjob::Run(pair.first, slow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: 9");
}

TEST(ProcessJobTest, JobCloseEndsItsTreeAndTakesNoMore) {
  auto job = New();
  Command cmd;
  cmd.argv = {"sleep", "1000"};
  ASSERT_TRUE(Start(cmd));
  EXPECT_TRUE(job->Add(cmd));
  EXPECT_FALSE(job->Add(Command{}));  // no process
  job->Close();
  auto st = Wait(bg, cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: 9");
  job->Close();  // nothing left to close
  job->Terminate();
  Command later;
  later.argv = {"true"};
  ASSERT_TRUE(Start(later));
  EXPECT_FALSE(job->Add(later));
  EXPECT_TRUE(Wait(bg, later));

  auto other = New();
  Command tree;
  tree.argv = {"sleep", "1000"};
  ASSERT_TRUE(Start(tree));
  ASSERT_TRUE(other->Add(tree));
  other->Terminate();
  EXPECT_FALSE(Wait(bg, tree));
}

TEST(ProcessIdentityTest, OwnAndChildIdentities) {
  auto self = Capture(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_NE(self->start, 0u);
  EXPECT_EQ(self->start, HandleStart(::getpid()));

  Command cmd;
  cmd.argv = {"sleep", "1000"};
  ASSERT_TRUE(Start(cmd));
  const uint64_t start = HandleStart(cmd.pid);
  ASSERT_NE(start, 0u);
  EXPECT_EQ(Check(cmd.pid, start), State::kAlive);
  EXPECT_EQ(Check(cmd.pid, start + 1), State::kGone);
  EXPECT_EQ(Check(cmd.pid, 0), State::kUnknown);
  EXPECT_EQ(Check(0, start), State::kUnknown);
  ::kill(cmd.pid, SIGKILL);
  (void)Wait(bg, cmd);
  EXPECT_EQ(Check(cmd.pid, start), State::kGone);
}

// A fake /proc: each case writes the stat line of pid 4242 (or something else in its place).
TEST(ProcessIdentityTest, FakeProcTable) {
  testing::TempDir tmp;
  tmp.WriteText("boot_id", "0b9c3f0e-1111-2222-3333-444455556666\n");
  pp::TestHooks().procRoot = tmp.Path("proc");
  pp::TestHooks().bootIDPath = tmp.Path("boot_id");
  const std::string stat = tmp.Path("proc/4242/stat");
  auto line = [](const char* comm, const char* state, const char* start) {
    return std::string("4242 (") + comm + ") " + state + " 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
           start + " 1000 100\n";
  };
  tmp.WriteText("proc/4242/stat", line("sleep", "S", "777"));
  auto first = Capture(4242);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->start & ((uint64_t{1} << 40) - 1), 777u);
  EXPECT_NE(first->start >> 40, 0u);
  EXPECT_EQ(Check(4242, first->start), State::kAlive);

  struct Case {
    const char* name;
    std::function<void()> setup;
    State check;
    const char* capture;  // the failure of Capture, or nullptr when it succeeds
  };
  const Case cases[] = {
      {"odd command name", [&] { tmp.WriteText("proc/4242/stat", line("a) b (c", "R", "777")); }, State::kAlive,
       nullptr},
      {"id reused", [&] { tmp.WriteText("proc/4242/stat", line("other", "S", "999")); }, State::kGone, nullptr},
      {"zombie", [&] { tmp.WriteText("proc/4242/stat", line("sleep", "Z", "777")); }, State::kGone,
       "safekill: no such process"},
      {"dead", [&] { tmp.WriteText("proc/4242/stat", line("sleep", "X", "777")); }, State::kGone,
       "safekill: no such process"},
      {"no entry", [&] { std::filesystem::remove_all(tmp.Path("proc/4242")); }, State::kGone,
       "safekill: no such process"},
      {"unreadable", [&] { std::filesystem::remove(stat); std::filesystem::create_directories(stat); }, State::kUnknown,
       "safekill: cannot tell which process holds this id; not killed"},
      {"truncated", [&] { tmp.WriteText("proc/4242/stat", "4242 (sleep) S 1 2"); }, State::kUnknown,
       "safekill: cannot tell which process holds this id; not killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.Path("proc"));
    tmp.WriteText("proc/4242/stat", line("sleep", "S", "777"));
    c.setup();
    EXPECT_EQ(Check(4242, first->start), c.check);
    auto captured = Capture(4242);
    if (c.capture == nullptr) {
      EXPECT_TRUE(captured);
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().Message(), c.capture);
    }
  }
  // Another boot gives another identity for the same start time.
  std::filesystem::remove_all(tmp.Path("proc"));
  tmp.WriteText("proc/4242/stat", line("sleep", "S", "777"));
  tmp.WriteText("boot_id", "ffffffff-1111-2222-3333-444455556666\n");
  EXPECT_EQ(Check(4242, first->start), State::kGone);

  auto invalid = Capture(0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "safekill: invalid process id");
  pp::TestHooks() = {};
}

}  // namespace
}  // namespace quillomar::processjob
