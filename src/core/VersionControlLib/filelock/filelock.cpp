#include "core/VersionControlLib/filelock/filelock.h"

#include <fcntl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace quillomar::filelock {

namespace filelock_detail {

using platform::File;
using platform::LockKind;

// Joins the failures that occurred (none: success; one: that failure).
Status Joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(std::move(errs.front()));
  return Fail(Join(std::move(errs)));
}

Result<File> OpenLockFile(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = platform::MkdirAll(std::string_view(path).substr(0, slash), 0755); !st) return Fail(st.error());
  }
  // Read and write access: a shared lock needs a readable descriptor, an exclusive one a writable one. Never
  // truncated: the file's content is not ours to change.
  return platform::OpenFile(path, O_RDWR | O_CREAT, 0644);
}

Error LockError(const std::string& path, const Error& cause) { return PathError("lock", path, cause); }

// Whether the path still names the file the descriptor has open. A lock on a file that was replaced or removed
// protects nothing: whoever opens the path now gets the other file.
Result<bool> StillNamed(const File& file, const std::string& path) {
  auto opened = file.Stat();
  if (!opened) return Fail(opened.error());
  auto named = platform::Stat(path);
  if (!named) {
    if (IsNotFound(named.error())) return false;
    return Fail(named.error());
  }
  return opened->id == named->id;
}

// Unlocks and closes a descriptor whose lock is no longer wanted.
Status DropLock(File& file, const std::string& path) {
  std::vector<Error> errs;
  if (auto u = platform::UnlockByte(file.Fd()); !u) errs.push_back(PathError("unlock", path, u.error()));
  if (auto c = file.Close(); !c) errs.push_back(c.error());
  return Joined(std::move(errs));
}

struct ReleaseState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> result;
  File file;
  std::string path;
};

ReleaseFunc MakeRelease(File file, std::string path) {
  auto state = std::make_shared<ReleaseState>();
  state->file = std::move(file);
  state->path = std::move(path);
  return [state]() -> Status {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->done = true;
      if (auto st = DropLock(state->file, state->path); !st) state->result = st.error();
    }
    if (state->result) return Fail(*state->result);
    return Ok();
  };
}

// Takes the lock on an already opened lock file, checks that the path still names it, and starts over on the file
// the path names now when it does not. `wait` blocks in the lock call. `stop`, asked between attempts, ends the
// loop early (it answers for an abandoned wait). On success `file` holds the locked descriptor.
Status LockOpened(File& file, const std::string& path, LockKind kind, bool wait, const std::function<bool()>& stop) {
  for (;;) {
    if (auto lk = platform::LockByte(file.Fd(), kind, wait); !lk) {
      Error err = (!wait && platform::IsLockBusy(lk.error())) ? ErrBusy() : LockError(path, lk.error());
      std::vector<Error> errs{err};
      if (auto c = file.Close(); !c) errs.push_back(c.error());
      return Joined(std::move(errs));
    }
    auto same = StillNamed(file, path);
    if (same && *same) return Ok();
    auto dropped = DropLock(file, path);
    if (!same) {
      std::vector<Error> errs{same.error()};
      if (!dropped) errs.push_back(dropped.error());
      return Joined(std::move(errs));
    }
    if (stop && stop()) return Fail(ErrCancelled());
    auto reopened = OpenLockFile(path);
    if (!reopened) return Fail(reopened.error());
    file = std::move(*reopened);
  }
}

// One blocking acquisition: the waiting happens on a background thread so that the caller can stop waiting when its
// context ends. The thread always finishes what it started: if nobody wants the lock any more when it is granted,
// the thread gives it back and closes the descriptor.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;   // the thread has an outcome
  bool abandoned = false;  // the caller stopped waiting
  bool cancelled = false;  // the caller's context ended
  Status outcome;
  File file;
  std::string path;
  LockKind kind = LockKind::kExclusive;

  void Run() {
    auto stop = [this] {
      std::lock_guard lock(mu);
      return abandoned;
    };
    Status st = LockOpened(file, path, kind, true, stop);
    std::unique_lock lock(mu);
    if (abandoned) {
      lock.unlock();
      if (st) (void)DropLock(file, path);
      return;
    }
    outcome = std::move(st);
    finished = true;
    cv.notify_all();
  }
};

Result<ReleaseFunc> AcquireWith(const Context& ctx, std::string_view pathView, LockKind kind) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string path(pathView);
  auto file = OpenLockFile(path);
  if (!file) return Fail(file.error());

  auto waiter = std::make_shared<Waiter>();
  waiter->file = std::move(*file);
  waiter->path = path;
  waiter->kind = kind;
  try {
    std::thread([waiter] { waiter->Run(); }).detach();
  } catch (const std::system_error& e) {
    std::vector<Error> errs{LockError(path, Errorf("start lock waiter: %s", e.what()))};
    if (auto c = waiter->file.Close(); !c) errs.push_back(c.error());
    return Fail(Joined(std::move(errs)).error());
  }

  // Registered before the waiter's mutex is taken: an already ended context runs the callback at once, here.
  CancelRegistration reg = ctx.OnCancel([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cancelled = true;
    waiter->cv.notify_all();
  });

  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->finished || waiter->cancelled; });
  if (!waiter->finished) {
    waiter->abandoned = true;
    lock.unlock();
    return Fail(ctx.Err().value_or(ErrCancelled()));
  }
  Status outcome = std::move(waiter->outcome);
  File locked = std::move(waiter->file);
  lock.unlock();
  reg.Stop();

  if (!outcome) return Fail(outcome.error());
  ReleaseFunc release = MakeRelease(std::move(locked), path);
  // Granted just as the context ended: the caller has already been told to stop, so the lock goes straight back.
  if (auto err = ctx.Err()) {
    auto released = release();
    if (!released) return Fail(Join({*err, released.error()}));
    return Fail(*err);
  }
  return release;
}

}  // namespace filelock_detail

const Error& ErrBusy() {
  static const Error err = NewSentinel("file lock is held");
  return err;
}

Result<ReleaseFunc> Acquire(const Context& ctx, std::string_view path) {
  return filelock_detail::AcquireWith(ctx, path, platform::LockKind::kExclusive);
}

Result<ReleaseFunc> AcquireShared(const Context& ctx, std::string_view path) {
  return filelock_detail::AcquireWith(ctx, path, platform::LockKind::kShared);
}

Result<ReleaseFunc> Try(std::string_view pathView) {
  std::string path(pathView);
  auto file = filelock_detail::OpenLockFile(path);
  if (!file) return Fail(file.error());
  if (auto st = filelock_detail::LockOpened(*file, path, platform::LockKind::kExclusive, false, nullptr); !st) {
    return Fail(st.error());
  }
  return filelock_detail::MakeRelease(std::move(*file), std::move(path));
}

}  // namespace quillomar::filelock
