// The steps every local state projection of the repository database shares: the base a projector's rows were
// derived from (table "state_projection_base", one row per projector), the error that says the base moved under a
// writer, the read transaction that gives one consistent snapshot, and the fault hook tests use to break a
// projection update or read at a named stage.
//
// A projection's rows are derived and local: they are served only while their base names what the reader expects,
// and deleting them (or the base) only forces a rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// What a projector's rows were derived from. Two bases are equal when all three fields are. The row keeps an absent
// id as empty text.
struct StateProjectionBase {
  int64_t Version = 0;                               // projector_version
  std::optional<objects::ObjectId> SourceCommitID;  // source_commit_id
  std::optional<objects::ObjectId> StateRoot;       // state_root
  friend bool operator==(const StateProjectionBase&, const StateProjectionBase&) = default;
};

// "state projection moved": the projection (or HEAD) is no longer what the update was computed for. One value for
// every projector; callers test for it with Is.
const Error& ErrStateProjectionMoved();

struct StateProjectionBaseRow {
  StateProjectionBase base;
  bool found = false;
};
// The base row of `projector` through `q` (a transaction or a connection); no row gives found false and no error.
Result<StateProjectionBaseRow> readStateProjectionBase(const Context& ctx, sqlitepool::Querier& q,
                                                       std::string_view projector);

// Runs `fn` inside one deferred (read) transaction on the repository's single connection and rolls it back
// afterwards, whatever `fn` did. The rollback is not bound to `ctx`; when it fails the connection is discarded
// rather than given back, and its error is the result if `fn` succeeded. While `fn` runs it holds the only
// connection, so it must use nothing but the connection it is given (another use of repo.db would wait forever).
Status readTransaction(const Context& ctx, Repository& repo, const std::function<Status(sqlitepool::Conn&)>& fn);

// The error a test registered for (local root, stage), or success. Stages: "read", "rows", "commit". Nothing is
// registered in normal operation.
Status stateProjectionFault(std::string_view localRoot, std::string_view stage);
// Registers (or, with an empty function, removes) the fault of one local root and stage.
void SetStateProjectionFaultForTesting(std::string_view localRoot, std::string_view stage,
                                       std::function<Status()> fault);

}  // namespace quillomar::repository
