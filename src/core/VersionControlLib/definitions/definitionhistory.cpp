#include "core/VersionControlLib/definitions/definitionhistory.h"

#include "core/VersionControlLib/repository/rowids.h"
#include "core/VersionControlLib/sqlitepool/sql.h"

namespace quillomar::definitions {

namespace definitionhistory_cpp {

std::string projector(std::string_view domain) { return "definition_history/" + std::string(domain); }

// The base row of the projector inside `q`; found false when there is none.
Status readBase(const Context& ctx, sqlitepool::Querier& q, std::string_view domain, StateProjectionBase& base,
                bool& found) {
  auto row = repository::readStateProjectionBase(ctx, q, projector(domain));
  base = row ? row->base : StateProjectionBase{};
  found = row && row->found;
  if (!row) return Fail(row.error());
  return Ok();
}

}  // namespace definitionhistory_cpp

Status UpdateDefinitionHistory(const Context& ctx, repository::Repository& repo, const DefinitionHistoryUpdate& u) {
  auto tx = repo.db.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  StateProjectionBase current;
  bool found = false;
  QUILLOMAR_TRY(definitionhistory_cpp::readBase(ctx, *tx, u.Domain, current, found));
  if (found != u.ExpectedFound || (found && current != u.Expected)) return Fail(ErrStateProjectionMoved());
  if (u.Rebuild) {
    auto dropped = tx->ExecContext(ctx, "DELETE FROM definition_history WHERE domain = ?", u.Domain);
    if (!dropped) return Fail(dropped.error());
  }
  for (size_t i = 0; i < u.Introduced.size(); ++i) {
    const auto& row = u.Introduced[i];
    if (i == u.Introduced.size() / 2) QUILLOMAR_TRY(repository::stateProjectionFault(repo.localPath, "rows"));
    auto inserted = tx->ExecContext(
        ctx,
        "INSERT INTO definition_history (domain, definition_id, revision_id, generation) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (domain, definition_id, revision_id) DO UPDATE SET "
        "generation = MAX(generation, excluded.generation)",
        u.Domain, row.DefinitionID, row.RevisionID, row.Generation);
    if (!inserted) return Fail(inserted.error());
  }
  auto based = tx->ExecContext(ctx,
                               "INSERT OR REPLACE INTO state_projection_base "
                               "(projector, projector_version, source_commit_id, state_root) VALUES (?, ?, ?, ?)",
                               definitionhistory_cpp::projector(u.Domain), u.Next.Version,
                               repository::optionalObjectIdHex(u.Next.SourceCommitID),
                               repository::optionalObjectIdHex(u.Next.StateRoot));
  if (!based) return Fail(based.error());
  QUILLOMAR_TRY(repository::stateProjectionFault(repo.localPath, "commit"));
  return tx->Commit();
}

Result<DefinitionHistory> ReadDefinitionHistory(const Context& ctx, repository::Repository& repo,
                                                std::string_view domain, std::string_view definitionID) {
  DefinitionHistory out;
  auto st = repository::readTransaction(ctx, repo, [&](sqlitepool::Conn& conn) -> Status {
    QUILLOMAR_TRY(definitionhistory_cpp::readBase(ctx, conn, domain, out.base, out.found));
    if (!out.found) return Ok();
    QUILLOMAR_TRY(repository::stateProjectionFault(repo.localPath, "read"));
    auto rows = conn.QueryContext(ctx,
                                  "SELECT revision_id, generation FROM definition_history WHERE domain = ? AND "
                                  "definition_id = ? ORDER BY generation DESC, revision_id ASC",
                                  domain, definitionID);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      IntroducedDefinitionRevision r;
      r.DefinitionID = std::string(definitionID);
      QUILLOMAR_TRY(rows->Scan(r.RevisionID, r.Generation));
      out.revisions.push_back(std::move(r));
    }
    return rows->Close();
  });
  if (!st) return Fail(st.error());
  if (!out.found) return DefinitionHistory{};
  return out;
}

Status DiscardDefinitionHistory(const Context& ctx, repository::Repository& repo, std::string_view domain,
                                const StateProjectionBase& base) {
  auto done = repo.db.ExecContext(ctx,
                                  "DELETE FROM state_projection_base WHERE projector = ? AND projector_version = ? "
                                  "AND source_commit_id = ? AND state_root = ?",
                                  definitionhistory_cpp::projector(domain), base.Version,
                                  repository::optionalObjectIdHex(base.SourceCommitID),
                                  repository::optionalObjectIdHex(base.StateRoot));
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace quillomar::definitions
