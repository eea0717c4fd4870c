// The content-addressed store of one Doveza's history objects.
//
// Each object is a loose file named by its id in a two-character fan-out directory of the objects root, or a frame of
// a pack (packset.h). Storing is idempotent: a put of an object that is present checks the present copy, refreshes its
// modification time (so that collection counts it as just written) and reports that it created nothing. Reading looks
// in the packs first, then at the loose file, and rescans the pack directory when packs were retired meanwhile.
//
// A loose path only ever receives a complete file that was read back and compared before a no-replace rename put it
// there; a damaged loose file is replaced the same way by the next put of its object. Any number of stores, threads
// and processes may use one objects root at once. Reuse of an existing copy (and settling a race with a concurrent
// writer) holds the Doveza's sweep lock shared, so that garbage collection, which holds it exclusive, never removes
// a copy that a put has just reported as present. Writing a new object and reading take no sweep lock.
//
// A store is a small value made per operation; it holds no open files and no cache of its own. Under a durability
// batch (durability.h) object files and directory flushes wait for the batch's commit point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::objects {

class durabilityBatch;

// The outcome of a put. ModTime is the modification time of the new file, read from its temporary file just before
// publication, when Created is true, and the zero time otherwise. A failed operation removes exactly the objects it
// created, by their ModTime.
struct PutResult {
  ObjectId Hash;
  bool Created = false;
  platform::FileTime ModTime{};
};

// A put that published its object and then failed to flush the fan-out directory returns the failure with this
// detail attached: the object stays published and is the caller's to remove. Read it with PublishedPut.
struct PublishedPutDetail : ErrorDetail {
  PutResult result;
};
std::optional<PutResult> PublishedPut(const Error& err);

// The loose object file being written.
class objectWriteFile {
 public:
  virtual ~objectWriteFile() = default;
  // Writes every byte or fails.
  virtual Status Write(std::string_view data) = 0;
  // Reads up to out.size() bytes at an offset; 0 at the end of the file.
  virtual Result<size_t> ReadAt(std::span<char> out, int64_t offset) = 0;
  // The flush of this kind of file: the full flush, or the ordered flush of a batch member.
  virtual Status Sync() = 0;
  // Asks the system to start writing the file's data to the device without waiting, so that a later Sync finds
  // little left to do. Only a hint: it reports nothing, and Sync still decides durability.
  virtual void StartWriteout() {}
  virtual Status Close() = 0;
  // The device of a newly written file that its batch may make durable by flushing the whole file system
  // (durabilityBatch::noteNewFile), or nothing: the file is flushed on its own.
  virtual std::optional<uint64_t> FileSystemDevice() const { return std::nullopt; }
};

// The file primitives of one put. The put logic uses the disk only through this record, so that tests can put
// fault-injecting writers in place.
struct objectWriteIO {
  // Opens a path with open(2) flags and permission bits.
  std::function<Result<std::unique_ptr<objectWriteFile>>(std::string_view path, int flags, uint32_t perm)> openFile;
  // Moves a temporary file to its final path without replacing an existing file.
  std::function<Status(std::string_view source, std::string_view target)> publish;
  // Flushes (or records for flushing) a directory.
  storagefile::DirectoryFlush syncDirectory;
  // The batch that takes over written object files, or none.
  std::shared_ptr<durabilityBatch> deferTo;
};

// The sweep lock file, in the directory "locks" of the Doveza's local root.
inline constexpr std::string_view objectSweepLockName = "object-sweep.lock";
// How long a put waits for the sweep lock while collection holds it.
inline constexpr std::chrono::seconds objectSweepLockWait{120};
// Verification before publication reads the file back in pieces of at most this size.
inline constexpr size_t objectVerifyChunkBytes = 32768;

// "Doveza cleanup is in progress; try again when it finishes": the sweep lock was not granted in time.
const Error& ErrObjectCleanupInProgress();

// Takes the sweep lock file at `path` shared or exclusive, waiting at most objectSweepLockWait; running out of that
// time while `ctx` is still live fails with ErrObjectCleanupInProgress, any other failure (the caller's cancellation
// included) is returned unchanged.
Result<filelock::ReleaseFunc> acquireSweepLock(const Context& ctx, std::string_view path, bool shared);

// Sets the modification and access times of a reused file to now; when the file system's clock did not move past
// the old modification time (coarse time stamps, a clock set back), to the old modification time plus 2 seconds.
Status refreshReused(std::string_view path);

// Writes the header and then the body (in one write while the body is small); a failed or short write is a failure.
Status writeObjectContent(objectWriteFile& file, std::string_view header, std::string_view body);
// Reads the file back from offset 0 in pieces of at most 32 KiB, never more than one byte past the expected end, and
// compares it with header + body: a difference, a missing or an extra byte is "object content differs"; a read
// failure is returned as it is.
Status verifyWrittenContent(objectWriteFile& file, std::string_view header, std::string_view body);

// Type and payload of an object.
struct ObjectContent {
  std::string type;
  std::string payload;
};
// Type, payload and the envelope exactly as stored (raw or compressed).
struct storedObjectRead {
  std::string type;
  std::string payload;
  std::string stored;
};
// Stored size of an object, and whether it was found.
struct storedObjectSize {
  int64_t size = 0;
  bool found = false;
};

// The test hooks of a store, all empty unless a test sets them.
struct ObjectStoreHooks {
  // Called with an object id just before garbage collection removes a loose object.
  std::function<void(const ObjectId& id)> beforeRemove;
  // Called with the id when a put found a packed copy and confirmed that its pack is still on disk.
  std::function<void(const ObjectId& id)> probeReusePackedAfterCheck;
};

struct objectStoreSteps;

class ObjectStore {
 public:
  // The objects root directory of the Doveza.
  std::string root;
  // The durability batch this store writes under, or none.
  std::shared_ptr<durabilityBatch> batch;
  // The pack set of the objects root, shared by every store of that root in the process.
  std::shared_ptr<objectPackSet> packs;
  // The sweep lock file; empty means that this store takes no sweep lock.
  std::string sweepLock;
  // Test hooks, empty in normal runs.
  ObjectStoreHooks hooks;
  // Set in a copy whose owner already holds the sweep lock shared: no further hold is taken through it.
  bool sweepHeld = false;

  // ---- Storing (all return the object id; the Tracked forms also whether a new file was published) ----
  // A put waits only for the sweep lock (when it reuses a copy or settles a collision); ctx ends that wait with
  // its error, and an already ended ctx fails the put before it touches anything.
  Result<ObjectId> Put(const Context& ctx, std::string_view type, std::string_view payload) const;
  Result<std::pair<ObjectId, bool>> PutTracked(const Context& ctx, std::string_view type,
                                                  std::string_view payload) const;
  template <class T>
  Result<ObjectId> PutJSON(const Context& ctx, std::string_view type, const T& value) const;
  template <class T>
  Result<std::pair<ObjectId, bool>> PutJSONTracked(const Context& ctx, std::string_view type,
                                                      const T& value) const;
  // The canonical JSON stored without compression, with the whole PutResult.
  template <class T>
  Result<PutResult> PutJSONTrackedResult(const Context& ctx, std::string_view type, const T& value) const;
  Result<std::pair<ObjectId, bool>> putTrackedWithDirectorySync(const Context& ctx, std::string_view type,
                                                                   std::string_view payload,
                                                                   const storagefile::DirectoryFlush& flush) const;
  Result<ObjectId> PutWithCompression(const Context& ctx, std::string_view type, std::string_view payload,
                                         ObjectCompression compression) const;
  Result<std::pair<ObjectId, bool>> PutTrackedWithCompression(const Context& ctx, std::string_view type,
                                                                 std::string_view payload,
                                                                 ObjectCompression compression) const;
  Result<PutResult> PutResultWithCompression(const Context& ctx, std::string_view type, std::string_view payload,
                                             ObjectCompression compression) const;
  // The put itself: type and size checks, reuse of a loose copy, then of a packed copy, then a new loose file.
  Result<PutResult> putObject(const Context& ctx, std::string_view type, std::string_view payload,
                              ObjectCompression compression, const objectWriteIO& io) const;

  // ---- Reading ----
  // A read may wait on the disk and on pack rescans; an ended ctx fails it before it starts and between rescans.
  Result<ObjectContent> Get(const Context& ctx, const ObjectId& id) const;
  Result<storedObjectRead> read(const Context& ctx, const ObjectId& id) const;
  Result<bool> Has(const Context& ctx, const ObjectId& id) const;
  Result<storedObjectSize> storedSize(const Context& ctx, const ObjectId& id) const;

  // Compares the stored file at a path with an object (either stored form). A missing file is absent without an
  // error; another read failure is unreadable with the error.
  StoredObjectInspection inspectStoredObject(std::string_view path, std::string_view type,
                                             std::string_view payload) const;
  // The same reading and decoding; read and decoding failures are returned unchanged (a missing file is not found),
  // a mismatch is "object content differs".
  Status verifyLogicalObject(std::string_view path, std::string_view type, std::string_view payload) const;

  // The sweep lock held shared, or a release that does nothing when there is no lock file or it is held already.
  Result<filelock::ReleaseFunc> holdSweepShared(const Context& ctx) const;

  // ---- Durability (durability.cpp) ----
  // A copy of this store that writes under `b`.
  ObjectStore inDurabilityBatch(std::shared_ptr<durabilityBatch> b) const;
  // Flushes a published object file that some batch has not flushed yet, unless this store's own batch holds it.
  Status syncIfUnflushed(const ObjectId& id) const;

  // ---- Paths ----
  // The fan-out directory and the loose path of an id; files are named by the id's lower-case hex.
  std::string fanoutDir(const ObjectId& id) const;
  std::string path(const ObjectId& id) const;

 private:
  // Steps of the put and the read; repacking and the durability batch reach them through objectStoreSteps
  // (store_detail.h).
  friend struct objectStoreSteps;

  // A reuse result, or nothing when there is no copy to reuse.
  Result<std::optional<PutResult>> reuseLoose(const Context& ctx, const ObjectId& id, std::string_view type,
                                              std::string_view payload, ObjectCompression compression,
                                              const objectWriteIO& io) const;
  Result<std::optional<PutResult>> reusePacked(const Context& ctx, const ObjectId& id, std::string_view type,
                                               std::string_view payload, const objectWriteIO& io) const;
  // Writes a new loose file (repair false) or replaces a damaged one (repair true, never under a batch).
  Result<PutResult> writeLoose(const Context& ctx, const ObjectId& id, std::string_view type,
                               std::string_view payload, ObjectCompression compression, const objectWriteIO& io,
                               bool repair) const;
  Result<storedObjectRead> readLoose(const ObjectId& id) const;
  // The stored size of an object in a live pack or as a loose file, or nothing when it is in neither.
  Result<std::optional<int64_t>> locate(const ObjectId& id) const;
  // The write operations of this store, with `flush` as the directory flush when there is no batch.
  objectWriteIO writeIO(const storagefile::DirectoryFlush& flush) const;
  // Makes a loose file that a put reuses durable before the reuse is reported: flushed at once, or, under a batch
  // that defers objects, handed to the batch as one of its object files (unless the registry counts it unflushed:
  // then it is flushed at once, as syncIfUnflushed does). The registry of unflushed files covers only this process;
  // a file can come from another process's batch that has not flushed it yet, so every reuse flushes. A file this
  // store's own batch still holds is left to the batch.
  Status flushReused(const ObjectId& id) const;
};

// A store over a layout's objects root, sharing the process-wide pack set of that root, with the sweep lock
// "object-sweep.lock" in the directory "locks" of the local root. Touches no file.
ObjectStore NewFolderObjectStore(const layout::StorageLayout& layout);

// ---- The verified-object cache's eviction ----
// The process-wide cache of decoded, verified objects (kept by the repository layer) drops an entry when its object
// is repaired or removed here, so that the next read reads and verifies the stored file again. Each such cache
// (decoded index nodes, decoded file trees) registers its eviction once; eviction calls every registered one and never
// fails. Registering the same function again changes nothing.
using VerifiedObjectEvictor = void (*)(std::string_view objectsRoot, const ObjectId& id);
void AddVerifiedObjectEvictor(VerifiedObjectEvictor evictor);
void evictVerifiedObject(std::string_view objectsRoot, const ObjectId& id);

// ---- Diagnostics and test hooks (off unless a test sets them) ----
// Puts, object reads and commit reads per objects root (as the store spells it), counted while counting is on.
struct ObjectStoreCounts {
  uint64_t puts = 0;
  uint64_t reads = 0;
  uint64_t commitReads = 0;
};
void SetObjectStoreCounting(bool on);
ObjectStoreCounts ObjectStoreCountsFor(std::string_view objectsRoot);
// Counts one commit read of the root (called by the commit reader).
void CountObjectCommitRead(std::string_view objectsRoot);
// Told of each pack rescan of a lookup, with the object id and the verb ("read", "looked up").
using ObjectRescanObserver = void (*)(const ObjectId& id, std::string_view verb);
void SetObjectRescanObserver(ObjectRescanObserver observer);
// Replaces the 120 seconds a put waits for the sweep lock; zero restores them.
void SetObjectSweepLockWaitForTesting(std::chrono::milliseconds wait);

// ---- Templates ----
template <class T>
Result<ObjectId> ObjectStore::PutJSON(const Context& ctx, std::string_view type, const T& value) const {
  auto data = canonicalJSON(value);
  if (!data) return Fail(data.error());
  return Put(ctx, type, *data);
}

template <class T>
Result<std::pair<ObjectId, bool>> ObjectStore::PutJSONTracked(const Context& ctx, std::string_view type,
                                                                 const T& value) const {
  auto data = canonicalJSON(value);
  if (!data) return Fail(data.error());
  return PutTracked(ctx, type, *data);
}

template <class T>
Result<PutResult> ObjectStore::PutJSONTrackedResult(const Context& ctx, std::string_view type, const T& value) const {
  auto data = canonicalJSON(value);
  if (!data) return Fail(data.error());
  return PutResultWithCompression(ctx, type, *data, CompressionNone);
}

}  // namespace quillomar::objects
