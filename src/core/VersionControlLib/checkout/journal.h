// The checkout journal: the record, written before a Save moves the Files HEAD, of the checkout the working folder
// owes that commit. It names the commit to check out, the HEAD it replaces, every path the checkout writes and what
// each changed path held before, so that an interrupted checkout can be finished after a crash.
//
// Format (one file per pending checkout: <local root>/checkout-transactions/<target>.json, 0600 in a 0700
// directory): compact JSON, no trailing newline, at most 64 MiB, keys in this order:
//   "version"     2
//   "beforeHead"  the Files HEAD the checkout starts from (64 hex digits, or empty without a HEAD)
//   "target"      the commit to check out; equals the file name
//   "before"      comparison key -> version record (see versions.h), keys in byte order: what each changed path
//                 held; a key missing here did not exist before
//   "paths"       comparison keys of every path written from the target, strictly ascending in byte order
// A listed path present in "before" is replaced, a listed path absent from it is created, and a "before" path the
// target lacks is removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkout {

// 64 MiB: the largest journal written or read.
inline constexpr int64_t maximumJournalBytes = 64LL * 1024 * 1024;

struct checkoutJournal {
  int64_t Version = 2;
  std::string BeforeHead;
  std::string Target;
  VersionSet Before;
  std::vector<std::string> Paths;

  // The after and before sets of the checkout against the target's full versions: every listed path must be in the
  // target ("invalid checkout transaction: %s is not in its target") and every before key the target holds must be
  // listed ("invalid checkout transaction: %s changes without a target").
  Result<VersionDelta> delta(const VersionSet& target) const;
};

// The encoded journal; "checkout transaction exceeds the journal size limit" over 64 MiB.
Result<std::string> encodeCheckoutJournal(const checkoutJournal& j);
// Decodes and validates a journal for `target` (the rules of readCheckoutJournal, without the file).
Result<checkoutJournal> decodeCheckoutJournal(std::string_view data, std::string_view target);

// "a previous checkout is pending".
const Error& errCheckoutPending();
// A pending checkout that cannot finish because an entry is held open. Is() finds both errCheckoutPending and the
// FileInUseError; the text is "Incoming changes are still waiting to be written; " + the in-use message.
struct pendingCheckoutInUseError : ErrorDetail {
  Error inUse;
};
Error newPendingCheckoutInUseError(const Error& inUse);

// <local root>/checkout-transactions/<target>.json; "invalid checkout journal target" unless the target is 64 hex.
Result<std::string> checkoutJournalPath(const references::SyncWorkspace& ws, std::string_view target);
// The validated journal. A missing journal is the file system's not-found error.
Result<checkoutJournal> readCheckoutJournal(const references::SyncWorkspace& ws, std::string_view target);
// Writes the journal of a checkout from `baseline` (the Files HEAD now, or empty) to `target`; each precondition
// map gives the content hash a path must hold on disk, or empty text for a path that must be absent. A second call
// with the same target and baseline leaves the first journal as it is. The caller holds the workspace mutation lock.
Status prepareCheckoutJournal(const Context& ctx, const references::SyncWorkspace& ws, std::string_view baseline,
                              std::string_view target,
                              const std::vector<std::map<std::string, std::string>>& preconditions);
// Deletes the journal (a missing one is fine) and flushes its directory after a deletion.
Status removeCheckoutJournal(const references::SyncWorkspace& ws, std::string_view target);
// The first entry that keeps a pending checkout from finishing because another program holds it open, as a
// pendingCheckoutInUseError; best effort: anything that keeps it from finding out reports nothing.
Status pendingCheckoutInUse(const Context& ctx, const references::SyncWorkspace& ws, const checkoutJournal& j);

// The full versions of a Files commit from the local projection. A caller that holds the commit's text imports it
// first (repository::importFileCommitObject parses the text and gives the id) or, when the commit must already be
// projected, parses the text with repository::projectedCommitID.
Result<VersionSet> projectedVersionSet(const Context& ctx, repository::Repository& repo,
                                       const objects::ObjectId& commitID);

// The scratch identity of a checkout: the first 16 characters of its target.
std::string checkoutScratchIdentity(std::string_view target);
// Removes the temporary files and the known-content backups that an interrupted checkout left beside the after
// set's files. A backup whose content is neither the after nor the before content is kept: it may be the only copy
// of something the person made.
Status removeCheckoutScratch(const repository::Repository& repo, std::string_view scratchIdentity,
                             const VersionSet& after, const VersionSet& before, objects::durabilityBatch* batch);
// Removes one scratch file: a missing path is done, anything but a regular file is left alone, and with
// `allowedHashes` a file whose content is not one of them is left alone.
Status removeScratchFile(std::string_view path, const std::vector<std::string>* allowedHashes,
                         objects::durabilityBatch* batch);

}  // namespace quillomar::checkout
