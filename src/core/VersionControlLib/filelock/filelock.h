// Locks on named files, exclusive or shared, waited for with cancellation or tried without waiting. Processes and
// tasks that work on one Doveza, cache or runtime directory coordinate through them; the callers choose the lock
// files' names and places.
//
// A lock file exists only to be locked: it is created with its missing parent directories on first use and is never
// written, truncated or deleted here (it stays empty). The lock is an open-file-description lock on its byte 0, held
// through a descriptor that each acquisition opens for itself, so two acquisitions in one process exclude each other
// exactly as two processes do. After the lock is granted the path is checked to still name the locked file; if
// someone replaced or removed the file meanwhile, the acquisition starts over on the new file.
#pragma once

#include <functional>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::filelock {

// Gives an acquired lock back and closes its descriptor. It runs once: the first call releases (an unlock failure
// and a close failure are joined), and every call, the first and later ones, returns that stored result. Safe to call
// from several threads. A caller that received one must call it when done; the lock is held until then.
using ReleaseFunc = std::function<Status()>;

// "file lock is held": Try found the lock held elsewhere (exclusively or shared, by this process or another).
const Error& ErrBusy();

// Takes the exclusive lock, waiting until it is granted or ctx ends. An already ended ctx returns its error and opens
// nothing. The wait runs on the caller's thread: a free lock is taken at once; a held one is tried again after
// pauses of 1 ms growing to 50 ms, each cut short when ctx ends. When ctx ends during the wait, its error is returned
// at once and the descriptor is closed; nothing outlives the call.
Result<ReleaseFunc> Acquire(const Context& ctx, std::string_view path);
// As Acquire, with a shared lock: any number of shared holders coexist; an exclusive one excludes them all.
Result<ReleaseFunc> AcquireShared(const Context& ctx, std::string_view path);
// Takes the exclusive lock only if it is free now; ErrBusy otherwise.
Result<ReleaseFunc> Try(std::string_view path);

}  // namespace quillomar::filelock
