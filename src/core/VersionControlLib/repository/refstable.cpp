#include "core/VersionControlLib/repository/refstable.h"

#include "core/VersionControlLib/layout/layout.h"
#include "core/base/timefmt.h"

namespace quillomar::repository {

namespace refstable_cpp {

Result<RefRow> scanRow(sqlitepool::Row row) {
  std::string text;
  auto st = row.Scan(text);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return RefRow{};
    return Fail(st.error());
  }
  auto id = rowObjectId(text);
  if (!id) return Fail(id.error());
  return RefRow{*id};
}

}  // namespace refstable_cpp

Result<RefRow> refCommitID(const Context& ctx, Repository& repo, std::string_view name) {
  return refstable_cpp::scanRow(repo.db.QueryRowContext(ctx, "SELECT commit_id FROM refs WHERE name = ?", name));
}

Result<std::optional<objects::ObjectId>> CurrentFilesHead(const Context& ctx, Repository& repo) {
  auto row = refCommitID(ctx, repo, "HEAD");
  if (!row) return Fail(row.error());
  return row->commitID;
}

Result<RefRow> LatestCommitID(const Context& ctx, Repository& repo) {
  if (repo.config.Mode == layout::ControlledMode) {
    auto head = refCommitID(ctx, repo, "HEAD");
    if (!head || head->commitID) return head;
  }
  return refstable_cpp::scanRow(
      repo.db.QueryRowContext(ctx, "SELECT id FROM commits ORDER BY created_at DESC LIMIT 1"));
}

Status updateRefTx(const Context& ctx, sqlitepool::Tx& tx, std::string_view name, const objects::ObjectId& commitID,
                   const Time& at) {
  auto done = tx.ExecContext(ctx,
                             "INSERT INTO refs (name, commit_id, updated_at) VALUES (?, ?, ?) "
                             "ON CONFLICT (name) DO UPDATE SET commit_id = excluded.commit_id, "
                             "updated_at = excluded.updated_at",
                             name, commitID.Hex(), FormatDBTime(at));
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace quillomar::repository
