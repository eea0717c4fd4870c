#include "core/VersionControlLib/repository/stateprojection.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/VersionControlLib/repository/rowids.h"
#include "platform/fs.h"

namespace quillomar::repository {

namespace stateprojection_cpp {

struct FaultRegistry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::function<Status()>> faults;
};

FaultRegistry& faultRegistry() {
  static FaultRegistry* registry = new FaultRegistry();  // never destroyed: hooks may run during exit
  return *registry;
}

}  // namespace stateprojection_cpp

const Error& ErrStateProjectionMoved() {
  static const Error err = NewSentinel("state projection moved");
  return err;
}

Result<StateProjectionBaseRow> readStateProjectionBase(const Context& ctx, sqlitepool::Querier& q,
                                                       std::string_view projector) {
  StateProjectionBaseRow row;
  std::string source, root;
  auto st = q.QueryRowContext(ctx,
                              "SELECT projector_version, source_commit_id, state_root FROM state_projection_base "
                              "WHERE projector = ?",
                              projector)
                .Scan(row.base.Version, source, root);
  if (st) {
    auto sourceID = rowOptionalObjectId(source);
    if (!sourceID) return Fail(sourceID.error());
    auto rootID = rowOptionalObjectId(root);
    if (!rootID) return Fail(rootID.error());
    row.base.SourceCommitID = *sourceID;
    row.base.StateRoot = *rootID;
    row.found = true;
    return row;
  }
  if (Is(st.error(), sqlitepool::ErrNoRows())) return StateProjectionBaseRow{};
  return Fail(st.error());
}

Status readTransaction(const Context& ctx, Repository& repo, const std::function<Status(sqlitepool::Conn&)>& fn) {
  auto conn = repo.db.Conn(ctx);
  if (!conn) return Fail(conn.error());
  if (auto begun = conn->ExecContext(ctx, "BEGIN DEFERRED"); !begun) {
    (void)conn->Close();
    return Fail(begun.error());
  }
  Status result = fn(*conn);
  // The transaction only read, so it always ends in a rollback, even when the caller's context has ended: a
  // connection left inside a transaction would pin an old snapshot of the database for its next user.
  auto rolledBack = conn->ExecContext(Context::Background(), "ROLLBACK");
  if (!rolledBack) {
    // Nobody can say what state the connection is in now; it must not serve another reader.
    (void)conn->Discard();
    if (result) return Fail(rolledBack.error());
    return result;
  }
  (void)conn->Close();
  return result;
}

Status stateProjectionFault(std::string_view localRoot, std::string_view stage) {
  auto& registry = stateprojection_cpp::faultRegistry();
  std::function<Status()> fault;
  {
    std::lock_guard lock(registry.mu);
    if (registry.faults.empty()) return Ok();
    auto it = registry.faults.find({platform::CleanPath(localRoot), std::string(stage)});
    if (it == registry.faults.end()) return Ok();
    fault = it->second;
  }
  return fault();
}

void SetStateProjectionFaultForTesting(std::string_view localRoot, std::string_view stage,
                                       std::function<Status()> fault) {
  auto& registry = stateprojection_cpp::faultRegistry();
  std::lock_guard lock(registry.mu);
  std::pair<std::string, std::string> key{platform::CleanPath(localRoot), std::string(stage)};
  if (fault) {
    registry.faults[std::move(key)] = std::move(fault);
  } else {
    registry.faults.erase(key);
  }
}

}  // namespace quillomar::repository
