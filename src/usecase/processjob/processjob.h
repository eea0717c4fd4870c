// Starting child processes tied to the program's lifetime, jobs that end a process tree on request, and process
// identities (an id with its start identity) that tell a live process from a later one with the same id.
//
// Start and Run put every child into the shared job, which the program never closes: its children end when the
// program ends, after a crash too. A separate Job ends its own process trees on Terminate or Close.
//
// Thread-safety: everything here may be used from any thread; each Job serialises Add, Terminate and Close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/process/process.h"

namespace quillomar::processjob {

// A prepared command; `pid` is set once it has started.
struct Command {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  pid_t pid = 0;
};

// Starts the command and adds it to the shared job; a failure to add it is not reported.
Status Start(Command& cmd);
// Waits for a started command. Cancelling the context kills its process group. A non-zero exit fails with
// "exit status N", a signal with "signal: N".
Status Wait(const Context& ctx, Command& cmd);
// Start, then Wait.
Status Run(const Context& ctx, Command& cmd);

class Job {
 public:
  // True when the command's process was assigned to the job (false without a process or after Close).
  bool Add(const Command& cmd);
  // Ends every process group in the job.
  void Terminate();
  // Ends every process group still in the job; the job then takes no more. A second Close does nothing.
  void Close();

 private:
  friend std::unique_ptr<Job> New();
  Job() = default;
  std::mutex mu_;
  bool open_ = false;  // the "handle"
  struct Member {
    pid_t pgid;
    uint64_t start;
  };
  std::vector<Member> members_;
};

// A new job.
std::unique_ptr<Job> New();

enum class State { kUnknown, kAlive, kGone };

struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start = 0;
};

// The id with its start identity: "safekill: invalid process id", "safekill: no such process" or "safekill: cannot
// tell which process holds this id; not killed".
Result<ProcessIdentity> Capture(pid_t pid);
// Unknown for an id below 1 or a zero identity (without looking); gone when the id now belongs to another process.
State Check(pid_t pid, uint64_t start);
// The start identity of a process, zero when unknown.
uint64_t HandleStart(pid_t pid);

}  // namespace quillomar::processjob
