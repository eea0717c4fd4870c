// Moving a walk forward: batches of pending ids, enqueuing, query seeding and root replacement. Each operation is one
// transaction on the journal's connection; a failure rolls it back whole.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "core/VersionControlLib/traversal/traversal.h"

#include "core/VersionControlLib/sqlitepool/rowinsert.h"

namespace quillomar::traversal {

namespace traversal_step_detail {

Status addDiscovered(const Context& ctx, sqlitepool::Tx& tx, int64_t added) {
  if (added == 0) return Ok();
  auto r = tx.ExecContext(ctx, "UPDATE traversal_stats SET discovered = discovered + ? WHERE id=1", added);
  if (!r) return Fail(r.error());
  return Ok();
}

Status contextErr(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace traversal_step_detail

// The batch visitor that asks `visitor` for each id in batch order, checking the context before each and stopping at
// the first failure.
BatchVisitor ObjectTraversal::perObject(const Context& ctx, const ObjectVisitor& visitor) {
  return [&ctx, &visitor](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
    ReferenceMap out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
      if (auto err = ctx.Err()) return Fail(*err);
      // Stored ids were checked where they entered, except those enqueueAll took as they came.
      const auto parsed = objects::ParseObjectId(id);
      if (!parsed) return Failf("invalid object traversal reference");
      auto refs = visitor(*parsed);
      if (!refs) return Fail(refs.error());
      out.emplace(id, objects::ObjectIdsHex(*refs));
    }
    return out;
  };
}

namespace traversal_step_detail {

// Ids go in with the fixed statement sizes of sqlitepool::kRowsPerInsert, so that their texts stay prepared.
using sqlitepool::kRowsPerInsert;

const std::string& insertNodesQuery(size_t rows) {
  static const std::array<std::string, kRowsPerInsert.size()> queries = [] {
    std::array<std::string, kRowsPerInsert.size()> out;
    for (size_t k = 0; k < out.size(); ++k) {
      out[k] = "INSERT OR IGNORE INTO traversal_nodes(hash) VALUES(?)";
      for (size_t i = 1; i < kRowsPerInsert[k]; ++i) out[k] += ",(?)";
    }
    return out;
  }();
  for (size_t k = 0; k < kRowsPerInsert.size(); ++k) {
    if (kRowsPerInsert[k] == rows) return queries[k];
  }
  return queries.back();
}

}  // namespace traversal_step_detail

// Inserts each id as a pending node unless it is known, in the order given; returns how many rows were inserted. The
// caller adds that number to `discovered` in the same transaction. Ids go in many to a statement, since running a
// statement per id would cost more than the insert.
Result<int64_t> ObjectTraversal::enqueueTraversal(const Context& ctx, sqlitepool::Tx& tx,
                                                  std::span<const std::string_view> ids) {
  using namespace traversal_step_detail;
  std::vector<sqlitepool::Arg> args;
  args.reserve(std::min(ids.size(), kRowsPerInsert[0]));
  int64_t added = 0;
  for (size_t start = 0; start < ids.size();) {
    const size_t left = ids.size() - start;
    const size_t n = sqlitepool::rowsForNextInsert(left);
    args.clear();
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[start + i]);
    auto r = tx.ExecArgs(ctx, insertNodesQuery(n), args);
    if (!r) return Fail(r.error());
    added += r->RowsAffected;
    start += n;
  }
  return added;
}

// One round of a step inside its transaction: takes up to `limit` pending ids in sequence order after `lastSequence`
// (the last id the step's earlier rounds took, 0 before the first), asks the visitor for their references and enqueues
// those. Returns how many ids the round processed, moves `lastSequence` to its last id and adds the rows it inserted
// to `added`. The step marks every id its rounds took at its end, in one statement.
Result<int64_t> ObjectTraversal::stepRound(const Context& ctx, sqlitepool::Tx& tx, int limit,
                                           const BatchVisitor& visitor, int64_t& added, int64_t& lastSequence) {
  using namespace traversal_step_detail;
  std::vector<std::string> ids;
  {
    auto rows = tx.QueryContext(
        ctx, "SELECT sequence, hash FROM traversal_nodes WHERE done=0 AND sequence > ? ORDER BY sequence LIMIT ?",
        lastSequence, limit);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string hash;
      QUILLOMAR_TRY(rows->Scan(lastSequence, hash));
      ids.push_back(std::move(hash));
    }
    QUILLOMAR_TRY(rows->Close());
  }

  auto refs = visitor(ids);
  if (!refs) return Fail(refs.error());
  if (refs->size() != ids.size()) return Failf("object traversal visitor did not return the complete batch");

  // The ids of the batch are rows of the journal.
  for (const std::string& id : ids) {
    if (auto key = committedKeyOf(id)) stepKeys_.insert(*key);
  }
  // Every reference of the batch, in batch order and then in the order each object gives them, except those known to
  // be rows already: committed by an earlier step, or enqueued earlier in this one.
  std::vector<std::string_view> found;
  for (const std::string& id : ids) {
    QUILLOMAR_TRY(contextErr(ctx));
    auto it = refs->find(id);
    if (it == refs->end()) return Failf("object traversal visitor omitted an object");
    if (it->second.size() > maximumTraversalReferences) return Failf("object references exceed per-object limit");
    for (const std::string& ref : it->second) {
      if (!validTraversalID(ref)) return Failf("invalid object traversal reference");
      if (auto key = committedKeyOf(ref)) {
        if (committed_.remembered(*key) || !stepKeys_.insert(*key).second) continue;
      }
      found.push_back(ref);
    }
  }
  auto inserted = enqueueTraversal(ctx, tx, found);
  if (!inserted) return Fail(inserted.error());
  added += *inserted;
  return static_cast<int64_t>(ids.size());
}

// Hands the feed the pending ids after its last one, up to its room. Pending ids are taken by sequence and every
// enqueued id gets a higher sequence than any row before it, so the ids come out in the order steps will take them.
Status ObjectTraversal::feedPending(const Context& ctx, pendingFeed& feed) {
  if (!feed.room || !feed.take) return Ok();
  const size_t room = feed.room();
  if (room == 0) return Ok();
  std::vector<std::string> ids;
  auto rows = conn_.QueryContext(ctx, "SELECT sequence, hash FROM traversal_nodes WHERE done=0 AND sequence > ? "
                                      "ORDER BY sequence LIMIT ?",
                                 feed.after, static_cast<int64_t>(room));
  if (!rows) return Fail(rows.error());
  int64_t last = feed.after;
  while (rows->Next()) {
    std::string hash;
    QUILLOMAR_TRY(rows->Scan(last, hash));
    ids.push_back(std::move(hash));
  }
  QUILLOMAR_TRY(rows->Close());
  if (ids.empty()) return Ok();
  feed.after = last;
  feed.take(std::move(ids));
  return Ok();
}

Result<ObjectTraversalProgress> ObjectTraversal::stepRounds(const Context& ctx, int batch, const BatchVisitor& visitor,
                                                            bool fill, const LookaheadFunc* lookahead) {
  if (batch < minimumTraversalBatch || batch > maximumTraversalBatch || !visitor) {
    return Failf("invalid object traversal batch");
  }
  // The step's ids are remembered only once its transaction has committed; a failed step forgets them.
  stepKeys_.clear();
  struct forgetStep {
    std::unordered_set<committedKey, committedKeyHash>& keys;
    ~forgetStep() { keys.clear(); }
  } forget{stepKeys_};
  auto tx = conn_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  int64_t processed = 0;
  int64_t added = 0;
  int64_t lastSequence = 0;
  for (;;) {
    auto n = stepRound(ctx, *tx, batch - static_cast<int>(processed), visitor, added, lastSequence);
    if (!n) return Fail(n.error());
    processed += *n;
    // A filling step goes on with what the rounds discovered until the batch is full or nothing is pending.
    if (!fill || *n == 0 || processed >= batch) break;
  }
  if (processed > 0) {
    // The rounds took the first pending ids by sequence, and every node they enqueued has a higher sequence than any
    // of them, so this marks exactly the ids the step processed.
    auto marked = tx->ExecContext(ctx, "UPDATE traversal_nodes SET done=1 WHERE done=0 AND sequence <= ?", lastSequence);
    if (!marked) return Fail(marked.error());
    if (marked->RowsAffected != processed) {
      return Failf("object traversal marked %d objects for a batch of %d", marked->RowsAffected, processed);
    }
  }
  // `completed` grows by the ids processed here, not by the batch size asked for: a short last batch must still
  // let `completed` reach `discovered`.
  auto r = tx->ExecContext(ctx,
                           "UPDATE traversal_stats SET discovered = discovered + ?, completed = completed + ? "
                           "WHERE id=1",
                           added, processed);
  if (!r) return Fail(r.error());
  ObjectTraversalProgress p;
  QUILLOMAR_TRY(tx->QueryRowContext(ctx, "SELECT discovered, completed FROM traversal_stats WHERE id=1")
                    .Scan(p.Discovered, p.Completed));
  p.Done = p.Completed == p.Discovered;
  if (lookahead != nullptr && *lookahead && !p.Done) {
    std::vector<std::string> next;
    auto rows = tx->QueryContext(ctx, "SELECT hash FROM traversal_nodes WHERE done=0 ORDER BY sequence LIMIT ?", batch);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string hash;
      QUILLOMAR_TRY(rows->Scan(hash));
      next.push_back(std::move(hash));
    }
    QUILLOMAR_TRY(rows->Close());
    (*lookahead)(next);
  }
  QUILLOMAR_TRY(tx->Commit());
  for (const committedKey& key : stepKeys_) committed_.remember(key);
  return p;
}

Result<ObjectTraversalProgress> ObjectTraversal::StepBatch(const Context& ctx, int batch,
                                                           const BatchVisitor& visitor) {
  return stepRounds(ctx, batch, visitor, false);
}

Result<ObjectTraversalProgress> ObjectTraversal::stepFilled(const Context& ctx, int batch,
                                                            const ObjectVisitor& visitor) {
  if (!visitor) return Failf("object traversal visitor is required");
  return stepRounds(ctx, batch, perObject(ctx, visitor), true);
}

Result<ObjectTraversalProgress> ObjectTraversal::stepFilledBatch(const Context& ctx, int batch,
                                                                 const BatchVisitor& visitor,
                                                                 const LookaheadFunc& lookahead) {
  return stepRounds(ctx, batch, visitor, true, &lookahead);
}

Result<ObjectTraversalProgress> ObjectTraversal::Step(const Context& ctx, int batch, const ObjectVisitor& visitor) {
  if (!visitor) return Failf("object traversal visitor is required");
  return StepBatch(ctx, batch, perObject(ctx, visitor));
}

Status ObjectTraversal::enqueueAll(const Context& ctx, std::span<const std::string> ids) {
  using namespace traversal_step_detail;
  auto tx = conn_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  auto added = enqueueTraversal(ctx, *tx, std::vector<std::string_view>(ids.begin(), ids.end()));
  if (!added) return Fail(added.error());
  QUILLOMAR_TRY(addDiscovered(ctx, *tx, *added));
  return tx->Commit();
}

Status ObjectTraversal::seedQuery(const Context& ctx, std::span<const std::string> frontier, int64_t processed) {
  using namespace traversal_step_detail;
  if (frontier.empty()) return Failf("invalid query traversal seed");
  auto tx = conn_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  std::optional<std::string> first;
  int64_t discovered = 0;
  int64_t completed = 0;
  QUILLOMAR_TRY(tx->QueryRowContext(ctx,
                                    "SELECT (SELECT hash FROM traversal_nodes ORDER BY sequence LIMIT 1), "
                                    "discovered, completed FROM traversal_stats WHERE id=1")
                    .Scan(first, discovered, completed));
  if (!first || *first != frontier.front() || discovered != 1 || completed != 0) {
    return Failf("query traversal seed requires a fresh journal at its root");
  }
  for (size_t i = 1; i < frontier.size(); ++i) {
    if (!validTraversalID(frontier[i])) return Failf("invalid object traversal reference");
  }
  auto added = enqueueTraversal(ctx, *tx, std::vector<std::string_view>(frontier.begin() + 1, frontier.end()));
  if (!added) return Fail(added.error());
  QUILLOMAR_TRY(addDiscovered(ctx, *tx, *added));
  if (processed > 0) {
    QUILLOMAR_TRY(tx->ExecContext(ctx,
                                  "UPDATE traversal_nodes SET done=1 WHERE sequence IN "
                                  "(SELECT sequence FROM traversal_nodes ORDER BY sequence LIMIT ?)",
                                  processed));
  }
  QUILLOMAR_TRY(tx->ExecContext(ctx, "UPDATE traversal_stats SET completed = ? WHERE id=1", processed));
  int64_t marked = 0;
  QUILLOMAR_TRY(tx->QueryRowContext(ctx,
                                    "SELECT discovered, (SELECT COUNT(*) FROM traversal_nodes WHERE done=1) "
                                    "FROM traversal_stats WHERE id=1")
                    .Scan(discovered, marked));
  if (discovered != static_cast<int64_t>(frontier.size()) || marked != processed) {
    return Failf("query traversal seed lost frontier nodes");
  }
  return tx->Commit();
}

Status ObjectTraversal::replaceRoots(const Context& ctx, const RootProducer& producer) {
  if (!producer) return Failf("invalid object traversal root");
  // A new root set deletes every row; the memory of committed ids goes with them whatever the outcome.
  committed_.clear();
  auto tx = conn_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  QUILLOMAR_TRY(tx->ExecContext(ctx,
                                "CREATE TABLE IF NOT EXISTS traversal_roots(hash TEXT PRIMARY KEY);"
                                "CREATE TEMP TABLE IF NOT EXISTS next_traversal_roots(hash TEXT PRIMARY KEY);"
                                "DELETE FROM next_traversal_roots;"));
  sqlitepool::Tx& t = *tx;
  QUILLOMAR_TRY(producer([&](const objects::ObjectId& root) -> Status {
    auto r = t.ExecContext(ctx, "INSERT OR IGNORE INTO next_traversal_roots(hash) VALUES(?)", root.Hex());
    if (!r) return Fail(r.error());
    return Ok();
  }));
  bool same = false;
  QUILLOMAR_TRY(tx->QueryRowContext(ctx,
                                    "SELECT (SELECT COUNT(*) FROM traversal_roots) = "
                                    "(SELECT COUNT(*) FROM next_traversal_roots) AND NOT EXISTS "
                                    "(SELECT hash FROM traversal_roots EXCEPT SELECT hash FROM next_traversal_roots)")
                    .Scan(same));
  if (same) return tx->Commit();
  QUILLOMAR_TRY(tx->ExecContext(ctx,
                                "DELETE FROM traversal_nodes;"
                                "DELETE FROM traversal_roots;"
                                "INSERT INTO traversal_roots(hash) SELECT hash FROM next_traversal_roots;"
                                "INSERT INTO traversal_nodes(hash) SELECT hash FROM next_traversal_roots ORDER BY hash;"
                                "UPDATE traversal_stats SET discovered = (SELECT COUNT(*) FROM traversal_nodes), "
                                "completed = 0 WHERE id=1;"));
  return tx->Commit();
}

}  // namespace quillomar::traversal
