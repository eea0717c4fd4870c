// Ref batches: one or two compare-and-swap mutations of the Files refs that take effect together or not at all. A
// two-ref batch is journaled as a ref transaction, "<RefTransactionsRoot>/<id>.json", written before the first ref
// moves and removed when every ref holds its new value; a failed batch marks the file aborted and restores the refs
// in reverse order. Every layout resolution settles what an interrupted process left (reconcileRefTransactions):
// prepared files roll forward, aborted ones roll back, so the refs of a batch end all-new or all-expected.
//
// Operations named "...Locked" run with the workspace mutation lock held by their caller. Domain locks serialise the
// writers of one ref domain without waiting.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/result.h"

namespace quillomar::refs {

// An undo operation of an applied batch; empty when there is nothing to undo.
using UndoFunc = std::function<Status()>;

// Caller hooks of a batch publication, each optional.
struct PublishRefHooks {
  std::function<Status()> Validate;
  // Prepares what must exist before the refs move; sets `undo` (possibly even when it fails) to remove it again.
  std::function<Status(UndoFunc& undo)> Prepare;
  std::function<Status()> AfterPublish;
};

// Test seam: called at each barrier of a batch ("journal written", "ref applied <name>", "refs applied", "journal
// removed", "abort written"); off unless a test sets it.
void SetRefBatchBarrierForTesting(std::function<void(std::string_view barrier)> barrier);

// The transaction file's JSON: keys in declared order, "aborted" only when true, two-space indent, final newline.
Result<std::string> refTransactionJSON(const refTransaction& tx);

// A new prepared record over a copy of the mutations with a random id, and its path; nothing is written. "ref
// transaction exceeds its size boundary" when the compact encoding passes 8 MiB.
struct NewRefTransaction {
  refTransaction tx;
  std::string path;
};
Result<NewRefTransaction> newRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m);
// Writes a prepared file. When the write failed but the file may be in place, it is removed; when that removal fails
// too, ErrStatePublished joined with both errors (the next settling would roll it forward).
Result<refTransaction> beginRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m);
// A prepared file for mutations already applied or whose application ended ambiguously.
Status writeRollForwardRefTransaction(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m);
// Removes the file (missing is fine) and flushes the directory.
Status finishRefTransaction(const layout::StorageLayout& l, const refTransaction& tx);
// Rewrites (or creates) the file with "aborted" true.
Status abortRefTransaction(const layout::StorageLayout& l, refTransaction tx);

// The compare-and-swap of one mutation under its per-ref lock.
Status applyBatchMutationLocked(const layout::StorageLayout& l, std::string_view domain, std::string_view name,
                                std::string_view expected, std::string_view newValue);
// Settles one transaction: divergence check of every ref first ("ref transaction %s diverged at %s/%s: current %s"),
// then roll back (aborted, reverse order) or forward (in order), then the file goes.
Status recoverRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx);
// Settles every transaction file of the layout. Lists first; takes the bounded workspace mutation lock only when a
// file is pending. When this process already holds that lock (a resolution nested in a held change), the files are
// left for a later resolution instead of waiting for its own lock.
Status reconcileRefTransactions(const layout::StorageLayout& l);
// Installs reconcileRefTransactions as the settler of every layout resolution (once per process).
void InstallRefTransactionSettler();

// Batch rules: one or two mutations ("ref batch size is invalid"); domain "files", name "HEAD" or "OBSERVED", no name
// twice, NewHash 64 hex digits, ExpectedHash empty or 64 ("invalid ref batch mutation"); with `checkTargets`, NewHash
// names a stored commit valid at its ref ("ref batch target identity mismatch for %s/%s").
Status validateRefMutations(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m, bool checkTargets);
// A copy sorted stably with every "HEAD" last; new hashes in lower case, as they are written.
std::vector<BatchRefMutation> orderRefMutations(const std::vector<BatchRefMutation>& m);

// Publishes a batch with the caller's hooks. An error that contains ErrStatePublished means the publication took
// place; any other error means it did not (and Prepare's undo ran).
Status publishRefMutationsAtomicLocked(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m,
                                       const PublishRefHooks& hooks);
Result<UndoFunc> applyBatchCompareAndSwapRefsLocked(const layout::StorageLayout& l,
                                                    const std::vector<BatchRefMutation>& m);
Result<UndoFunc> applySingleRefMutationLocked(const layout::StorageLayout& l, const BatchRefMutation& m);
Result<UndoFunc> applyPreparedRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx);
Status abortRefTransactionLocked(const layout::StorageLayout& l, const refTransaction& tx, const Error& cause);
// Undo of an applied batch: refuses one holding files/HEAD ("refusing to roll back published Files HEAD").
UndoFunc refBatchRollback(const layout::StorageLayout& l, const std::vector<BatchRefMutation>& m);
// Restores one ref under its per-ref lock, taken with one attempt.
Status rollbackRefLocked(std::string_view refPath, std::string_view refLock, std::string_view current,
                         std::string_view restoreTo);

// Takes "<LocalRoot>/locks/refs/<domain>/.domain.lock" of each listed domain (definition domains or "files"; else
// "invalid mutation domain %q"), once each, in byte order, one attempt each ("lock domain %s: %w"). The release
// gives them back in reverse order.
Result<filelock::ReleaseFunc> AcquireDomainLocks(const layout::StorageLayout& l,
                                                 const std::vector<std::string>& domains);
// Test seam: observes each domain lock taken (true) and released (false).
void SetDomainLockObserverForTesting(std::function<void(std::string_view domain, bool taken)> observer);

}  // namespace quillomar::refs
