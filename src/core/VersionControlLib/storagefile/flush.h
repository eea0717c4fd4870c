// Flushing files and directories so that writes survive a crash or a power loss.
//
// Two strengths exist. A full flush (SyncFile, syncDirectory) makes a file's data or a directory's entries durable
// before it returns. An ordered flush (orderedFsync, orderedSyncDirectory) is what the temporary file of an atomic
// write gets before its rename, and what files written under a durability batch get: for files it is the same fsync
// and differs only in how it is counted; for directories (private staging areas, safety snapshots, whose entries
// need not survive a crash) it does nothing.
//
// Linux makes a new directory entry durable only by flushing the directory that holds it; flushing a parent does not
// cover entries created in its subdirectories. Every directory that gained an entry needs its own flush.
//
// A failed fsync is final: the kernel may have dropped the dirty pages already, so the data counts as lost and the
// failure is returned, never retried into a success.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::storagefile {

// A directory flush strategy handed to writers: syncDirectory, orderedSyncDirectory or a batch's collector.
using DirectoryFlush = std::function<Status(std::string_view dir)>;

// Full flush of an open file. Failure: "sync <name>: <cause>"; a closed file fails with "invalid argument".
Status SyncFile(platform::File& file);
// Ordered flush of an open file. It is a full fsync: Linux has no cheaper flush that only keeps this file's writes
// ahead of a later rename, so "ordered" changes nothing but the counter and the observer it reports to.
Status orderedFsync(platform::File& file);
// Full flush of a directory's entries. A directory this process may not open for reading cannot have gained entries
// through it, and is skipped with success. Other open failures: "open <dir>: <cause>"; the flush failure and the
// close failure are joined (flush first).
Status syncDirectory(std::string_view dir);
// Ordered flush of a directory: does nothing and succeeds. Its callers' directories (private staging areas, safety
// snapshots) hold entries that need not survive a crash, so a directory fsync there would buy no durability anyone
// relies on. It exists as the strategy those writers are handed in place of syncDirectory.
Status orderedSyncDirectory(std::string_view dir);
// Creates the missing directories of `path` with `perm`, then flushes the parent of each directory it created,
// deepest first, with `flushDir`. A status failure other than does-not-exist is returned before anything is created;
// directories created before a flush failure stay.
Status mkdirAllSynced(std::string_view path, uint32_t perm, const DirectoryFlush& flushDir);
// Whether a flush of a whole file system (FlushFileSystem) can be relied on here: true on a Linux kernel of 5.8 or
// later, which reports a failed writeback of any file of the file system to the flush; earlier kernels report only
// the flush's own failures, so a lost page would go unnoticed. Also true while a file-system flush hook is set.
bool FileSystemFlushReportsErrors();
// Whether the file system holding the open file is one whose whole-file-system flush makes every file's data and
// every directory entry written before it durable (ext4, xfs, btrfs, f2fs, tmpfs). Network and user-space file
// systems, and anything unknown, answer false: their flush of the whole file system may do nothing. Also true while
// a file-system flush hook is set.
bool FileSystemFlushCovers(const platform::File& file);
// Flushes the whole file system that holds the open file: the data of every file and every directory entry written
// on it. The file's descriptor must have been opened before the writes this flush is to cover: a writeback failure
// that happened before it was opened is not reported through it. Failure: "sync file system of <name>: <cause>";
// like a failed fsync, it is final.
Status FlushFileSystem(const platform::File& file);

// Keeps the file's modification time from moving when it is later flushed and closed. On Linux there is nothing to
// hold: a file's modification time moves only when data is written, never at fsync or close, so the time read after
// the last write already is the final one. It only checks that the file is open.
Status holdWriteTime(platform::File& file);

// ---- Diagnostics and test hooks (off unless a test sets them; read atomically on every flush) ----

// Full file flushes, and all file flushes (full and ordered), since the process started.
uint64_t FullFileFlushCount();
uint64_t FileFlushCount();

using FlushNameObserver = void (*)(std::string_view name);
using FlushFileObserver = void (*)(const platform::File& file, bool full);
// Called with the flushed file's name on each full flush (directories included) / each ordered flush; nullptr
// removes the observer.
void SetFullFlushObserver(FlushNameObserver observer);
void SetOrderedFlushObserver(FlushNameObserver observer);
// Called with the open file on every file flush; `full` tells a full flush from an ordered one.
void SetFileFlushObserver(FlushFileObserver observer);
// When on, a file flush performs no fsync and instead checks that the descriptor was opened for writing (a file
// written through a read-only descriptor is a writer's bug); it fails with "sync <name>: permission denied".
// Directories pass the check: they can only be opened for reading.
void SetFlushWriteAccessCheck(bool on);
// Whole-file-system flushes since the process started.
uint64_t FileSystemFlushCount();
// Replaces the whole-file-system flush: the hook gets the file's name and its result is the flush's. nullptr restores
// the real flush.
using FileSystemFlushHook = Status (*)(std::string_view name);
void SetFileSystemFlushHook(FileSystemFlushHook hook);

}  // namespace quillomar::storagefile
