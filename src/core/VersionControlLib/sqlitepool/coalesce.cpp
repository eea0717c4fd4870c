// A file layer over SQLite's default one that gathers the consecutive writes of a database and its write-ahead log and
// hands them down as one write.
//
// SQLite appends each frame of the log as two writes, a 24-byte header and then the page, so a commit of a few hundred
// pages costs a few hundred pairs of system calls, and every page write straddles two pages of the operating system's
// cache. A journal whose steps each dirty a couple of hundred index pages spent more time in those calls than in its
// syncs. Gathered, the same bytes go down in one call per commit, in the same order and to the same offsets.
//
// Nothing SQLite relies on changes: bytes gathered here are handed down before any sync, read, size query, truncation,
// lock change, memory mapping or close of the same file, so every read sees them and every sync makes them durable as
// before; a write failure surfaces at the call that hands them down, which SQLite treats as it treats a failed write
// (the commit fails and its frames are never indexed). The one thing the layer does not do is publish gathered bytes
// to another connection before this one syncs or unlocks: use it only for a database with one connection at a time
// that syncs its commits (the persistent traversal journals: one connection behind an exclusive lock file, full
// synchronous commits).
#define SQLITE_OMIT_DEPRECATED 1
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/VersionControlLib/sqlitepool/driver.h"

namespace quillomar::sqlitepool {

namespace coalesce_detail {

// Bytes gathered before they are handed down regardless (a commit of ~250 log frames of 4 KiB fits).
constexpr size_t kGatherBytes = size_t{2} << 20;

struct gatheringFile {
  sqlite3_file base;    // pMethods: the gathering methods
  sqlite3_file* real;   // the default layer's file, stored right behind this struct
  bool gather;          // only the main database and its log gather; other files pass straight through
  sqlite3_int64 start;  // the file offset of pending[0]
  std::vector<char>* pending;
};

sqlite3_vfs* baseVFS = nullptr;
sqlite3_vfs gatheringVFS;

// The default layer takes at most 128 KiB less one byte per write (it masks larger counts, a write of a multiple of
// 128 KiB would come back short), so gathered bytes go down in pieces of this size.
constexpr size_t kPieceBytes = size_t{64} << 10;

// Hands the gathered bytes down; afterwards nothing is pending, also when the write failed (SQLite fails the commit
// and writes those frames again when it retries).
int handDown(gatheringFile* f) {
  if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  const std::vector<char>& pending = *f->pending;
  for (size_t done = 0; done < pending.size() && rc == SQLITE_OK; done += kPieceBytes) {
    const size_t n = std::min(kPieceBytes, pending.size() - done);
    rc = f->real->pMethods->xWrite(f->real, pending.data() + done, static_cast<int>(n),
                                   f->start + static_cast<sqlite3_int64>(done));
  }
  f->pending->clear();
  return rc;
}

gatheringFile* asGathering(sqlite3_file* file) { return reinterpret_cast<gatheringFile*>(file); }

int xClose(sqlite3_file* file) {
  gatheringFile* f = asGathering(file);
  const int written = handDown(f);
  const int closed = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete f->pending;
  f->pending = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int xRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

int xWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  gatheringFile* f = asGathering(file);
  if (!f->gather || amount <= 0) return f->real->pMethods->xWrite(f->real, buf, amount, offset);
  std::vector<char>& pending = *f->pending;
  const bool continues = !pending.empty() && offset == f->start + static_cast<sqlite3_int64>(pending.size());
  if (!continues || pending.size() + static_cast<size_t>(amount) > kGatherBytes) {
    if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  }
  // SQLite writes at most a page (64 KiB) and a frame header at a time; anything larger would not fit a gathering.
  if (static_cast<size_t>(amount) > kGatherBytes) return f->real->pMethods->xWrite(f->real, buf, amount, offset);
  if (pending.empty()) f->start = offset;
  const char* bytes = static_cast<const char*>(buf);
  pending.insert(pending.end(), bytes, bytes + amount);
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int xSync(sqlite3_file* file, int flags) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int xLock(sqlite3_file* file, int lock) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xLock(f->real, lock);
}

int xUnlock(sqlite3_file* file, int lock) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xUnlock(f->real, lock);
}

int xCheckReservedLock(sqlite3_file* file, int* out) {
  gatheringFile* f = asGathering(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  gatheringFile* f = asGathering(file);
  // Some controls write or size the file themselves (size hints, persisted logs); none must see stale bytes.
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  if (op == SQLITE_FCNTL_VFSNAME) {
    const int rc = f->real->pMethods->xFileControl(f->real, op, arg);
    if (rc == SQLITE_OK && arg != nullptr) {
      char** name = static_cast<char**>(arg);
      char* wrapped = sqlite3_mprintf("%s/%z", gatheringVFS.zName, *name);
      *name = wrapped;
    }
    return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* file) { return asGathering(file)->real->pMethods->xSectorSize(asGathering(file)->real); }

int xDeviceCharacteristics(sqlite3_file* file) {
  return asGathering(file)->real->pMethods->xDeviceCharacteristics(asGathering(file)->real);
}

int xShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
  gatheringFile* f = asGathering(file);
  return f->real->pMethods->xShmMap(f->real, page, pageSize, extend, out);
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  gatheringFile* f = asGathering(file);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* file) {
  gatheringFile* f = asGathering(file);
  f->real->pMethods->xShmBarrier(f->real);
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  gatheringFile* f = asGathering(file);
  return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  gatheringFile* f = asGathering(file);
  if (int rc = handDown(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  gatheringFile* f = asGathering(file);
  return f->real->pMethods->xUnfetch(f->real, offset, page);
}

// Version 3 methods: every method of the default layer has a counterpart here, so SQLite sees the same capabilities
// (shared memory for the log index, memory mapping) as without the layer.
const sqlite3_io_methods gatheringMethods = {3,
                                             xClose,
                                             xRead,
                                             xWrite,
                                             xTruncate,
                                             xSync,
                                             xFileSize,
                                             xLock,
                                             xUnlock,
                                             xCheckReservedLock,
                                             xFileControl,
                                             xSectorSize,
                                             xDeviceCharacteristics,
                                             xShmMap,
                                             xShmLock,
                                             xShmBarrier,
                                             xShmUnmap,
                                             xFetch,
                                             xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  gatheringFile* f = asGathering(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(gatheringFile));
  f->gather = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
  f->start = 0;
  f->pending = nullptr;
  const int rc = baseVFS->xOpen(baseVFS, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;  // SQLite closes nothing of a file whose open failed
  if (f->gather) {
    f->pending = new (std::nothrow) std::vector<char>();
    if (f->pending == nullptr) {
      if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
      return SQLITE_NOMEM;
    }
  }
  f->base.pMethods = &gatheringMethods;
  return SQLITE_OK;
}

}  // namespace coalesce_detail

const char* coalescingVFS() {
  using namespace coalesce_detail;
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    baseVFS = sqlite3_vfs_find(nullptr);
    if (baseVFS == nullptr) return;
    gatheringVFS = *baseVFS;
    gatheringVFS.szOsFile = static_cast<int>(sizeof(gatheringFile)) + baseVFS->szOsFile;
    gatheringVFS.zName = "quillomar-coalesce";
    gatheringVFS.pNext = nullptr;
    gatheringVFS.xOpen = xOpen;
    // Everything else (delete, access, names, randomness, time, system calls) stays the default layer's own; the copy
    // carries its application data and path limit, so those functions see what they would see in the original.
    registered = sqlite3_vfs_register(&gatheringVFS, 0) == SQLITE_OK;
  });
  return registered ? coalesce_detail::gatheringVFS.zName : nullptr;
}

}  // namespace quillomar::sqlitepool
