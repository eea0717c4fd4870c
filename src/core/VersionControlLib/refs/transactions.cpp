#include "core/VersionControlLib/refs/transactions.h"

#include <algorithm>
#include <set>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/hex.h"
#include "core/base/hookslot.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::refs {

namespace transactions_cpp {

HookSlot<void(std::string_view)>& barrierHook() {
  static HookSlot<void(std::string_view)> slot;
  return slot;
}
HookSlot<void(std::string_view, bool)>& domainObserverHook() {
  static HookSlot<void(std::string_view, bool)> slot;
  return slot;
}

void barrier(std::string_view name) {
  if (auto hook = barrierHook().Get()) hook(name);
}

void observeDomain(std::string_view domain, bool taken) {
  if (auto hook = domainObserverHook().Get()) hook(domain, taken);
}

json::Value transactionValue(const refTransaction& tx) {
  json::Value mutations = json::Value::Array();
  for (const auto& m : tx.Mutations) {
    json::Value item = json::Value::Object();
    item.Add("domain", json::Value::String(m.Domain));
    item.Add("name", json::Value::String(m.Name));
    item.Add("expectedHash", json::Value::String(m.ExpectedHash));
    item.Add("newHash", json::Value::String(m.NewHash));
    mutations.Items().push_back(std::move(item));
  }
  json::Value v = json::Value::Object();
  v.Add("formatVersion", json::Value::Int(tx.FormatVersion));
  v.Add("id", json::Value::String(tx.ID));
  v.Add("mutations", std::move(mutations));
  if (tx.Aborted) v.Add("aborted", json::Value::Bool(true));
  return v;
}

std::string transactionPath(const layout::StorageLayout& l, std::string_view id) {
  return platform::JoinPath(l.RefTransactionsRoot, std::string(id) + ".json");
}

Status writeTransaction(const layout::StorageLayout& l, const refTransaction& tx) {
  return storagefile::writeJSONAtomic(transactionPath(l, tx.ID), transactionValue(tx), 0644);
}

std::string refLock(const layout::StorageLayout& l, const BatchRefMutation& m) {
  return refLockPath(l.LocalRoot, m.Domain, m.Name);
}

// The undo over applied mutations that the batch publication hands back.
UndoFunc undoOver(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m) {
  return refBatchRollback(l, m);
}

}  // namespace transactions_cpp

void SetRefBatchBarrierForTesting(std::function<void(std::string_view barrier)> barrier) {
  transactions_cpp::barrierHook().Set(std::move(barrier));
}

void SetDomainLockObserverForTesting(std::function<void(std::string_view domain, bool taken)> observer) {
  transactions_cpp::domainObserverHook().Set(std::move(observer));
}

Result<std::string> refTransactionJSON(const refTransaction& tx) {
  auto text = json::Write(transactions_cpp::transactionValue(tx), json::kFile);
  if (!text) return Fail(text.error());
  return *text;
}

Result<NewRefTransaction> newRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m) {
  auto id = NewV4();
  if (!id) return Fail(id.error());
  NewRefTransaction out;
  out.tx.FormatVersion = 1;
  out.tx.ID = id->String();
  out.tx.Mutations = m;
  auto compact = json::Write(transactions_cpp::transactionValue(out.tx), json::kCompact);
  if (!compact) return Fail(compact.error());
  if (static_cast<int64_t>(compact->size()) > maximumRefTransactionBytes) {
    return Failf("ref transaction exceeds its size boundary");
  }
  out.path = transactions_cpp::transactionPath(l, out.tx.ID);
  return out;
}

Result<refTransaction> beginRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m) {
  auto created = newRefTransaction(l, m);
  if (!created) return Fail(created.error());
  auto written = transactions_cpp::writeTransaction(l, created->tx);
  if (written) return created->tx;
  // The directory flush is the write's last step: the file may be in place and would be rolled forward.
  auto info = platform::Lstat(created->path);
  if (info || !IsNotFound(info.error())) {
    if (auto removed = finishRefTransaction(l, created->tx); !removed) {
      return Fail(Join({ErrStatePublished(), written.error(), removed.error()}));
    }
  }
  return Fail(written.error());
}

Status writeRollForwardRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m) {
  auto created = newRefTransaction(l, m);
  if (!created) return Fail(created.error());
  return transactions_cpp::writeTransaction(l, created->tx);
}

Status finishRefTransaction(const layout::StorageLayout& l, const refTransaction& tx) {
  if (auto removed = platform::Remove(transactions_cpp::transactionPath(l, tx.ID));
      !removed && !IsNotFound(removed.error())) {
    return removed;
  }
  return storagefile::syncDirectory(l.RefTransactionsRoot);
}

Status abortRefTransaction(const layout::StorageLayout& l, refTransaction tx) {
  tx.Aborted = true;
  return transactions_cpp::writeTransaction(l, tx);
}

Status applyBatchMutationLocked(const layout::StorageLayout& l, std::string_view domain, std::string_view name,
                                std::string_view expected, std::string_view newValue) {
  return compareAndSwapRefLocked(refFilePath(l, domain, name), refLockPath(l.LocalRoot, domain, name), expected,
                                 newValue);
}

Status recoverRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx) {
  // Nothing changes until every ref is known to hold its expected or its new value.
  std::vector<std::string> current;
  for (const auto& m : tx.Mutations) {
    auto v = readRefValue(refFilePath(l, m.Domain, m.Name));
    if (!v) return Fail(v.error());
    std::string value = v->present ? v->value : "";
    if (value != m.ExpectedHash && value != m.NewHash) {
      return Failf("ref transaction %s diverged at %s/%s: current %s", tx.ID, m.Domain, m.Name, value);
    }
    current.push_back(std::move(value));
  }
  if (tx.Aborted) {
    for (size_t i = tx.Mutations.size(); i-- > 0;) {
      const auto& m = tx.Mutations[i];
      if (current[i] == m.ExpectedHash) continue;
      auto st = rollbackRefLocked(refFilePath(l, m.Domain, m.Name), transactions_cpp::refLock(l, m), m.NewHash,
                                  m.ExpectedHash);
      if (!st) return Failf("roll back aborted ref transaction %s: %w", tx.ID, st.error());
    }
  } else {
    for (size_t i = 0; i < tx.Mutations.size(); ++i) {
      const auto& m = tx.Mutations[i];
      if (current[i] == m.NewHash) {
        // Applied before the interruption, perhaps without its directory flush.
        if (auto st = storagefile::syncDirectory(platform::JoinPath(l.RefsRoot, m.Domain)); !st) {
          return Failf("recover ref durability: %w", st.error());
        }
        continue;
      }
      if (auto st = applyBatchMutationLocked(l, m.Domain, m.Name, m.ExpectedHash, m.NewHash); !st) {
        return Failf("recover ref transaction %s: %w", tx.ID, st.error());
      }
    }
  }
  return finishRefTransaction(l, tx);
}

Status reconcileRefTransactions(const layout::StorageLayout& l) {
  auto dir = platform::OpenDirectory(l.RefTransactionsRoot);
  if (!dir) return Fail(dir.error());
  auto entries = platform::ReadDirEntries(*dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> paths;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(".")) continue;
    const bool directory = entry.kind == platform::FileKind::kDirectory;
    if (directory || entry.name.size() <= 5 || !entry.name.ends_with(".json")) {
      return Failf("invalid ref transaction file %q", entry.name);
    }
    paths.push_back(platform::JoinPath(l.RefTransactionsRoot, entry.name));
  }
  if (paths.empty()) return Ok();
  // A resolution nested inside this process's own change would wait for itself; the change in flight owns the files.
  if (workspaceMutationLockHeldHere(l.LocalRoot)) return Ok();
  std::sort(paths.begin(), paths.end());
  auto release = acquireBoundedWorkspaceMutationLock(Context::Background(), l.LocalRoot);
  if (!release) return Fail(release.error());
  Status result = [&]() -> Status {
    for (const auto& path : paths) {
      auto tx = loadRefTransaction(path);
      if (!tx) {
        if (IsNotFound(tx.error())) continue;  // settled by another process between the listing and the lock
        return Fail(tx.error());
      }
      if (auto st = validateRefMutations(l, tx->Mutations, !tx->Aborted); !st) {
        return Failf("invalid ref transaction %s: %w", tx->ID, st.error());
      }
      QUILLOMAR_TRY(recoverRefTransactionLocked(l, *tx));
    }
    return Ok();
  }();
  auto released = (*release)();
  if (!released && result) return released;
  return result;
}

void InstallRefTransactionSettler() {
  static std::once_flag once;
  std::call_once(once, [] { layout::SetRefTransactionSettler(reconcileRefTransactions); });
}

Status validateRefMutations(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m,
                            bool checkTargets) {
  if (m.empty() || m.size() > 2) return Failf("ref batch size is invalid");
  std::set<std::string> names;
  for (const auto& mutation : m) {
    const bool refOk = mutation.Domain == FilesDomain && (mutation.Name == HeadRef || mutation.Name == ObservedRef);
    const bool hashesOk =
        objects::ValidObjectID(mutation.NewHash) && (mutation.ExpectedHash.empty() || objects::ValidObjectID(mutation.ExpectedHash));
    if (!refOk || !names.insert(mutation.Name).second || !hashesOk) return Failf("invalid ref batch mutation");
  }
  if (!checkTargets) return Ok();
  const objects::ObjectStore store = objects::NewFolderObjectStore(l);
  for (const auto& mutation : m) {
    commit::SharedCommit c;
    if (!commit::ReadCommit(Context::Background(), store, objects::ObjectIdOfCheckedText(mutation.NewHash), c) ||
        !commit::ValidatePortableRefCommit(mutation.Domain, mutation.Name, c)) {
      return Failf("ref batch target identity mismatch for %s/%s", mutation.Domain, mutation.Name);
    }
  }
  return Ok();
}

std::vector<BatchRefMutation> orderRefMutations(const std::vector<BatchRefMutation>& m) {
  std::vector<BatchRefMutation> ordered = m;
  for (auto& mutation : ordered) LowerHexLettersInPlace(mutation.NewHash);
  std::stable_sort(ordered.begin(), ordered.end(), [](const BatchRefMutation& a, const BatchRefMutation& b) {
    return a.Name != HeadRef && b.Name == HeadRef;
  });
  return ordered;
}

Status publishRefMutationsAtomicLocked(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m,
                                       const PublishRefHooks& hooks) {
  QUILLOMAR_TRY(validateRefMutations(l, m, true));
  const std::vector<BatchRefMutation> ordered = orderRefMutations(m);
  if (hooks.Validate) QUILLOMAR_TRY(hooks.Validate());
  UndoFunc undo;
  if (hooks.Prepare) {
    if (auto prepared = hooks.Prepare(undo); !prepared) {
      // A failed preparation may have left part of itself; the undo it gave back, if any, removes it.
      if (undo) {
        if (auto undone = undo(); !undone) return Fail(Join({prepared.error(), undone.error()}));
      }
      return prepared;
    }
  }
  auto applied = applyBatchCompareAndSwapRefsLocked(l, ordered);
  if (!applied) {
    if (Is(applied.error(), ErrStatePublished())) return Fail(applied.error());
    if (undo) {
      if (auto undone = undo(); !undone) return Fail(Join({applied.error(), undone.error()}));
    }
    return Fail(applied.error());
  }
  if (hooks.AfterPublish) {
    if (auto after = hooks.AfterPublish(); !after) return Fail(Join({after.error(), ErrStatePublished()}));
  }
  return Ok();
}

Result<UndoFunc> applyBatchCompareAndSwapRefsLocked(const layout::StorageLayout& l,
                                                    const std::vector<BatchRefMutation>& m) {
  QUILLOMAR_TRY(validateRefMutations(l, m, true));
  for (const auto& mutation : m) {
    auto v = readRefValue(refFilePath(l, mutation.Domain, mutation.Name));
    if (!v) return Fail(v.error());
    const std::string current = v->present ? v->value : "";
    if (current != mutation.ExpectedHash) {
      return Failf("version conflict for %s/%s: expected %s, current %s", mutation.Domain, mutation.Name,
                   mutation.ExpectedHash, current);
    }
  }
  if (m.size() == 1) return applySingleRefMutationLocked(l, m.front());
  auto tx = beginRefTransaction(l, m);
  if (!tx) return Fail(tx.error());
  transactions_cpp::barrier("journal written");
  return applyPreparedRefTransactionLocked(l, *tx);
}

Result<UndoFunc> applySingleRefMutationLocked(const layout::StorageLayout& l, const BatchRefMutation& m) {
  auto st = applyBatchMutationLocked(l, m.Domain, m.Name, m.ExpectedHash, m.NewHash);
  if (st) {
    transactions_cpp::barrier("refs applied");
    return transactions_cpp::undoOver(l, {m});
  }
  if (Is(st.error(), ErrStatePublished())) {
    // The Files HEAD holds the new value after a failed write: journal it so the next resolution makes it durable.
    if (auto journal = writeRollForwardRefTransaction(l, {m}); !journal) {
      return Fail(Join({st.error(), journal.error()}));
    }
    return Fail(st.error());
  }
  auto id = NewV4();
  if (!id) return Fail(Join({st.error(), id.error()}));
  refTransaction tx;
  tx.FormatVersion = 1;
  tx.ID = id->String();
  tx.Mutations = {m};
  return Fail(abortRefTransactionLocked(l, tx, st.error()).error());
}

Result<UndoFunc> applyPreparedRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx) {
  for (const auto& m : tx.Mutations) {
    auto st = applyBatchMutationLocked(l, m.Domain, m.Name, m.ExpectedHash, m.NewHash);
    if (!st) {
      // The prepared file stays: the next resolution rolls the batch forward.
      if (Is(st.error(), ErrStatePublished())) return Fail(st.error());
      return Fail(abortRefTransactionLocked(l, tx, st.error()).error());
    }
    transactions_cpp::barrier("ref applied " + m.Name);
  }
  transactions_cpp::barrier("refs applied");
  if (auto finished = finishRefTransaction(l, tx); !finished) {
    return Fail(Join({ErrStatePublished(), finished.error()}));
  }
  transactions_cpp::barrier("journal removed");
  return transactions_cpp::undoOver(l, tx.Mutations);
}

Status abortRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx, const Error& cause) {
  if (auto marked = abortRefTransaction(l, tx); !marked) {
    return Fail(Join({ErrStatePublished(), cause, Errorf("ref batch rollback not started: %w", marked.error())}));
  }
  transactions_cpp::barrier("abort written");
  refTransaction aborted = tx;
  aborted.Aborted = true;
  if (auto settled = recoverRefTransactionLocked(l, aborted); !settled) {
    return Fail(Join({cause, Errorf("ref batch rollback incomplete: %w", settled.error())}));
  }
  return Fail(cause);
}

UndoFunc refBatchRollback(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m) {
  return [l, m]() -> Status {
    for (const auto& mutation : m) {
      if (mutation.Domain == FilesDomain && mutation.Name == HeadRef) {
        return Failf("refusing to roll back published Files HEAD");
      }
    }
    std::vector<Error> failures;
    for (size_t i = m.size(); i-- > 0;) {
      const auto& mutation = m[i];
      auto st = rollbackRefLocked(refFilePath(l, mutation.Domain, mutation.Name),
                                  transactions_cpp::refLock(l, mutation), mutation.NewHash, mutation.ExpectedHash);
      if (!st) failures.push_back(st.error());
    }
    if (failures.empty()) return Ok();
    return Fail(Join(std::move(failures)));
  };
}

Status rollbackRefLocked(std::string_view refPath, std::string_view refLock, std::string_view current,
                         std::string_view restoreTo) {
  auto release = filelock::Try(refLock);
  if (!release) return Fail(release.error());
  Status result = restoreRefValueWhileLocked(refPath, current, restoreTo);
  auto released = (*release)();
  if (!released && result) return released;
  return result;
}

Result<filelock::ReleaseFunc> AcquireDomainLocks(const layout::StorageLayout& l,
                                                 const std::vector<std::string>& domains) {
  for (const auto& domain : domains) {
    if (domain != FilesDomain && !commit::validDefinitionDomain(domain)) {
      return Failf("invalid mutation domain %q", domain);
    }
  }
  const std::set<std::string> ordered(domains.begin(), domains.end());
  std::vector<std::pair<std::string, filelock::ReleaseFunc>> held;
  const auto releaseAll = [](std::vector<std::pair<std::string, filelock::ReleaseFunc>>& locks) {
    std::vector<Error> failures;
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
      if (auto st = it->second(); !st) failures.push_back(st.error());
      transactions_cpp::observeDomain(it->first, false);
    }
    locks.clear();
    return failures;
  };
  for (const auto& domain : ordered) {
    const std::string path = platform::JoinPath(
        platform::JoinPath(platform::JoinPath(platform::JoinPath(l.LocalRoot, "locks"), "refs"), domain),
        ".domain.lock");
    auto lock = filelock::Try(path);
    if (!lock) {
      std::vector<Error> all{Errorf("lock domain %s: %w", domain, lock.error())};
      for (auto& e : releaseAll(held)) all.push_back(std::move(e));
      return Fail(all.size() == 1 ? all.front() : Join(std::move(all)));
    }
    transactions_cpp::observeDomain(domain, true);
    held.emplace_back(domain, std::move(*lock));
  }
  auto shared = std::make_shared<std::vector<std::pair<std::string, filelock::ReleaseFunc>>>(std::move(held));
  auto once = std::make_shared<std::once_flag>();
  auto stored = std::make_shared<Status>(Ok());
  return filelock::ReleaseFunc([shared, once, stored, releaseAll]() {
    std::call_once(*once, [&] {
      auto failures = releaseAll(*shared);
      if (!failures.empty()) *stored = Fail(failures.size() == 1 ? failures.front() : Join(std::move(failures)));
    });
    return *stored;
  });
}

}  // namespace quillomar::refs
