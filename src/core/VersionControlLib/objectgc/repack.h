// The repack step that ends a full collection: it moves a Doveza's reachable loose objects into packs, replaces many
// or wasteful packs by one new pack, writes the unreachable objects of the packs it replaces back as loose objects
// (so that ordinary collection ages them out), deletes loose copies that a durable pack already holds, and clears
// what interrupted repacks left in the pack directory. It runs on the walk the collection has just completed: the
// walk's processed ids are the reachable objects.
//
// Packing is switched by the process-wide flag objectPacking, off from start-up; nothing in the program turns it on.
// While it is off the step reports all zeros at once, creates no directory and touches no file. Packs already present
// are read, verified and walked whatever the flag says; only writing, retiring and pruning depend on it.
//
// Crash safety rests on the order of durability within a run: the new pack's files are flushed, renamed into place
// and their directory flushed before the pack is loaded and verified; unreachable objects of old packs are written
// back and flushed before any old pack is retired; a pack is made durable again before any loose copy of its objects
// is removed. An interrupted run leaves at most temporary writer files, an orphan pack (a pack file without its
// index) whose objects are all held elsewhere, and loose copies not yet pruned; the next run clears them.
//
// The step runs while the collection still holds the retention lock exclusively, so no other collection writes packs
// at the same time: every temporary file in the pack directory belongs to an interrupted run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/pack.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/base/sha256.h"
#include "platform/file.h"

namespace quillomar::json {
class Writer;
}

namespace quillomar::objectgc {

// What the repack step reports.
struct ObjectRepackResult {
  int64_t PackedObjects = 0;       // objects in the pack written by this run
  int64_t PrunedLooseObjects = 0;  // loose files deleted because a durable pack holds the object
  int64_t RetiredPacks = 0;        // old packs removed
  int64_t LoosenedObjects = 0;     // unreachable objects of retired packs written back (or refreshed) loose
  int64_t LeftoversKept = 0;       // leftovers kept because examining or removing them failed
  // Unreachable entries of retired packs that failed verification and had no sound loose copy: nothing reachable
  // depends on them, so they are left out of the loosening instead of stopping every later full repack. Not among
  // the JSON keys below.
  int64_t SkippedCorruptObjects = 0;

  friend bool operator==(const ObjectRepackResult&, const ObjectRepackResult&) = default;
};
// {"packedObjects":..,"prunedLooseObjects":..,"retiredPacks":..,"loosenedObjects":..,"leftoversKept":..}
void ToJSON(json::Writer& w, const ObjectRepackResult& r);

enum objectRepackMode : int {
  repackAuto = 0,  // the step chooses incremental, full or nothing
  repackIncremental = 1,
  repackFull = 2,
};

// From this many reachable loose objects on, an automatic run packs them.
inline constexpr int64_t objectRepackLooseThreshold = 1024;
// With this many packs, an automatic run replaces them all by one.
inline constexpr size_t maximumObjectPacks = 16;
// An automatic run replaces every pack once 1/4 or more of all pack bytes are unreachable.
inline constexpr int64_t objectPackGarbageDivisor = 4;
// Buffers of the pack writer, and the chunk in which files are compared.
inline constexpr size_t objectPackWriteBufferBytes = 1048576;
inline constexpr size_t objectPackIndexBufferBytes = 65536;
inline constexpr size_t objectPackCompareChunkBytes = 65536;

// Whether packs are written; off from start-up.
extern std::atomic<bool> objectPacking;

// The sync workspace a collection and its repack step run on (gc.h).
using commitgraph::ObjectStoreWorkspace;

// Test hook: called with a point name; an error ends the step there. "pack-write" and "loose-write" come before each
// write to a pack writer's files and to a loosened object's file (which then write only half the buffer); the other
// points come after the steps they name.
using RepackFault = std::function<Status(std::string_view point)>;

// The repack step over a completed collection walk, with the number of reachable loose objects the sweep counted.
// `result` holds the counts gathered so far, also when the step fails.
Status repackObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                     int64_t reachableLoose, objectRepackMode mode, ObjectRepackResult& result);

// ---- Garbage of the packs ----
// The unreachable entries of one pack.
struct packGarbage {
  std::shared_ptr<objects::objectPack> pack;
  std::vector<uint32_t> indexes;  // positions in index order
  uint64_t bytes = 0;             // the bytes their frames occupy: sum of (stored length + 72)
};
// Merges the walk's processed ids (ascending) against each pack's sorted index, one pass per pack.
Result<std::vector<packGarbage>> findPackGarbage(const Context& ctx, traversal::ObjectTraversal& walk,
                                                 const std::vector<std::shared_ptr<objects::objectPack>>& packs);

// ---- Writing a pack ----
// One pack being written to two temporary files of the pack directory (".tmp-<uuid>.pack" and ".tmp-<uuid>.idx").
// Frames stream through a 1 MiB buffer and the index through a 64 KiB one, each hashed as it is written. The
// temporary files are removed by discard (and by the destructor) unless they were published.
class objectPackWriter {
 public:
  objectPackWriter(const objectPackWriter&) = delete;
  objectPackWriter& operator=(const objectPackWriter&) = delete;
  ~objectPackWriter();

  // Adds one object: "invalid object hash" for an id that is not 32 bytes of hexadecimal, "pack objects must be
  // added in ascending id order", "unsupported object type %q".
  Status add(std::string_view id, std::string_view type, std::string_view stored);
  // Writes the index footer and trailer; gives the pack name (the hexadecimal SHA-256 of the pack file). The files
  // stay open.
  Result<std::string> finish();
  // Flushes (through the batch's file flush) and closes the pack file, then the index file.
  Status sync(objects::durabilityBatch& batch);
  // Closes the files still open and removes the temporary files whose paths are still set.
  void discard();

  const std::string& packPath() const { return packPath_; }
  const std::string& indexPath() const { return indexPath_; }
  // Called once a temporary file has been published under its final name: discard leaves it alone then.
  void clearPackPath() { packPath_.clear(); }
  void clearIndexPath() { indexPath_.clear(); }
  int64_t count() const { return count_; }

 private:
  friend Result<std::unique_ptr<objectPackWriter>> newObjectPackWriter(std::string_view packDir, RepackFault fault);
  objectPackWriter() = default;

  // A buffered writer into one file that keeps the running SHA-256 of everything written through it.
  struct hashedOutput {
    platform::File* file = nullptr;
    std::string buffer;
    size_t capacity = 0;
    Sha256 sum;
  };
  Status writeFile(platform::File& file, std::string_view data);
  Status put(hashedOutput& out, std::string_view data);
  Status flush(hashedOutput& out);

  std::string packPath_, indexPath_;
  platform::File packFile_, indexFile_;
  hashedOutput pack_, index_;
  std::string frame_;
  std::optional<Sha256Digest> last_;
  int64_t offset_ = 0;
  int64_t count_ = 0;
  std::array<uint32_t, 256> counts_{};
  RepackFault fault_;
};
// Creates the two temporary files (new, 0644) in the pack directory and writes the index magic.
Result<std::unique_ptr<objectPackWriter>> newObjectPackWriter(std::string_view packDir, RepackFault fault = nullptr);

// Writes one pack of the reachable objects (a full run: all of them; otherwise those no snapshot pack holds),
// publishes, flushes and verifies it. No pack (nullptr) when there was nothing to add. A verification failure leaves
// the published files on disk and the pack out of the set.
Result<std::shared_ptr<objects::objectPack>> writeObjectPack(
    const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
    const std::vector<std::shared_ptr<objects::objectPack>>& snapshot, bool full, objects::durabilityBatch& batch);

// The stored form of an object for packing: the stored bytes of a pack entry unchanged, or else the loose file's
// bytes. When both fail, the loose failure joined with the pack failure.
Result<objects::storedObjectRead> readForPack(const objects::ObjectStore& store, const objects::ObjectId& id);
// Whether any listed pack's index holds the id.
bool packsHold(const std::vector<std::shared_ptr<objects::objectPack>>& packs, const objects::ObjectId& id);

// ---- Publication ----
// Renames a temporary file to its final name without replacing; a name already taken is settled by
// replaceDamagedPackFile. The temporary file is removed in every case.
Status publishPackFile(const Context& ctx, std::string_view tmpPath, std::string_view finalPath);
// Keeps an existing file of the same content or one that is sound for its name; otherwise puts the new file in its
// place if that one is sound; "object pack is corrupt: both the existing and the new <name> are damaged" when neither.
Status replaceDamagedPackFile(const Context& ctx, std::string_view tmpPath, std::string_view finalPath);
// Whether the file at `path` is sound as the pack file or index file called `fileName`.
Result<bool> packFileMatchesName(const Context& ctx, std::string_view path, std::string_view fileName);
// Whether two files have the same bytes.
Result<bool> sameFileContent(std::string_view a, std::string_view b);

// ---- Verification ----
// Reads every object of a loaded pack with all the checks of a pack read.
Status verifyObjectPack(const Context& ctx, const objects::objectPack& pack);
// Verifies index bytes as the index of `packName`, against the pack file beside it in `packDir` and its objects.
Status verifyObjectPackIndex(const Context& ctx, std::string_view packDir, std::string_view packName,
                             std::string indexBytes);

// ---- Retiring packs and loosening their unreachable objects ----
// Loosens the unreachable objects of the garbage records whose pack is not `newPack`, then retires those packs.
Status retireObjectPacks(const Context& ctx, const ObjectStoreWorkspace& ws, const std::vector<packGarbage>& garbage,
                         const std::shared_ptr<objects::objectPack>& newPack, ObjectRepackResult& result);
// Writes the unreachable objects of the records back as loose objects under one durability batch; the count. An
// entry that fails verification in its pack and has no loose copy is skipped and counted in `skippedCorrupt`.
Result<int64_t> loosenPackedObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                                    const std::vector<packGarbage>& garbage, int64_t& skippedCorrupt);
Result<int64_t> loosenPackedObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                                    const std::vector<packGarbage>& garbage);
// Writes one object back as a loose object (compressed when `compress`), or refreshes the modification time of a
// copy that is there already, holding the sweep lock shared; the file is flushed with the batch.
Status loosenObject(const Context& ctx, const objects::ObjectStore& store, const objects::ObjectId& id,
                    std::string_view type, bool compress, objects::durabilityBatch& batch, std::string_view payload,
                    const objects::objectWriteIO& io);
// Refreshes the modification time of a loose file, then flushes it through the batch.
Status refreshLooseAge(std::string_view loosePath, objects::durabilityBatch& batch);
// Flushes a loose file through the batch's file flush.
Status syncLooseAge(std::string_view loosePath, objects::durabilityBatch& batch);

// ---- Pruning loose copies ----
// Removes the loose copies of reachable objects that a pack holds, once that pack has been loaded afresh and flushed.
Status pruneLooseObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                         ObjectRepackResult& result);

// ---- Leftovers of interrupted runs ----
// Removes temporary files, index files without their pack and orphan packs whose objects are all held elsewhere;
// `kept` counts the entries that could not be examined or removed. A directory or link named like a leftover fails
// with "invalid object pack entry %q".
Status removeRepackLeftovers(const Context& ctx, const ObjectStoreWorkspace& ws, std::string_view packDir,
                             int64_t& kept);
// Whether an entry exists at the path (a link counts as present; it is not followed).
Result<bool> leftoverSiblingPresent(std::string_view path);
// Whether every object of a pack file without an index is readable elsewhere in the store (and then made durable
// there). A missing, corrupt or malformed pack is not redundant.
Result<bool> orphanPackIsRedundant(const Context& ctx, const ObjectStoreWorkspace& ws, std::string_view packPath);

}  // namespace quillomar::objectgc
