// Reading a walk back: pages of processed ids, membership, and the parents-first order of a completed walk.
#include <utility>

#include "core/VersionControlLib/traversal/traversal.h"

namespace quillomar::traversal {

namespace traversal_visit_detail {

bool validBatch(int batch) { return batch >= minimumTraversalBatch && batch <= maximumTraversalBatch; }

// Reads one page whole and closes its rows, so that the caller's function runs while no query is open.
Result<std::vector<std::string>> readPage(const Context& ctx, sqlitepool::Conn& conn, std::string_view query,
                                          const sqlitepool::Arg& after, int batch, int64_t* lastSequence) {
  const sqlitepool::Arg args[] = {after, sqlitepool::Arg(batch)};
  auto rows = conn.QueryArgs(ctx, query, args);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> page;
  while (rows->Next()) {
    std::string hash;
    if (lastSequence != nullptr) {
      QUILLOMAR_TRY(rows->Scan(*lastSequence, hash));
    } else {
      QUILLOMAR_TRY(rows->Scan(hash));
    }
    page.push_back(std::move(hash));
  }
  QUILLOMAR_TRY(rows->Close());
  return page;
}

// The ids of a page as values. Stored ids were checked where they entered, except those enqueueAll took as they came.
Result<std::vector<objects::ObjectId>> parsePage(const std::vector<std::string>& page) {
  std::vector<objects::ObjectId> ids;
  ids.reserve(page.size());
  for (const std::string& text : page) {
    const auto id = objects::ParseObjectId(text);
    if (!id) return Fail(Error("invalid object hash"));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace traversal_visit_detail

Status ObjectTraversal::VisitProcessed(const Context& ctx, int batch, const IDsFunc& fn) {
  using namespace traversal_visit_detail;
  if (!validBatch(batch) || !fn) return Failf("invalid processed-object batch");
  return visitProcessedText(ctx, batch, [&fn](const std::vector<std::string>& page) -> Status {
    auto ids = parsePage(page);
    if (!ids) return Fail(ids.error());
    return fn(*ids);
  });
}

Status ObjectTraversal::visitProcessedText(const Context& ctx, int batch,
                                           const std::function<Status(const std::vector<std::string>& ids)>& fn) {
  using namespace traversal_visit_detail;
  int64_t last = 0;
  for (;;) {
    auto page = readPage(ctx, conn_,
                         "SELECT sequence, hash FROM traversal_nodes WHERE done=1 AND sequence > ? "
                         "ORDER BY sequence LIMIT ?",
                         sqlitepool::Arg(last), batch, &last);
    if (!page) return Fail(page.error());
    if (page->empty()) return Ok();
    QUILLOMAR_TRY(fn(*page));
  }
}

Status ObjectTraversal::visitProcessedByHash(const Context& ctx, int batch, const IDsFunc& fn) {
  using namespace traversal_visit_detail;
  if (!validBatch(batch) || !fn) return Failf("invalid processed-object batch");
  std::string last;
  for (;;) {
    // "+done": the page must come from the id index, in id order. Left to itself SQLite picks the pending index for
    // the done=1 term and sorts every processed id for each page, which makes a visit quadratic.
    auto page = readPage(ctx, conn_,
                         "SELECT hash FROM traversal_nodes WHERE hash > ? AND +done=1 ORDER BY hash LIMIT ?",
                         sqlitepool::Arg(last), batch, nullptr);
    if (!page) return Fail(page.error());
    if (page->empty()) return Ok();
    last = page->back();
    auto ids = parsePage(*page);
    if (!ids) return Fail(ids.error());
    QUILLOMAR_TRY(fn(*ids));
  }
}

Result<bool> ObjectTraversal::ContainsProcessed(const Context& ctx, const objects::ObjectId& id) {
  if (closed_) return Failf("invalid traversal membership request");
  bool found = false;
  QUILLOMAR_TRY(
      conn_.QueryRowContext(ctx, "SELECT EXISTS(SELECT 1 FROM traversal_nodes WHERE hash=? AND done=1)", id.Hex())
          .Scan(found));
  return found;
}

Status ObjectTraversal::visitParentsFirst(const Context& ctx, int batch, const ObjectVisitor& parents,
                                          const IDsFunc& visit) {
  using namespace traversal_visit_detail;
  if (!validBatch(batch) || !parents || !visit) return Failf("invalid dependency-order query");
  auto progress = readProgress(ctx);
  if (!progress) return Fail(progress.error());
  if (progress->Discovered != progress->Completed) return Failf("dependency ordering requires a completed traversal");

  QUILLOMAR_TRY(conn_.ExecContext(ctx,
                                  "DROP TABLE IF EXISTS topology_edges;"
                                  "DROP TABLE IF EXISTS topology_nodes;"
                                  "CREATE TABLE topology_edges(child TEXT NOT NULL, parent TEXT NOT NULL, "
                                  "PRIMARY KEY(child, parent));"
                                  "CREATE INDEX topology_parent ON topology_edges(parent);"
                                  "CREATE TABLE topology_nodes(hash TEXT PRIMARY KEY, pending INTEGER NOT NULL DEFAULT 0);"
                                  "CREATE INDEX topology_ready ON topology_nodes(pending, hash);"
                                  "INSERT INTO topology_nodes(hash, pending) SELECT hash, 0 FROM traversal_nodes "
                                  "WHERE done=1;"));

  // Edges, one page of children at a time: the parents of the whole page first, then one transaction.
  // The edges name each child as it is stored, so that they meet its node row whatever its letter case.
  QUILLOMAR_TRY(visitProcessedText(ctx, batch, [&](const std::vector<std::string>& page) -> Status {
    auto ids = parsePage(page);
    if (!ids) return Fail(ids.error());
    std::vector<std::vector<std::string>> pageParents;
    pageParents.reserve(page.size());
    for (const objects::ObjectId& id : *ids) {
      auto ps = parents(id);
      if (!ps) return Fail(ps.error());
      pageParents.push_back(objects::ObjectIdsHex(*ps));
    }
    auto tx = conn_.BeginTx(ctx);
    if (!tx) return Fail(tx.error());
    for (size_t i = 0; i < page.size(); ++i) {
      for (const std::string& parent : pageParents[i]) {
        QUILLOMAR_TRY(tx->ExecContext(ctx, "INSERT OR IGNORE INTO topology_edges(child, parent) VALUES(?, ?)",
                                      page[i], parent));
      }
    }
    return tx->Commit();
  }));

  bool outside = false;
  QUILLOMAR_TRY(conn_.QueryRowContext(ctx,
                                      "SELECT EXISTS(SELECT 1 FROM topology_edges e WHERE NOT EXISTS "
                                      "(SELECT 1 FROM topology_nodes n WHERE n.hash = e.parent))")
                    .Scan(outside));
  if (outside) return Failf("dependency is outside the completed traversal");
  QUILLOMAR_TRY(conn_.ExecContext(ctx,
                                  "UPDATE topology_nodes SET pending = "
                                  "(SELECT COUNT(*) FROM topology_edges e WHERE e.child = topology_nodes.hash)"));

  for (;;) {
    std::vector<std::string> ready;
    {
      auto rows = conn_.QueryContext(ctx, "SELECT hash FROM topology_nodes WHERE pending=0 ORDER BY hash LIMIT ?",
                                     batch);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        std::string hash;
        QUILLOMAR_TRY(rows->Scan(hash));
        ready.push_back(std::move(hash));
      }
      QUILLOMAR_TRY(rows->Close());
    }
    if (ready.empty()) break;
    auto readyIds = parsePage(ready);
    if (!readyIds) return Fail(readyIds.error());
    QUILLOMAR_TRY(visit(*readyIds));
    // finishTopologyBatch: the visited ids release their children and leave the table.
    auto tx = conn_.BeginTx(ctx);
    if (!tx) return Fail(tx.error());
    for (const std::string& id : ready) {
      QUILLOMAR_TRY(tx->ExecContext(ctx,
                                    "UPDATE topology_nodes SET pending = pending - 1 WHERE hash IN "
                                    "(SELECT child FROM topology_edges WHERE parent = ?)",
                                    id));
      QUILLOMAR_TRY(tx->ExecContext(ctx, "DELETE FROM topology_nodes WHERE hash = ?", id));
    }
    QUILLOMAR_TRY(tx->Commit());
  }

  bool remaining = false;
  QUILLOMAR_TRY(conn_.QueryRowContext(ctx, "SELECT EXISTS(SELECT 1 FROM topology_nodes)").Scan(remaining));
  if (remaining) return Failf("commit dependencies contain a cycle");
  return Ok();
}

}  // namespace quillomar::traversal
