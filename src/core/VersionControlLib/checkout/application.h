// The file application: files written into the working folder as one recoverable transaction, before the Files
// HEAD moves (a Save that applies a commit's files first) or without any publication (a revert). It checks that the
// folder holds exactly what the plan expects, keeps a private backup of every file it overwrites, records all of it
// in one journal, applies the new versions and removes the journal once the change is final. After a failure or a
// crash, recovery keeps the applied files when the Files HEAD reached the target and puts the backups back when it
// is still where it was.
//
// Format: <local root>/file-application/ (0700, a real directory) holds "journal.json" and the backups
// "before-<n>", where n is the position of the path's key among all before keys in byte order (directories count,
// so numbers may skip). The journal is compact JSON without a trailing newline, at most 64 MiB, mode 0600, keys in
// this order:
//   "workingTreeOnly"  true, left out when false: publishes nothing; never treated as published
//   "completed"        true, left out when false: a working-tree-only application that finished
//   "version"          1
//   "beforeHead"       the Files HEAD at preparation (64 hex digits)
//   "target"           the commit the application moves towards (64 hex digits)
//   "before"           key -> version record: what every touched path held
//   "after"            key -> version record: what every written path holds
//   "backups"          key -> backup name, for every file in "before"
//   "modes"            key -> permission bits (at most 0777) of every file in "before"
//   "ordered"          true, left out when false: the working folder and the local root share one device
// Maps are written with their keys in byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkout {

struct fileApplicationJournal {
  bool WorkingTreeOnly = false;
  bool Completed = false;
  int64_t Version = 1;
  std::string BeforeHead;
  std::string Target;
  VersionSet Before;
  VersionSet After;
  std::map<std::string, std::string> Backups;
  std::map<std::string, int64_t> Modes;
  bool Ordered = false;
};

// "a file application transaction needs recovery".
const Error& errFileApplicationNeedsRecovery();

// The encoded journal; "file application journal exceeds size limit" over 64 MiB.
Result<std::string> encodeFileApplication(const fileApplicationJournal& j);
// Decodes `data` into `out` (as far as it goes) and validates it: "invalid file application journal", "invalid file
// application path", "invalid file application backup", "missing file application backup", "invalid file
// application backup mode".
Status decodeFileApplication(std::string_view data, fileApplicationJournal& out);

std::string fileApplicationDirectory(const references::SyncWorkspace& ws);
// Reads and validates the pending journal; `out` holds what was decoded even when validation fails. A missing
// journal is the not-found error.
Status readFileApplication(const references::SyncWorkspace& ws, fileApplicationJournal& out);
// Whether a valid journal is pending: a missing journal is false, an invalid one is false with its error.
Result<bool> PendingFileApplication(const references::SyncWorkspace& ws);

// Prepares the application of `target` over `beforeHead` (a Save that applies a commit's files before it publishes
// it): the sets come from the two commits, amended by the preconditions (a path's content hash as the caller saw
// it on disk, or empty text for a path that must be absent) and by the existing parents of precondition paths.
Status prepareFileApplication(const Context& ctx, const references::SyncWorkspace& ws, std::string_view beforeHead,
                              std::string_view target, const std::map<std::string, std::string>& preconditions);
// The target's version set for writing: Path, NormalizedPath, IsDirectory, ContentHash, ManifestHash, SizeBytes.
Result<VersionSet> applicationVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                       repository::Repository& repo, const objects::ObjectId& target);
// removeFileApplication after a successful publication; the local root is not flushed when it shares a device with
// the refs directory, whose flush already ordered the publication.
Status removePublishedFileApplication(const references::SyncWorkspace& ws);

// Writes the backups and the journal for explicit version sets, after checking that the working folder holds the
// before set and that nothing conflicts. A failure leaves no application directory.
Status prepareApplicationVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                  const repository::Repository& repo, std::string_view beforeHead,
                                  std::string_view target, const VersionSet& before, const VersionSet& after,
                                  bool workingTreeOnly);
// Applies the pending journal's after set; failures leave the journal for recovery.
Status applyPreparedFiles(const Context& ctx, const references::SyncWorkspace& ws);
// Rewrites the pending journal with "completed" (a working-tree-only application that finished).
Status completeFileApplication(const references::SyncWorkspace& ws);
// Deletes the application directory, if any, and flushes the local root.
Status removeFileApplication(const references::SyncWorkspace& ws);

// The recovery decision; the caller holds the workspace mutation lock.
Status recoverFileApplicationLocked(const Context& ctx, const references::SyncWorkspace& ws);
// Takes the bounded workspace mutation lock and recovers.
Status RecoverFileApplication(const Context& ctx, const references::SyncWorkspace& ws);
// Recovers a pending working-tree-only application when the lock is free at once; otherwise leaves it to the
// holder and succeeds.
Status RecoverPendingWorkingTreeOperation(const Context& ctx, const references::SyncWorkspace& ws);

// The working folder must equal `expected` on every key of both sets: a key only `other` holds must be absent.
Status verifyApplicationTree(const repository::Repository& repo, const VersionSet& expected, const VersionSet& other);
// The guard with an empty matcher; its conflict comes back marked as unpublished.
Status validateApplicationVersions(const repository::Repository& repo, const VersionSet& after,
                                   const VersionSet& before);

using FileFlushFunc = std::function<Status(platform::File& file)>;
using CopyCheckFunc = std::function<Status()>;
// Copies `source` to `destination` through a ".application-" temporary file in the destination's directory: the
// copy must hash to `expectedHash`, the checks run right before the rename over the destination, and the directory
// is flushed after it. The temporary file is removed on every way out.
Status copyApplicationFileWith(const FileFlushFunc& fileFlush, const storagefile::DirectoryFlush& directoryFlush,
                               std::string_view source, std::string_view destination, std::string_view expectedHash,
                               const std::vector<CopyCheckFunc>& checks);
// A plain remove (a folder only when empty); a missing path is fine; the parent is flushed through the batch.
Status removeApplicationPath(std::string_view path, objects::durabilityBatch* batch);

// Whether the local root and every touched path's nearest existing ancestor lie on one device.
bool applicationSharesDevice(const repository::Repository& repo, const VersionSet& before, const VersionSet& after);

// Test seam: called with a step name ("backup", "journal", "write", "remove") before the step; a failure stops the
// operation there. Off unless a test sets it.
void setFileApplicationHookForTesting(std::function<Status(std::string_view step, std::string_view key)> hook);

}  // namespace quillomar::checkout
