#include "core/VersionControlLib/storagefile/flush.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace quillomar::storagefile {

namespace flush_detail {

std::atomic<uint64_t> fullFlushes{0};
std::atomic<uint64_t> allFlushes{0};
std::atomic<FlushNameObserver> fullObserver{nullptr};
std::atomic<FlushNameObserver> orderedObserver{nullptr};
std::atomic<FlushFileObserver> fileObserver{nullptr};
std::atomic<bool> writeAccessCheck{false};

Status CheckWriteAccess(const platform::File& file) {
  const int flags = ::fcntl(file.Fd(), F_GETFL);
  if (flags < 0) return Fail(PathErrno("sync", file.Name(), errno));
  if ((flags & O_ACCMODE) != O_RDONLY) return Ok();
  auto info = file.Stat();
  if (info && info->IsDir()) return Ok();
  return Fail(PathErrno("sync", file.Name(), EACCES));
}

Status Flush(platform::File& file, bool full) {
  if (!file.IsOpen()) return Fail(PathError("sync", file.Name(), platform::ErrInvalid()));
  if (full) fullFlushes.fetch_add(1, std::memory_order_relaxed);
  allFlushes.fetch_add(1, std::memory_order_relaxed);
  if (auto obs = (full ? fullObserver : orderedObserver).load(std::memory_order_acquire)) obs(file.Name());
  if (auto obs = fileObserver.load(std::memory_order_acquire)) obs(file, full);
  if (writeAccessCheck.load(std::memory_order_acquire)) return CheckWriteAccess(file);
  return file.Sync();
}

}  // namespace flush_detail

Status SyncFile(platform::File& file) { return flush_detail::Flush(file, true); }

Status orderedFsync(platform::File& file) { return flush_detail::Flush(file, false); }

Status syncDirectory(std::string_view dir) {
  auto opened = platform::OpenDirectory(dir);
  if (!opened) {
    const int err = FindErrno(opened.error());
    if (err == EACCES || err == EPERM) return Ok();
    return Fail(opened.error());
  }
  std::vector<Error> errs;
  if (auto st = SyncFile(*opened); !st) errs.push_back(st.error());
  if (auto st = opened->Close(); !st) errs.push_back(st.error());
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

Status orderedSyncDirectory(std::string_view) { return Ok(); }

Status mkdirAllSynced(std::string_view path, uint32_t perm, const DirectoryFlush& flushDir) {
  const std::string clean = platform::CleanPath(path);
  std::vector<std::string> missing;  // deepest first
  for (std::string p = clean;;) {
    auto info = platform::Lstat(p);
    if (info) break;
    if (!IsNotFound(info.error())) return Fail(info.error());
    missing.push_back(p);
    std::string parent = platform::DirName(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (auto st = platform::MkdirAll(clean, perm); !st) return st;
  for (const std::string& dir : missing) {
    if (auto st = flushDir(platform::DirName(dir)); !st) return st;
  }
  return Ok();
}

Status holdWriteTime(platform::File& file) {
  if (!file.IsOpen()) return Fail(platform::ErrInvalid());
  return Ok();
}

uint64_t FullFileFlushCount() { return flush_detail::fullFlushes.load(std::memory_order_relaxed); }
uint64_t FileFlushCount() { return flush_detail::allFlushes.load(std::memory_order_relaxed); }

void SetFullFlushObserver(FlushNameObserver observer) {
  flush_detail::fullObserver.store(observer, std::memory_order_release);
}
void SetOrderedFlushObserver(FlushNameObserver observer) {
  flush_detail::orderedObserver.store(observer, std::memory_order_release);
}
void SetFileFlushObserver(FlushFileObserver observer) {
  flush_detail::fileObserver.store(observer, std::memory_order_release);
}
void SetFlushWriteAccessCheck(bool on) { flush_detail::writeAccessCheck.store(on, std::memory_order_release); }

}  // namespace quillomar::storagefile
