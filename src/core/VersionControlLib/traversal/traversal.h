// Object traversal journals: a breadth-first walk over the object graph of a Doveza whose whole state lives in a small
// SQLite database, so that a walk over any number of objects runs in bounded memory, survives a crash or a cancelled
// operation, and resumes where it stopped.
//
// The caller supplies the graph: a visitor that, given object ids, returns the ids each one references. The journal
// records every id discovered, in discovery order, and which ids have been processed. It stores ids as text: the
// typed operations write 64 lower-case hex digits and parse what they read back, while the text operations (the
// batch visitor, opening with roots, seeding, enqueueing) keep the letter case they are given. Afterwards the caller
// pages through the processed ids (in discovery order or in id order), asks whether one id was processed, or visits
// them parents first. A finished walk removes its journal.
//
// Two kinds of journal exist. A persistent journal (WAL, full synchronous writes) lives under the Doveza's local root
// and is resumed by the next open with the same namespace and roots. A query journal (in-memory rollback journal, no
// syncs) lives in a directory the caller supplies, as a rule a fresh private temporary directory (querydir.h); it is
// never resumed.
//
// Each journal is opened directly, outside the process-wide pool, with exactly one connection of its own that every
// operation uses in turn, and is guarded by an exclusive lock file beside it ("<journal>.lock"), taken without
// waiting: one holder per journal across processes and tasks. A traversal is used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/VersionControlLib/traversal/committed.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::layout {
struct StorageLayout;
}

namespace quillomar::traversal {

// Bounds of the operations.
inline constexpr int minimumTraversalBatch = 1;
inline constexpr int maximumTraversalBatch = 1024;
inline constexpr size_t maximumTraversalReferences = 100000;  // references one object may return
inline constexpr size_t maximumTraversalNamespaceBytes = 1024;
// The page size of a new persistent journal. Each step inserts ids all over the id index, so a commit writes about
// one whole index page to the log per new id: smaller pages write and sync less per step. Below 2 KiB the index grows
// deep enough that a step dirties many more pages and spends more time in SQLite than it saves in writing.
inline constexpr int journalPageBytes = 2048;
// The write-ahead log a persistent journal may fill before SQLite copies it back into the database. Most of a
// checkpoint is index pages that later steps dirty again; a long log copies each of them back once for many steps.
inline constexpr int64_t journalCheckpointBytes = int64_t{256} << 20;
// The same in pages of a journal created with journalPageBytes (a journal created with another page size keeps its
// own and checkpoints after the same number of bytes).
inline constexpr int journalCheckpointPages = static_cast<int>(journalCheckpointBytes / journalPageBytes);
// The page cache of a persistent journal's connection, in KiB.
inline constexpr int journalCacheKiB = 65536;

// The directory of persistent journals under a Doveza's local root, and the journal file suffix.
inline constexpr std::string_view TraversalDirName = "object-traversals";
inline constexpr std::string_view JournalSuffix = ".sqlite";
inline constexpr std::string_view JournalLockSuffix = ".lock";

// Where a walk stands. Done is Completed == Discovered.
struct ObjectTraversalProgress {
  int64_t Completed = 0;
  int64_t Discovered = 0;
  bool Done = false;

  friend bool operator==(const ObjectTraversalProgress&, const ObjectTraversalProgress&) = default;
};

// The references of each object of a batch, by object id as the journal stores it.
using ReferenceMap = std::unordered_map<std::string, std::vector<std::string>>;
// Given the ids of one batch (in discovery order; possibly none), the references of each of them.
using BatchVisitor = std::function<Result<ReferenceMap>(const std::vector<std::string>& ids)>;
// Receives the ids the next step will take first (stepFilledBatch).
using LookaheadFunc = std::function<void(const std::vector<std::string>& next)>;
// A window over a walk's pending ids in the order steps take them, for a caller that reads objects ahead of the steps
// that process them (feedPending): each top-up hands `take` the pending ids after the last one handed out, in sequence
// order, as many as `room` asks for. Both functions run on the calling thread and must not call the traversal.
struct pendingFeed {
  int64_t after = 0;  // the sequence of the last id handed out (0: none yet)
  std::function<size_t()> room;
  std::function<void(std::vector<std::string>&& ids)> take;
};
// Given one id, the ids it references (also the shape of a parents function).
using ObjectVisitor = std::function<Result<std::vector<objects::ObjectId>>(const objects::ObjectId& id)>;
// Receives one page of ids.
using IDsFunc = std::function<Status(const std::vector<objects::ObjectId>& ids)>;
// Adds one root inside replaceRoots; the producer calls it once per root.
using RootAdder = std::function<Status(const objects::ObjectId& root)>;
using RootProducer = std::function<Status(const RootAdder& add)>;

// True for text of exactly 64 hexadecimal digits of either case (letter case is kept, not normalised).
bool validTraversalID(std::string_view id);

// The identity of a journal: {"namespace":<ns>,"roots":[<roots>]} in compact JSON with HTML characters, U+2028 and
// U+2029 escaped. `sortedRoots` must already be distinct and in ascending byte order.
std::string journalIdentity(std::string_view ns, std::span<const std::string> sortedRoots);
// The journal's file name: the lower-case hex SHA-256 of the identity bytes, then ".sqlite".
std::string journalFileName(std::string_view identity);

class ObjectTraversal;

// Opens (creating or resuming) the journal of `ns` and `roots` in `dir`, persistent or for one query.
// Failures: "invalid object traversal namespace" (not 1 to 1024 bytes); "invalid object traversal root";
// "acquire object traversal lock: %w" (a held lock: "file lock is held"); "object traversal journal is not a regular
// file"; "query traversal requires a fresh journal" (a query journal whose file exists); "object traversal journal
// identity mismatch"; status, directory and database failures unchanged. Every failure after the lock was taken
// releases it.
Result<ObjectTraversal> openTraversalAt(const Context& ctx, std::string_view dir, std::string_view ns,
                                        std::span<const std::string> roots, bool persistent);

// The persistent journal of `ns` and `roots` under the layout's local root ("object-traversals"): what
// OpenObjectTraversal of the sync workspace opens.
Result<ObjectTraversal> OpenObjectTraversal(const Context& ctx, const layout::StorageLayout& layout,
                                            std::string_view ns, std::span<const std::string> roots);

class ObjectTraversal {
 public:
  // A closed traversal (what a moved-from one is, too).
  ObjectTraversal() = default;
  ObjectTraversal(ObjectTraversal&& other) noexcept;
  ObjectTraversal& operator=(ObjectTraversal&& other) noexcept;
  ObjectTraversal(const ObjectTraversal&) = delete;
  ObjectTraversal& operator=(const ObjectTraversal&) = delete;
  // Closes a traversal its owner did not end (dropping the failures): the journal stays for a later resume.
  ~ObjectTraversal();

  // Processes up to `batch` pending ids in one transaction: the visitor receives them in discovery order (also when
  // there are none) inside that transaction and must not call this traversal. Every returned reference is
  // enqueued and the batch is marked processed; any failure rolls the whole batch back, so the same batch is offered
  // again by the next step. Work a visitor does outside the journal must therefore be safe to repeat.
  // Failures: "invalid object traversal batch" (batch outside 1..1024 or no visitor); the visitor's failure;
  // "object traversal visitor did not return the complete batch"; "object traversal visitor omitted an object";
  // "object references exceed per-object limit"; "invalid object traversal reference"; a cancelled context.
  Result<ObjectTraversalProgress> StepBatch(const Context& ctx, int batch, const BatchVisitor& visitor);
  // StepBatch with a visitor of one id at a time ("object traversal visitor is required" without one); it is not
  // called for an empty batch, and the first failure ends the step.
  Result<ObjectTraversalProgress> Step(const Context& ctx, int batch, const ObjectVisitor& visitor);
  // Step, except that the step goes on with the ids its own rounds discover until `batch` ids are processed or none
  // is pending, all in the one transaction. A walk whose frontier is narrow (a long chain of commits) then still
  // commits `batch` objects per transaction instead of a handful. Walks that rely on each step taking only what was
  // pending before it (breadth-first order per step) use Step.
  Result<ObjectTraversalProgress> stepFilled(const Context& ctx, int batch, const ObjectVisitor& visitor);
  // stepFilled with a visitor of whole rounds: each round's pending ids reach `visitor` together (also when there are
  // none), so that it may read them side by side; its failures and its results are taken as StepBatch takes them.
  // A `lookahead`, when given, receives inside the transaction, just before the commit of a step that leaves ids
  // pending, the ids the next step will take first if this one commits (up to `batch`, in sequence order), so that
  // their reading may begin while the commit waits for the disk. It must not block or call this traversal.
  Result<ObjectTraversalProgress> stepFilledBatch(const Context& ctx, int batch, const BatchVisitor& visitor,
                                                  const LookaheadFunc& lookahead = nullptr);
  // Tops up `feed` from the journal's committed rows: with `after` 0, the ids the next steps take first.
  Status feedPending(const Context& ctx, pendingFeed& feed);

  // Pages through the processed ids in discovery order (VisitProcessed) or ascending order of the stored text
  // (visitProcessedByHash), at most `batch` per page, each page read whole before `fn` sees it; the first failure of
  // `fn` is returned. "invalid processed-object batch" for a batch outside 1..1024 or no function; "invalid object
  // hash" for a stored id that is not one (only enqueueAll takes text unchecked). A journal whose ids all came in
  // through the typed operations holds lower-case text only, whose order is the order of the ids.
  Status VisitProcessed(const Context& ctx, int batch, const IDsFunc& fn);
  Status visitProcessedByHash(const Context& ctx, int batch, const IDsFunc& fn);

  // Whether `id` (as its lower-case text) was processed (discovered but pending gives false). "invalid traversal
  // membership request" on a closed traversal.
  Result<bool> ContainsProcessed(const Context& ctx, const objects::ObjectId& id);

  // Adds ids as pending nodes in one transaction, taking them as they are (not validated).
  Status enqueueAll(const Context& ctx, std::span<const std::string> ids);

  // Seeds a fresh query journal opened with frontier[0] as its only root: the rest of the frontier is enqueued in
  // order and the first `processed` nodes are marked processed. Failures: "invalid query traversal seed" (empty
  // frontier); "query traversal seed requires a fresh journal at its root"; "invalid object traversal reference";
  // "query traversal seed lost frontier nodes" (a repeated frontier node, or a count the frontier cannot hold).
  Status seedQuery(const Context& ctx, std::span<const std::string> frontier, int64_t processed);

  // Replaces the stored root set with the roots the producer adds (duplicates ignored; "invalid object traversal root"
  // without a producer). The same set keeps all progress; any other set, the empty set included, starts the
  // walk over with the new roots pending. A producer failure rolls everything back.
  Status replaceRoots(const Context& ctx, const RootProducer& producer);

  // Visits the processed ids of a completed walk parents first: `visit` receives up to `batch` ready ids (all of
  // whose parents were visited) in ascending order of the stored text. The parents come from `parents`, asked once
  // per id and matched as lower-case text. Failures: "invalid dependency-order query"; "dependency ordering requires a
  // completed traversal"; "dependency is outside the completed traversal" (a parent that was not processed); "commit
  // dependencies contain a cycle" (after visiting every id that does not depend on the cycle; an id naming itself as
  // parent is a cycle); "invalid object hash" for a stored id that is not one.
  Status visitParentsFirst(const Context& ctx, int batch, const ObjectVisitor& parents, const IDsFunc& visit);

  // Ends a complete walk: closes the database and removes the journal and its "-wal" and "-shm" files, then gives
  // the lock back (the lock file stays). "object traversal is not complete" leaves the traversal open; a removal
  // failure and a release failure come back joined.
  Status Finish(const Context& ctx);
  // Closes the database and gives the lock back, keeping the journal for a later resume (both failures joined).
  // Does nothing on a closed traversal.
  Status Close();

  bool closed() const { return closed_; }
  // The journal file.
  const std::string& path() const { return path_; }
  // The journal's single connection, for queries over the journal's tables (for example attaching other
  // journals). Not for use while an operation of this traversal is running.
  sqlitepool::Conn& db() { return conn_; }

 private:
  friend Result<ObjectTraversal> openTraversalAt(const Context&, std::string_view, std::string_view,
                                                 std::span<const std::string>, bool);

  Status initialize(const Context& ctx, std::string_view identity, std::span<const std::string> roots);
  // Pages of processed ids as stored, in discovery order.
  Status visitProcessedText(const Context& ctx, int batch,
                            const std::function<Status(const std::vector<std::string>& ids)>& fn);
  Result<ObjectTraversalProgress> readProgress(const Context& ctx);
  static Result<int64_t> enqueueTraversal(const Context& ctx, sqlitepool::Tx& tx,
                                          std::span<const std::string_view> ids);
  static BatchVisitor perObject(const Context& ctx, const ObjectVisitor& visitor);
  Result<int64_t> stepRound(const Context& ctx, sqlitepool::Tx& tx, int limit, const BatchVisitor& visitor,
                            int64_t& added, int64_t& lastSequence);
  Result<ObjectTraversalProgress> stepRounds(const Context& ctx, int batch, const BatchVisitor& visitor, bool fill,
                                             const LookaheadFunc* lookahead = nullptr);
  Status closeDatabase();

  sqlitepool::DB handle_;
  sqlitepool::Conn conn_;
  std::string path_;
  filelock::ReleaseFunc release_;
  bool closed_ = true;
  // Ids known to be rows of the journal, and the ids the running step enqueued or took (they join `committed_` only
  // when the step's transaction has committed).
  committedIDs committed_;
  std::unordered_set<committedKey, committedKeyHash> stepKeys_;
};

}  // namespace quillomar::traversal
