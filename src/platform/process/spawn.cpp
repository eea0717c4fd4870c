#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/format.h"
#include "platform/process/process.h"

extern char** environ;

namespace quillomar::platform::process {
namespace spawn_impl {

// The argument and environment arrays, built before the fork: the child of a threaded process may only make
// async-signal-safe calls, so it must not allocate.
struct Prepared {
  std::string path;
  std::vector<std::string> argvText, envText;
  std::vector<char*> argv, env;
  bool ownEnv = false;
  const SpawnSpec* spec = nullptr;
};

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Fail(Error("empty command"));
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view paths = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = paths.find(':');
    std::string dir(paths.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    paths.remove_prefix(colon + 1);
  }
  return Fail(Errorf("executable file %q not found in $PATH", name));
}

struct Request {
  Prepared* prepared = nullptr;
  bool done = false;
  Result<pid_t> result = Fail(Error("not started"));
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildMain(const Prepared& p, pid_t parent, int errPipe) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the death signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  // Default signal dispositions and mask for the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const SpawnSpec& s = *p.spec;
  if (s.stdinFd >= 0 && ::dup2(s.stdinFd, 0) < 0) goto fail;
  if (s.stdoutFd >= 0 && ::dup2(s.stdoutFd, 1) < 0) goto fail;
  if (s.stderrFd >= 0 && ::dup2(s.stderrFd, 2) < 0) goto fail;
  if (!s.dir.empty() && ::chdir(s.dir.c_str()) != 0) goto fail;
  ::execve(p.path.c_str(), p.argv.data(), p.ownEnv ? p.env.data() : environ);
fail:
  const int err = errno;
  ssize_t ignored = ::write(errPipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

Result<pid_t> ForkExec(Prepared& p) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Fail(ErrnoError(err));
  }
  if (pid == 0) ChildMain(p, parent, pipeFds[1]);
  ::close(pipeFds[1]);
  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoError(childErr));
  }
  return pid;
}

// The spawner: one thread per process, started on first use and never stopped. A forked copy of the program has
// no spawner thread (only the forking thread survives a fork) and starts its own.
class Spawner {
 public:
  static Spawner& Get() {
    static std::mutex mu;
    static Spawner* instance = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (instance == nullptr || instance->owner_ != ::getpid()) instance = new Spawner();  // never freed: see above
    return *instance;
  }
  Result<pid_t> Run(Prepared& p) {
    Request req;
    req.prepared = &p;
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
    return req.result;
  }

 private:
  Spawner() : owner_(::getpid()) { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> result = ForkExec(*req->prepared);
      lock.lock();
      req->result = std::move(result);
      req->done = true;
      cv_.notify_all();
    }
  }
  pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

// The job keeper: a child that holds the read end of a pipe. Messages are one byte ('A' add, 'R' release) and a
// pid_t. At end of file (the program ended, whatever the way) it kills every group it still holds.
[[noreturn]] void KeeperMain(int readFd) {
  constexpr int kMaxGroups = 4096;
  static pid_t groups[kMaxGroups];
  int count = 0;
  for (;;) {
    char msg[1 + sizeof(pid_t)];
    size_t got = 0;
    while (got < sizeof msg) {
      const ssize_t n = ::read(readFd, msg + got, sizeof msg - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
        ::_exit(0);
      }
      got += static_cast<size_t>(n);
    }
    pid_t pgid;
    std::memcpy(&pgid, msg + 1, sizeof pgid);
    if (pgid <= 1) continue;
    if (msg[0] == 'A' && count < kMaxGroups) {
      groups[count++] = pgid;
    } else if (msg[0] == 'R') {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == pgid) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
}

std::mutex keeperMu;
pid_t keeperOwner = 0;
int keeperFd = -1;

Status StartKeeperLocked() {
  if (keeperOwner == ::getpid() && keeperFd >= 0) return Ok();
  // A forked copy of the program holds its parent's pipe: drop it, so the parent's keeper still sees the parent end.
  if (keeperFd >= 0) ::close(keeperFd);
  keeperFd = -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("job keeper: %w", ErrnoError(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Errorf("job keeper: %w", ErrnoError(err)));
  }
  if (pid == 0) {
    // Keep only the read end: any other inherited descriptor (the write end above all) would keep pipes open.
    ::dup2(fds[0], 3);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::setpgid(0, 0);
    // The keeper must outlive the program; it ignores the terminal's signals.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    KeeperMain(3);
  }
  ::close(fds[0]);
  keeperOwner = ::getpid();
  keeperFd = fds[1];
  return Ok();
}

void SendKeeper(char op, pid_t pgid) {
  char msg[1 + sizeof(pid_t)];
  msg[0] = op;
  std::memcpy(msg + 1, &pgid, sizeof pgid);
  ssize_t n;
  do {
    n = ::write(keeperFd, msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
}

}  // namespace spawn_impl

Status StartJobKeeper() {
  std::lock_guard<std::mutex> lock(spawn_impl::keeperMu);
  return spawn_impl::StartKeeperLocked();
}

bool KeepGroup(pid_t pgid) {
  std::lock_guard<std::mutex> lock(spawn_impl::keeperMu);
  if (!spawn_impl::StartKeeperLocked()) return false;
  spawn_impl::SendKeeper('A', pgid);
  return true;
}

void ReleaseGroup(pid_t pgid) {
  std::lock_guard<std::mutex> lock(spawn_impl::keeperMu);
  if (spawn_impl::keeperOwner != ::getpid() || spawn_impl::keeperFd < 0) return;
  spawn_impl::SendKeeper('R', pgid);
}

Result<pid_t> Spawn(const SpawnSpec& spec) {
  const std::string program = spec.argv.empty() ? std::string() : spec.argv[0];
  auto path = spawn_impl::LookPath(program);
  if (!path) return Fail(Errorf("start %s: %w", program, path.error()));
  // The keeper exists before the first child, so no child is ever outside it.
  (void)StartJobKeeper();
  spawn_impl::Prepared p;
  p.spec = &spec;
  p.path = *path;
  p.argvText = spec.argv;
  for (auto& a : p.argvText) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (spec.env) {
    p.ownEnv = true;
    p.envText = *spec.env;
    for (auto& e : p.envText) p.env.push_back(e.data());
    p.env.push_back(nullptr);
  }
  auto pid = spawn_impl::Spawner::Get().Run(p);
  if (!pid) return Fail(Errorf("start %s: %w", program, pid.error()));
  return pid;
}

Result<int> WaitProcess(const Context& ctx, pid_t pid) {
  CancelRegistration reg = ctx.OnCancel([pid] { ::kill(-pid, SIGKILL); });
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(Errorf("wait for process %d: %w", pid, ErrnoError(errno)));
  }
  reg.Stop();
  // A group whose members have all ended is released: its number may then name another process's group. A group
  // with members left (grandchildren) stays with the keeper; its number cannot be reused while they live.
  if (::kill(-pid, 0) != 0 && errno == ESRCH) ReleaseGroup(pid);
  return status;
}

}  // namespace quillomar::platform::process
