// The local "refs" table of the index database: a copy of the Files refs "HEAD" and "OBSERVED" (name without its
// domain, commit id, time of the last change), written by the shared Files projection after it has imported the
// commit, so a row can lag behind its ref file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/repository/rowids.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// A row's commit, parsed once where the row is read ("invalid object hash" for text that is no id); none: no row.
struct RefRow {
  std::optional<objects::ObjectId> commitID;
};

// The commit of the row `name`; no row gives none.
Result<RefRow> refCommitID(const Context& ctx, Repository& repo, std::string_view name);
// The commit of the row "HEAD"; none without that row.
Result<std::optional<objects::ObjectId>> CurrentFilesHead(const Context& ctx, Repository& repo);
// A controlled Repository answers with its "HEAD" row when there is one; otherwise (and without that row) the
// newest commit by created_at; no commits give none.
Result<RefRow> LatestCommitID(const Context& ctx, Repository& repo);
// Inserts or updates one row inside the caller's transaction; `at` is written as database time text.
Status updateRefTx(const Context& ctx, sqlitepool::Tx& tx, std::string_view name, const objects::ObjectId& commitID,
                   const Time& at);

}  // namespace quillomar::repository
