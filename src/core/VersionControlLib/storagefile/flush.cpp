#include "core/VersionControlLib/storagefile/flush.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
std::atomic<uint64_t> fileSystemFlushes{0};
std::atomic<FileSystemFlushHook> fileSystemHook{nullptr};

// Kernels before 5.8 return success from syncfs even when the writeback of some file failed.
bool KernelReportsSyncfsErrors() {
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  unsigned major = 0, minor = 0;
  if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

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

bool FileSystemFlushReportsErrors() {
  if (flush_detail::fileSystemHook.load(std::memory_order_acquire) != nullptr) return true;
  static const bool reports = flush_detail::KernelReportsSyncfsErrors();
  return reports;
}

bool FileSystemFlushCovers(const platform::File& file) {
  if (flush_detail::fileSystemHook.load(std::memory_order_acquire) != nullptr) return true;
  if (!file.IsOpen()) return false;
  struct statfs st {};
  if (::fstatfs(file.Fd(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3, which share the magic number and the journal's flush
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

Status FlushFileSystem(const platform::File& file) {
  if (!file.IsOpen()) return Fail(PathError("sync file system of", file.Name(), platform::ErrInvalid()));
  flush_detail::fileSystemFlushes.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = flush_detail::fileSystemHook.load(std::memory_order_acquire)) return hook(file.Name());
  if (::syncfs(file.Fd()) != 0) return Fail(PathErrno("sync file system of", file.Name(), errno));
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
uint64_t FileSystemFlushCount() { return flush_detail::fileSystemFlushes.load(std::memory_order_relaxed); }
void SetFileSystemFlushHook(FileSystemFlushHook hook) {
  flush_detail::fileSystemHook.store(hook, std::memory_order_release);
}
void SetFlushWriteAccessCheck(bool on) { flush_detail::writeAccessCheck.store(on, std::memory_order_release); }

}  // namespace quillomar::storagefile
