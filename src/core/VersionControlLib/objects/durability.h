// The durability batch: the object-file and directory flushes of one multi-file operation (a Save, a checkout, a
// download of objects, a repack), performed together at the operation's commit point instead of one by one. Nothing
// may name the operation's objects (a ref, say) before `flush` has succeeded.
//
// Object files written under a batch stay open after writing, in groups of at most 64; when a group is full, and at
// the commit point, up to 32 workers flush and close its files. Threads writing under one batch go on while another
// thread's full group is flushed (see deferredGroupsInFlight); the workers stay with the batch until its release. Then, at the commit point, every directory that
// gained an entry is flushed. Linux makes a new entry durable only through a flush of the directory that holds it (a
// flush of the parent does not cover entries in its subdirectories), so every recorded directory gets its own
// flush: fan-out directories and "pack" as well as the objects root, deduplicated and flushed in parallel.
//
// A large batch flushes differently: once it has taken over fileSystemFlushThreshold() newly written object files,
// each further one is closed as soon as it is handed over (its writeout started) and the commit point flushes the
// whole file system that holds it, once, instead of each file and each directory (one journal commit and one device
// cache flush in place of one per file). A file system flush also writes out other programs' unwritten data on that
// file system, which is why small batches keep flushing file by file. Where the system cannot be trusted to report
// a failed writeback through that flush (kernels before 5.8, file systems outside a known list), every file is
// flushed on its own whatever the batch's size. Objects waiting for the file system flush count in the registry as
// unflushed until it has succeeded; a failed one makes the batch fail for good.
//
// A process-wide registry counts object files that are published under their final name but not yet flushed. It
// cannot see other processes' batches, so a writer that reuses an existing object flushes that file whatever the
// registry says (ObjectStore::flushReused), and a put never reports as present an object that a crash could still
// take away.
//
// Calling order within one operation: newDurabilityBatch; per object deferObject, publishing, the rename into place,
// and abandon if anything after deferObject failed; deferDirectory / syncDirectory for directories; flush at the
// commit point; release on every way out, after a successful flush too.
//
// Lock order: a batch's mutex before the registry's mutex; nothing takes a batch's mutex while holding the registry's.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::objects {

// The descriptor budget of a batch: the 64th pending object flushes and closes all pending objects at once, as one
// group, so that a batch holds at most 64 object files waiting whatever its size. Each descriptor counts against the
// process's limit (1,024 in a default desktop session), and several batches, pools and lock files share that limit.
// 64 files are still twice the flush workers, so each group keeps all of them busy.
inline constexpr size_t deferredObjectCap = 64;
// At most this many workers flush the objects (and the directories) of one flush.
inline constexpr size_t deferredObjectWorkers = 32;
// A group is flushed with the batch's mutex released, so that other threads writing under the same batch go on
// writing meanwhile; at most this many groups are flushed at once (a writer that fills another group waits for one to
// finish). Groups flushed together share the file system's journal commits, which is where the time of a flush goes.
// A batch written by several threads therefore holds at most 64 x (1 + 4) = 320 object files open, plus one for each
// writer waiting for a group to finish; a batch written by one thread holds at most 64.
inline constexpr size_t deferredGroupsInFlight = 4;
// How many newly written object files a batch flushes one by one before it waits for one flush of their file
// system instead. Measured on an SSD-backed ext4: a first Save of 500 files (1,000 objects) takes as long either
// way (0.6-0.9 s), while a Save of 50,000 files spends most of its time in the per-file flushes; one flush of the
// file system took from 7 ms on a quiet system to 2 s when other programs had left unwritten data behind. Below
// about a thousand objects the whole-file-system flush therefore gains nothing and may make us wait for, and push
// out, other programs' data.
inline constexpr size_t defaultFileSystemFlushThreshold = 1024;
// The threshold batches made from now on use; tests lower it to reach the file system flush with a few objects.
size_t fileSystemFlushThreshold();
void setFileSystemFlushThresholdForTesting(size_t objects);

// An object in the registry of published, unflushed files: the pack set stands for its objects root.
struct unflushedKey {
  std::shared_ptr<objectPackSet> store;
  ObjectId hash;
  bool operator==(const unflushedKey& o) const { return store == o.store && hash == o.hash; }
};

// Adds `delta` to the registry count of an object; the entry goes when the count reaches zero or less.
void markUnflushed(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id, int64_t delta);
// Removes the registry entry only if its count still equals `expected`.
void clearUnflushed(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id, int64_t expected);
// The registry count of an object (0 when it has no entry).
int64_t unflushedCount(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id);

// An object file handed to a batch. Its fields belong to the batch (guarded by its mutex): the caller only keeps the
// reference to pass to publishing and abandon.
struct deferredObject {
  std::unique_ptr<objectWriteFile> file;  // absent once flushed and closed, or closed
  std::optional<unflushedKey> key;        // set by publishing
  bool inFlight = false;                  // its group is being flushed outside the mutex
  // Closed already, made durable by the flush of the file system of `device` at the commit point.
  bool awaitsFileSystemFlush = false;
  uint64_t device = 0;
};

namespace durability_detail {
class flushWorkers;
}

class durabilityBatch {
 public:
  // `barrier` flushes one directory at the commit point; absent means syncDirectory.
  explicit durabilityBatch(storagefile::DirectoryFlush barrier);
  durabilityBatch(const durabilityBatch&) = delete;
  durabilityBatch& operator=(const durabilityBatch&) = delete;
  // Closes what is still pending without flushing it (release should have run).
  ~durabilityBatch();

  // The ordered flush of a file that the operation writes besides its objects.
  Status syncFile(platform::File& file) const;
  // Records a directory to flush at the commit point, as its own barrier. Always succeeds.
  Status syncDirectory(std::string_view dir);
  // Records a directory whose flush the barrier directory's flush orders (replacing an earlier record).
  void deferDirectory(std::string_view dir, std::string_view barrierDir);
  // Takes over an open, written object file. The returned object is the caller's in every case (to abandon it);
  // the error is the batch's sticky failure, or the failure of the flush that a full group of pending objects
  // triggers (that flush runs in the calling thread, with the mutex released). Thread-safe, as are all members.
  std::pair<std::shared_ptr<deferredObject>, Status> deferObject(std::unique_ptr<objectWriteFile> file);
  // Called by the writer right after it opened a new object file and before writing to it: if the file's file
  // system can be flushed as a whole, the batch keeps a descriptor on it opened no later than this file, so that
  // the file system flush reports a failed writeback of any of the batch's later files. Returns the device to hand
  // back through objectWriteFile::FileSystemDevice, or nothing (the file is flushed on its own).
  std::optional<uint64_t> noteNewFile(const platform::File& file);
  // Called just before the object's temporary file is renamed to its final name: counts it in the registry.
  Status publishing(const std::shared_ptr<deferredObject>& object, const std::shared_ptr<objectPackSet>& packs,
                    const ObjectId& id);
  // Whether a pending object of this batch carries the key.
  bool holds(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id);
  // Withdraws an object whose publication failed: closes its file and takes back its registry count. An object
  // already flushed or closed, or being flushed, is left alone.
  void abandon(const std::shared_ptr<deferredObject>& object);
  // The commit point: waits for the groups being flushed, flushes and closes the pending objects, then flushes every
  // recorded directory. A failure keeps the directories for the next flush; a failed object flush makes the batch
  // fail for good.
  Status flush();
  // Flushes and closes the pending object files now, leaving the directories for `flush`: for a writer whose files
  // must be durable before a later step (a rename into place) names them. Failure: the batch's failure.
  Status flushObjects();
  // Flushes and closes the pending object files; reports nothing (a failure only marks the batch failed).
  void release();

  // Whether objects of this batch stay open until the commit point (always, for a batch made here).
  bool deferObjects() const { return deferObjects_; }

  // ---- For tests ----
  // The recorded directories and their barrier directories.
  std::map<std::string, std::string> directoriesForTesting();
  // Files still pending.
  size_t pendingForTesting();
  // The number of workers the last flush of objects started.
  size_t lastObjectWorkersForTesting();
  // Objects closed and waiting for the file system flush.
  size_t awaitingFileSystemFlushForTesting();

 private:
  // Flushes the pending objects as one group; `lock` holds mu_ on entry and on return, and is released while the
  // files are flushed. With `drain`, first waits until no group is being flushed.
  Status flushObjectsLocked(std::unique_lock<std::mutex>& lock, bool drain);
  Status closeObjectsLocked();
  // Flushes the file systems of the objects waiting for it; on success takes back their registry counts and
  // returns the devices flushed. Under mu_.
  Result<std::set<uint64_t>> flushFileSystemsLocked();

  std::mutex mu_;
  std::condition_variable groupDone_;
  size_t groupsInFlight_ = 0;
  std::map<std::string, std::string> directories_;
  storagefile::DirectoryFlush barrier_;
  bool deferObjects_ = true;
  std::vector<std::shared_ptr<deferredObject>> objects_;
  std::optional<Error> objectErr_;
  size_t lastWorkers_ = 0;
  // Descriptors for file system flushes, by device; none marks a device whose files are flushed one by one.
  std::map<uint64_t, std::unique_ptr<platform::File>> fileSystems_;
  const size_t fileSystemThreshold_;
  // Newly written files handed over on a file system that can be flushed whole; counted outside mu_ so that the
  // files past the threshold are closed without it.
  std::atomic<size_t> newFilesDeferred_{0};
  std::vector<std::shared_ptr<deferredObject>> awaiting_;
  std::multiset<std::pair<const objectPackSet*, ObjectId>> awaitingKeys_;
  std::unique_ptr<durability_detail::flushWorkers> workers_;  // thread-safe on its own; not guarded by mu_
};

// A new batch for one operation; `durabilityBarrier` is the owner's test hook for directory flushes, if any.
std::shared_ptr<durabilityBatch> newDurabilityBatch(storagefile::DirectoryFlush durabilityBarrier = nullptr);

// The forms that take an absent batch: the full flush at once, and nothing for release.
Status syncFile(durabilityBatch* batch, platform::File& file);
Status syncDirectory(durabilityBatch* batch, std::string_view dir);
void release(durabilityBatch* batch);

// An object store bound to a durability batch, for operations that receive objects from elsewhere and must make the
// ones they keep durable with the batch.
struct ObjectEnvelopeBatch {
  ObjectStore store;  // bound to `durability`
  std::shared_ptr<durabilityBatch> durability;

  // Makes an object that is already stored part of the batch: the pack that holds it, or its loose file (flushed
  // now if another batch of this process published it and has not flushed it, otherwise flushed with the batch's
  // objects, since another process may have published it unflushed) and fan-out directory, are flushed with the
  // batch.
  Status Retain(const ObjectId& id) const;
  // The batch's commit point (flush of the durability batch); may be called more than once.
  Status Flush() const { return durability->flush(); }
  // Makes pending object files durable and closes them, dropping any error and flushing no directory: call Flush
  // first when durability matters. Call it on every way out.
  void Close() const { durability->release(); }
};

}  // namespace quillomar::objects
