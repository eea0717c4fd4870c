#include "usecase/processjob/processjob.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace quillomar::processjob {

namespace pp = platform::process;

Status Start(Command& cmd) {
  pp::SpawnSpec spec;
  spec.argv = cmd.argv;
  spec.env = cmd.env;
  spec.dir = cmd.dir;
  spec.stdinFd = cmd.stdinFd;
  spec.stdoutFd = cmd.stdoutFd;
  spec.stderrFd = cmd.stderrFd;
  auto pid = pp::Spawn(spec);
  if (!pid) return Fail(pid.error());
  cmd.pid = *pid;
  (void)pp::KeepGroup(*pid);
  return Ok();
}

Status Wait(const Context& ctx, Command& cmd) {
  if (cmd.pid <= 0) return Fail(Error("wait: command not started"));
  auto status = pp::WaitProcess(ctx, cmd.pid);
  if (!status) return Fail(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) return Failf("exit status %d", WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return Failf("signal: %d", WTERMSIG(*status));
  return Ok();
}

Status Run(const Context& ctx, Command& cmd) {
  QUILLOMAR_TRY(Start(cmd));
  return Wait(ctx, cmd);
}

std::unique_ptr<Job> New() {
  std::unique_ptr<Job> job(new Job());
  job->open_ = true;
  return job;
}

bool Job::Add(const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_ || cmd.pid <= 0) return false;
  members_.push_back(Member{cmd.pid, HandleStart(cmd.pid)});
  return true;
}

void Job::Terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return;
  for (const Member& m : members_) ::kill(-m.pgid, SIGKILL);
}

void Job::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return;
  open_ = false;
  for (const Member& m : members_) ::kill(-m.pgid, SIGKILL);
  members_.clear();
}

Result<ProcessIdentity> Capture(pid_t pid) {
  if (pid <= 0) return Fail(Error("safekill: invalid process id"));
  const pp::ProcessStatus st = pp::ReadProcess(pid);
  switch (st.state) {
    case pp::ProcessState::kAlive:
      return ProcessIdentity{pid, st.start};
    case pp::ProcessState::kGone:
      return Fail(Error("safekill: no such process"));
    case pp::ProcessState::kUnknown:
      break;
  }
  return Fail(Error("safekill: cannot tell which process holds this id; not killed"));
}

State Check(pid_t pid, uint64_t start) {
  if (pid < 1 || start == 0) return State::kUnknown;
  const pp::ProcessStatus st = pp::ReadProcess(pid);
  switch (st.state) {
    case pp::ProcessState::kAlive:
      return st.start == start ? State::kAlive : State::kGone;
    case pp::ProcessState::kGone:
      return State::kGone;
    case pp::ProcessState::kUnknown:
      break;
  }
  return State::kUnknown;
}

uint64_t HandleStart(pid_t pid) { return pp::StartIdentity(pid); }

}  // namespace quillomar::processjob
