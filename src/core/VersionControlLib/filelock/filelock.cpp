#include "core/VersionControlLib/filelock/filelock.h"

#include <fcntl.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Takes the lock on an already opened lock file without waiting, checks that the path still names it, and starts
// over on the file the path names now when it does not. On success `file` holds the locked descriptor. A held lock
// fails with the bare busy cause and leaves `file` open, so that a waiting caller tries the same descriptor again;
// every other failure closes it.
Status LockOpened(File& file, const std::string& path, LockKind kind) {
  for (;;) {
    if (auto lk = platform::LockByte(file.Fd(), kind, false); !lk) {
      if (platform::IsLockBusy(lk.error())) return Fail(ErrBusy());
      std::vector<Error> errs{LockError(path, lk.error())};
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
    auto reopened = OpenLockFile(path);
    if (!reopened) return Fail(reopened.error());
    file = std::move(*reopened);
  }
}

// Pauses between tries of a busy lock, in milliseconds; once they run out every pause is the last one. Short at
// first, so that a lock held for a moment costs little latency, and never longer than 50 ms, so that a waiter
// notices a released lock soon after.
constexpr int kBusyPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};

std::chrono::milliseconds BusyPause(size_t attempt) {
  constexpr size_t n = std::size(kBusyPauses);
  return std::chrono::milliseconds(kBusyPauses[attempt < n ? attempt : n - 1]);
}

// One blocking acquisition: tries the lock, and while it is held elsewhere pauses (waking at once when ctx ends)
// and tries again. Waiting this way on the caller's own thread means that a wait costs no thread and that a
// cancelled wait leaves nothing behind: the descriptor is closed before the call returns. A blocking lock call
// would need a thread to stay cancellable, and that thread would keep its descriptor until the holder let go.
Result<ReleaseFunc> AcquireWith(const Context& ctx, std::string_view pathView, LockKind kind) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string path(pathView);
  auto opened = OpenLockFile(path);
  if (!opened) return Fail(opened.error());
  File file = std::move(*opened);

  for (size_t attempt = 0;; ++attempt) {
    Status st = LockOpened(file, path, kind);
    if (st) break;
    if (!Is(st.error(), ErrBusy())) return Fail(st.error());
    if (ctx.WaitFor(BusyPause(attempt))) {
      Error err = ctx.Err().value_or(ErrCancelled());
      if (auto c = file.Close(); !c) return Fail(Join({err, c.error()}));
      return Fail(err);
    }
  }

  ReleaseFunc release = MakeRelease(std::move(file), path);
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
  if (auto st = filelock_detail::LockOpened(*file, path, platform::LockKind::kExclusive); !st) {
    if (Is(st.error(), ErrBusy())) {
      std::vector<Error> errs{st.error()};
      if (auto c = file->Close(); !c) errs.push_back(c.error());
      return Fail(filelock_detail::Joined(std::move(errs)).error());
    }
    return Fail(st.error());
  }
  return filelock_detail::MakeRelease(std::move(*file), std::move(path));
}

}  // namespace quillomar::filelock
