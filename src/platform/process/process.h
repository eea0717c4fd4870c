// Child processes on Linux, tied to the program's lifetime, and process identities that survive pid reuse.
//
// Spawning: one long-lived spawner thread forks every child, because PR_SET_PDEATHSIG fires when the thread that
// forked ends, not the process; a spawn from a short-lived thread would otherwise lose its child with the thread.
// The child puts itself into a process group of its own (setpgid(0,0)), asks for SIGKILL when its parent ends and
// then checks that its parent is still the program (the parent may have died before the request took effect).
//
// Lifetime: a job keeper, a small process forked once, reads each child's process group over a pipe and kills every
// group it was given (killpg SIGKILL) when the pipe closes, which is when the program ends for any reason, a crash or
// SIGKILL included. So a child and its grandchildren end with the program. A descendant that leaves its process
// group (setsid, setpgid) is not caught.
//
// Identity: 24 bits of a hash of the kernel's boot_id above the 40 low bits of the process's start time in clock
// ticks (/proc/<pid>/stat), never zero. A pid reused by another process, or the same pid after a reboot, gives
// another identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::platform::process {

struct SpawnSpec {
  std::vector<std::string> argv;                 // argv[0] without "/" is looked up in PATH
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; the program's environment when unset
  std::string dir;                               // working directory; the program's when empty
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // descriptors for the child's 0, 1, 2; inherited when -1
};

// Forks and executes the command on the spawner thread; the child leads a new process group. Failure: "start
// <program>: <cause>" (not found, not executable, ...).
Result<pid_t> Spawn(const SpawnSpec& spec);

// Hands the group to the job keeper (started on first use); false when there is no keeper.
bool KeepGroup(pid_t pgid);
// Tells the keeper a group has ended (its leader was reaped), so that a reused id is never killed.
void ReleaseGroup(pid_t pgid);
// Starts the job keeper now. Programs call this early in main, before other threads exist; Spawn starts it otherwise.
Status StartJobKeeper();

// Waits for the process to end and reaps it. Cancelling the context kills its group first. Returns the wait status.
Result<int> WaitProcess(const Context& ctx, pid_t pid);

enum class ProcessState { kUnknown, kAlive, kGone };
struct ProcessStatus {
  ProcessState state = ProcessState::kUnknown;
  uint64_t start = 0;  // the start identity when alive
};
// The state of the process holding the id: gone when /proc has no entry or the process is a zombie (Z) or dead (X);
// unknown for every other failure.
ProcessStatus ReadProcess(pid_t pid);
// The start identity of a process, zero when unknown.
uint64_t StartIdentity(pid_t pid);

// Test seams, off unless a test sets them.
struct Hooks {
  std::string procRoot;    // instead of "/proc"
  std::string bootIDPath;  // instead of "/proc/sys/kernel/random/boot_id"
};
Hooks& TestHooks();

}  // namespace quillomar::platform::process
