// Garbage collection of a Doveza's loose objects, and the retention lease that keeps collections away.
//
// A collection is a mark and sweep: the mark is a resumable walk, journaled in the persistent traversal "gc-stream",
// from the roots (every ref value, every object a pending ref transaction names, ids the caller names and ids leased
// for the run) through the references of each object; the sweep removes the unreached loose files older than a
// cutoff, and old temporary files. A full collection ends with the repack step.
//
// Lock order: the retention lock (exclusive, tried) -> the workspace mutation lock (at most 120 seconds) -> the sweep
// lock (exclusive, as long as the context allows). The sweep lock and the mutation lock are given back before the
// repack step; the leased roots stay protected to the end, and the retention lock goes last.
//
// Holders of objects that no ref reaches yet (transfers, reads of history) take the retention lease, shared, so that
// no collection starts under them.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/objectgc/repack.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::objectgc {

using platform::FileTime;

// The most distinct object ids the refs of one Doveza may name.
inline constexpr size_t MaximumPortableRefs = 5000;
// Objects completed per journaled walk step.
inline constexpr int gcWalkBatch = 256;
// Directory entries read at a time.
inline constexpr size_t gcDirectoryBatch = 256;
// The longest header field (type or length) before its NUL.
inline constexpr size_t gcHeaderFieldBytes = 127;
// The journal namespace of collections, and the retention lock file in "locks" of the local root.
inline constexpr std::string_view gcTraversalNamespace = "gc-stream";
inline constexpr std::string_view objectRetentionLockName = "object-retention.lock";

// What a collection reports.
struct ObjectGCResult {
  int64_t ReachableObjects = 0;  // objects the walk completed (loose or packed)
  int64_t ScannedObjects = 0;    // loose object files listed
  int64_t RemovedObjects = 0;    // loose object files removed
  int64_t ReclaimedBytes = 0;    // summed sizes of the removed files
  ObjectRepackResult Repack;

  friend bool operator==(const ObjectGCResult&, const ObjectGCResult&) = default;
};
// {"reachableObjects":..,"scannedObjects":..,"removedObjects":..,"reclaimedBytes":..,"repack":{..}}
void ToJSON(json::Writer& w, const ObjectGCResult& r);

// Adds one id to the roots of a collection.
using AddRootFunc = std::function<Status(const objects::ObjectId& id)>;
// The release function a lease provider gives back; called once when the collection ends.
using RootLeaseRelease = std::function<Status()>;
// Adds the ids it needs kept and returns the release function. A release function returned together with an error is
// still called.
struct RootLease {
  RootLeaseRelease release;
  std::optional<Error> err;
};
using ObjectRootLeaseProvider = std::function<RootLease(const Context& ctx, const AddRootFunc& add)>;

// A collection runs on the sync workspace (commitgraph::ObjectStoreWorkspace): its layout, the references of each
// object, its object store and its test hooks (beforeObjectRemove, repackFault, durabilityBarrier). The walk lists the
// references of content it has just read and verified when the workspace offers ContentReferences, and otherwise asks
// the workspace's ObjectReferences by id, which reads the object again.
using commitgraph::ObjectStoreWorkspace;

// ---- Collections. Each fills `result` with the counts gathered, also when it fails. ----
// A full collection. A zero cutoff (or no workspace) fails with "object GC cutoff is required" before any lock.
Status GarbageCollectObjects(const Context& ctx, const ObjectStoreWorkspace* ws,
                             std::span<const std::string> extraRoots, FileTime cutoff, ObjectGCResult& result);
// A full collection with leased roots; no provider fails with "object GC root lease provider is required".
Status GarbageCollectObjectsWithRootLeaseProvider(const Context& ctx, const ObjectStoreWorkspace* ws,
                                                  std::span<const std::string> extraRoots,
                                                  const ObjectRootLeaseProvider& provider, FileTime cutoff,
                                                  ObjectGCResult& result);
// Sweeps only the candidates (64 hex digits each, else "invalid local object GC candidate"; duplicates count once);
// no temporary files, no repack. An empty list returns zeros at once, taking no lock.
Status GarbageCollectObjectCandidates(const Context& ctx, const ObjectStoreWorkspace* ws,
                                      std::span<const std::string> extraRoots, std::span<const std::string> candidates,
                                      FileTime cutoff, ObjectGCResult& result);

// ---- The retention lease ----
// The retention lock file of a local root.
std::string objectRetentionLockPath(std::string_view localRoot);
// The shared lease, waited for as long as ctx allows.
Result<filelock::ReleaseFunc> AcquireObjectRetentionLease(const Context& ctx, const ObjectStoreWorkspace& ws);
// The exclusive lock without waiting: "object transfer or collection is in progress" when anyone holds it.
Result<filelock::ReleaseFunc> tryObjectRetentionLease(const ObjectStoreWorkspace& ws);
const Error& ErrObjectCollectionInProgress();

// ---- Single objects ----
// Removes the loose file of an object of the expected type whose modification time is not after the cutoff (equal
// times are removed), unless a pack on disk holds it; returns the bytes removed. Holds the sweep lock exclusively.
// ctx ends the wait for the sweep lock.
Result<int64_t> RemoveObjectOfType(const Context& ctx, const objects::ObjectStore* store, std::string_view id,
                                   std::string_view expectedType, FileTime cutoff);
struct ObjectTime {
  FileTime time{};
  bool found = false;
};
// The loose file's modification time; packed copies are not considered.
Result<ObjectTime> ObjectModTime(const objects::ObjectStore* store, std::string_view id);

// ---- Roots and references ----
// Every distinct ref value (at most 5000) and every id pending ref transactions name, sorted. Either case of a stored
// value names the same object.
Result<std::vector<objects::ObjectId>> localObjectRoots(const ObjectStoreWorkspace& ws);
// The references of one object for the walk, reading only the header of a loose blob and only the index entry of a
// packed plain blob. The id is text of 64 hexadecimal digits, else "invalid object hash".
Result<std::vector<objects::ObjectId>> referencesForGC(const Context& ctx, const ObjectStoreWorkspace& ws,
                                                       std::string_view id);
// The directories a walk step has checked: the objects root, and each fan-out directory by its index.
struct gcStepDirectories {
  bool root = false;
  std::bitset<256> fanouts;
};
// referencesForGC as one step of the walk reads it: the objects root and each fan-out directory are checked once per
// step (the caller starts each step with a fresh `checked`). `ctx` bounds the workspace's listing when it is asked.
Result<std::vector<objects::ObjectId>> referencesForGCStep(const Context& ctx, const ObjectStoreWorkspace& ws,
                                                           const objects::ObjectId& id, gcStepDirectories& checked);
// What the walk's own read of one object gave: its references, or that the workspace's ObjectReferences must list
// them (the object has no loose file, is packed and not a plain blob, or the workspace offers no ContentReferences).
struct gcLooseReferences {
  bool askWorkspace = false;
  std::vector<objects::ObjectId> refs;
};
// The checks of the directories on the way to a loose file, which their owner makes at most once per step: the
// objects root, and the fan-out directory of the given index.
struct gcDirectoryChecks {
  std::function<Status()> root;
  std::function<Status(size_t fanout)> fanout;
};
// referencesForGCStep up to the point where the workspace would be asked. It reads only files and the pack set, so
// several of these may run at once (with the content lister of the workspace, which must then allow that too).
Result<gcLooseReferences> looseReferencesForGC(const ObjectStoreWorkspace& ws, const objects::ObjectId& id,
                                               const gcDirectoryChecks& checks);

// Threads (the walking one included) that read the objects of one round of a walk side by side.
inline constexpr size_t gcReadThreads = 4;
// Rounds smaller than this are read on the walking thread alone.
inline constexpr size_t gcParallelReadMinimum = 4;

// The batch visitor of a walk (traversal::ObjectTraversal::stepFilledBatch) over the references the collection
// follows: the result for each id is exactly what referencesForGCStep gives for it, and a round fails with the failure
// of its first id (in round order) that fails, as a visitor of one id at a time would. When the workspace offers
// ContentReferences, the loose files of a round are read, verified and listed on up to gcReadThreads threads at once
// (the lister is then called from those threads); the workspace's ObjectReferences is called only from the walking
// thread, in round order, and only for the ids before the first failure. Without ContentReferences everything runs
// on the walking thread. The threads are the reader's own, started with the first round that needs them and joined
// by the destructor. One walk at a time uses a reader; beginStep starts each step (directory checks are made once per
// step). Reads made ahead (readAhead) happen a moment before the step that uses them; objects never change, and a file
// that was absent then is looked up through the workspace when the step uses the result.
class gcReferenceReader {
 public:
  // Decides whether a failure to read `id` means it has no references instead of failing the round.
  using FailureFilter = std::function<bool(const objects::ObjectId& id, const Error& err)>;

  explicit gcReferenceReader(const ObjectStoreWorkspace& ws, FailureFilter tolerate = nullptr);
  gcReferenceReader(const gcReferenceReader&) = delete;
  gcReferenceReader& operator=(const gcReferenceReader&) = delete;
  ~gcReferenceReader();

  void beginStep();
  Result<traversal::ReferenceMap> read(const Context& ctx, const std::vector<std::string>& ids);
  // Begins reading, on the reader's threads, the round a step announces before its commit; the next read of exactly
  // those ids takes these reads over (ids otherwise read them again). Nothing happens without ContentReferences.
  void readAhead(const Context& ctx, const std::vector<std::string>& next);
  // The visitor and the lookahead for stepFilledBatch; the reader and `ctx` must outlive them.
  traversal::BatchVisitor visitor(const Context& ctx);
  traversal::LookaheadFunc lookahead(const Context& ctx);

 private:
  struct shared;
  std::unique_ptr<shared> s_;
};

// Threads that read a collection's walk ahead of its journal, and how many ids their queue may hold ahead of the id the
// journal's step takes next (the memory of the look-ahead: one id and its references each).
inline constexpr size_t gcWalkReaders = 4;
inline constexpr size_t gcWalkReadAhead = 4096;
struct gcWalkOptions {
  size_t readers = gcWalkReaders;
  size_t readAhead = gcWalkReadAhead;
  // Test seam, absent in normal runs: called on the thread that reads a loose object, just before it reads it.
  std::function<void(const objects::ObjectId& id)> beforeRead;
};
// What the walking thread spent: its steps, and the part of them it waited for references (or read them itself).
struct gcWalkTimes {
  int64_t steps = 0;
  std::chrono::nanoseconds waiting{0};
};
// The collection's walk: steps of gcWalkBatch objects until the journal reports it done, `stepped` told of each
// committed step's progress. The references of each object are exactly what referencesForGCStep gives, and each step
// commits what a step reading its objects one at a time would commit; a step fails with the failure of its first id (in
// step order) that fails, and the walk ends there. When the workspace offers ContentReferences, up to
// `options.readers` threads read the loose objects of the walk's pending ids, and of the ids those objects name for
// the first time, up to `options.readAhead` ids ahead of the step being committed, so that reading and the journal's
// writing overlap (a step of a history names most of the next step's ids); the workspace's ObjectReferences is
// called only from the walking thread, in step order, and only for ids before a failure. The readers are stopped and
// joined before this returns.
Status walkForGC(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                 const std::function<void(const traversal::ObjectTraversalProgress&)>& stepped,
                 const gcWalkOptions& options = {}, gcWalkTimes* times = nullptr);

// ---- Iteration over the object store ----
using EntryVisitor = std::function<Status(const platform::DirEntry& entry)>;
using ObjectFileVisitor = std::function<Status(const std::string& id, int64_t size, FileTime modTime)>;
Status visitDirectory(const Context& ctx, std::string_view dir, const EntryVisitor& visit);
Status visitFiles(const Context& ctx, const objects::ObjectStore* store, const ObjectFileVisitor& visit);
// Each candidate whose loose file exists, in ascending order, with its file's size and time.
using CandidateVisitor = std::function<Status(const objects::ObjectId& id, int64_t size, FileTime modTime)>;
Status visitGCCandidates(const Context& ctx, const ObjectStoreWorkspace& ws,
                         const std::set<objects::ObjectId>& candidates, const CandidateVisitor& visit);
// The prefixes of the objects root's fan-out directories in ascending order, refusing what visitFiles refuses.
Status listObjectFanouts(const Context& ctx, std::string_view root, std::vector<std::string>& prefixes);
// The loose object ids of one fan-out directory in ascending order, checked as visitFiles checks them but from the
// kinds the directory gives, without reading any file's status.
Status listFanoutObjects(const Context& ctx, std::string_view dir, std::string_view prefix,
                         std::vector<objects::ObjectId>& ids);
// Merges the loose object files of the objects root with the walk's processed ids: the fan-out directories are listed
// in ascending order, each listing sorted (listFanoutObjects, no file status read), and merged with the processed ids
// read in ascending order, so that telling reached from unreached costs one pass over both and no journal query per
// file. `reached` is called for each listed id the walk processed and `unreached` for each other, in ascending order;
// every fan-out directory is listed, also after the last processed id. The walk's journal must hold lower-case ids
// only (a collection's does), so that its text order is the order of the ids.
using ListedObjectVisitor = std::function<Status(const objects::ObjectId& id)>;
Status mergeLooseWithProcessed(const Context& ctx, std::string_view root, traversal::ObjectTraversal& walk,
                               const ListedObjectVisitor& reached, const ListedObjectVisitor& unreached);
bool isObjectPackDirectory(const platform::DirEntry& entry);
bool validObjectPrefix(std::string_view name);

// ---- Steps of a collection ----
// Counts the loose objects into ScannedObjects: with a candidate set the candidates that exist, otherwise every object
// file the fan-out directories list (the directory gives each entry's kind, so no file's status is read).
Status countLooseObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                         const std::set<objects::ObjectId>* candidates, ObjectGCResult& result);
// The sweep of a full collection, under the exclusive sweep lock: the listing merged with the walk's processed ids
// (mergeLooseWithProcessed); only a file the walk did not reach has its status read.
// Reached files are counted in `reachableLoose`, removed ones in `result`, their directories kept in `touched`.
Status sweepAllObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                       FileTime cutoff, ObjectGCResult& result, int64_t& reachableLoose,
                       std::set<std::string>& touched);

// Removes temporary files of the fan-out directories older than the cutoff, remembering their directories.
Status removeOldTemporaryObjects(const Context& ctx, const ObjectStoreWorkspace& ws, FileTime cutoff,
                                 std::set<std::string>& touched);

}  // namespace quillomar::objectgc
