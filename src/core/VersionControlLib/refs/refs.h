// The least of the ref layer that the object store's collection needs: reading one ref file, the object ids that
// pending ref transactions name, and the bounded workspace mutation lock that keeps refs and ref transactions still.
// Publication is in publish.h, ref transactions and batches in transactions.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::refs {

// The ref domain of the Doveza's own files and its two refs.
inline constexpr std::string_view FilesDomain = "files";
inline constexpr std::string_view HeadRef = "HEAD";
inline constexpr std::string_view ObservedRef = "OBSERVED";

// The workspace mutation lock file, in the directory "refs" of the directory "locks" of the local root.
inline constexpr std::string_view workspaceMutationLockName = ".workspace-mutation.lock";
inline constexpr std::chrono::seconds workspaceMutationLockWait{120};
// The largest ref transaction file that is loaded.
inline constexpr int64_t maximumRefTransactionBytes = 8388608;

// "Doveza history unreadable": wrapped by failures that mean the stored history cannot be read as it stands.
const Error& ErrHistoryUnreadable();
// "another Doveza change is already in progress": the workspace mutation lock stayed held for the whole wait.
const Error& ErrWorkspaceChangeInProgress();

// The value of one ref file.
struct RefValue {
  std::string value;
  bool present = false;
};

// Reads the ref file at `path`. A missing file is not present and no failure; other read failures are returned. The
// content without surrounding white space must be 64 hexadecimal digits, else "%w: ref %s/%s is empty or invalid"
// (wrapping ErrHistoryUnreadable; the ref's domain directory name and file name).
Result<RefValue> readRefValue(std::string_view path);

// One mutation of a ref transaction.
struct BatchRefMutation {
  std::string Domain;
  std::string Name;
  std::string ExpectedHash;
  std::string NewHash;
};

// A pending ref transaction as stored in "<id>.json".
struct refTransaction {
  int64_t FormatVersion = 0;
  std::string ID;
  std::vector<BatchRefMutation> Mutations;
  bool Aborted = false;
};

// Reads and checks one transaction file: a regular file (not followed through a link) of 1 to 8 MiB, one JSON record
// with no undeclared keys ("ref transaction contains trailing data" for anything after it), format version 1 and an
// id that is a canonical lower-case UUID equal to the file name without ".json" ("ref transaction identity
// mismatch"). The status failure is returned as it is, not-found included.
Result<refTransaction> loadRefTransaction(std::string_view path);

// Every non-empty expected and new hash of the pending transactions of the layout, in listing order, mutation order,
// expected before new (duplicates kept). A missing directory gives none; names beginning "." are skipped; a file that
// vanished is skipped; another load failure is "invalid ref transaction %q: %w"; a hash that is not 64 hexadecimal
// digits is "invalid ref transaction %s object" with the transaction's id.
Result<std::vector<std::string>> refTransactionRoots(const layout::StorageLayout& layout);

// The workspace mutation lock file of a local root.
std::string workspaceMutationLockPath(std::string_view localRoot);

// Takes the workspace mutation lock exclusively, waiting at most 120 seconds and no longer than `ctx` allows. Running
// out of the 120 seconds while `ctx` is live fails with ErrWorkspaceChangeInProgress; other failures, the context's
// own included, are returned as they are.
Result<filelock::ReleaseFunc> acquireBoundedWorkspaceMutationLock(const Context& ctx, std::string_view localRoot);

// Runs `work` (returning a Status or a Result) under the bounded workspace mutation lock and releases the lock on
// every way out: a failed release is joined to the work's own failure, or is the result when the work succeeded.
template <class F>
std::invoke_result_t<F&> withBoundedWorkspaceMutationLock(const Context& ctx, std::string_view localRoot, F&& work) {
  auto release = acquireBoundedWorkspaceMutationLock(ctx, localRoot);
  if (!release) return Fail(release.error());
  std::invoke_result_t<F&> out = work();
  Status released = (*release)();
  if (released) return out;
  if (!out) return Fail(Join({out.error(), released.error()}));
  return Fail(released.error());
}

// One attempt at the workspace mutation lock: a held lock gives ErrWorkspaceChangeInProgress.
Result<filelock::ReleaseFunc> tryWorkspaceMutationLock(std::string_view localRoot);
// Waits for the workspace mutation lock as long as `ctx` allows.
Result<filelock::ReleaseFunc> acquireWorkspaceMutationLockContext(const Context& ctx, std::string_view localRoot);
// The bounded lock of the local root four directory levels above a per-ref lock path.
Result<filelock::ReleaseFunc> acquireWorkspaceMutationLockForRef(std::string_view refLock);
// Whether this process holds the workspace mutation lock of the local root through one of the operations above.
bool workspaceMutationLockHeldHere(std::string_view localRoot);

// Test seam: replaces the 120 seconds of the wait; zero restores them.
void SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds wait);

}  // namespace quillomar::refs
