// Repair of a Doveza's two Files refs, HEAD and OBSERVED, when a ref file exists but no longer holds a commit id
// (empty, cut short, garbage). Nothing is rebuilt from a guess: a damaged HEAD is rebuilt only from this device's own
// record of the last Files HEAD it saw (the "refs" table of version-index.db), and a damaged OBSERVED only from HEAD,
// each after the commit and everything its file tree needs were verified in the local object store. A damaged HEAD
// file is kept aside under "damaged-refs" in the local root before it is overwritten; those copies are never removed.
//
// RepairFolderHistory is the explicit repair a person starts; rebuildDamagedObservedRef is the quiet repair the shared
// Files projection runs when it meets a damaged OBSERVED. Both write the ref file directly under its per-ref lock, and
// only while it is still damaged; they leave the refs' change stamp alone.
#pragma once

#include <string>
#include <string_view>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// "Doveza history is intact; nothing was changed": neither ref needed repair.
const Error& ErrHistoryIntact();
// Whether the error is or wraps the ref reader's "Doveza history unreadable".
bool IsFolderHistoryUnreadable(const Error& err);

struct FolderHistoryRepair {
  std::string RestoredHead;     // the commit written into HEAD; empty when HEAD was not repaired
  std::string KeptDamagedHead;  // the kept copy of the damaged HEAD file
  bool RebuiltObserved = false;
};

// Repairs HEAD and then OBSERVED under the workspace mutation lock (bounded wait). `result` says what was done, also
// when an error follows a first repair. ErrHistoryIntact when nothing needed repair.
Status RepairFolderHistory(const Context& ctx, std::string_view folderPath, std::string_view localHome,
                           FolderHistoryRepair& result);

// The quiet rebuild of a damaged OBSERVED from HEAD, given the error reading OBSERVED failed with; gives the commit
// now in OBSERVED. It only tries the workspace mutation lock: when another change holds it, or when HEAD cannot be
// read or is missing, the given error comes back unchanged; a failed verification or write is joined to it.
Result<std::string> rebuildDamagedObservedRef(const Context& ctx, const Repository& repo, const Error& readErr);

// Installs rebuildDamagedObservedRef as the shared Files projection's rebuilder of a damaged OBSERVED (once).
void InstallDamagedObservedRebuilder();

// Copies a ref file's bytes unchanged into "<LocalRoot>/damaged-refs/<UTC time>-<name>" (mode 0600); gives the copy.
Result<std::string> keepDamagedRef(const layout::StorageLayout& layout, std::string_view refPath);
// Writes "<commit id>\n" into the ref (mode 0644) if, under its per-ref lock (one attempt), it is still damaged.
Status writeRepairedRef(std::string_view localRoot, std::string_view refPath, std::string_view commitID);

// This device's record of the last Files HEAD: the "HEAD" row of the refs table, read over a read-only connection of
// its own. A missing database is an error; no row is no record.
struct RecordedHead {
  std::string commitID;
  bool found = false;
};
Result<RecordedHead> lastRecordedFileHead(const Context& ctx, std::string_view databasePath);

// No error when the Files commit and everything needed to check out its files are present and intact in the store.
// Loose objects are re-read byte for byte; an object that is held only in a pack is read through the store's pack
// read, which checks its frame and that its content hashes to its id.
Status verifyFileCommitForRepair(const Context& ctx, const objects::ObjectStore& store, std::string_view commitID);

}  // namespace quillomar::repository
