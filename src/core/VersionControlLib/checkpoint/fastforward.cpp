#include "core/VersionControlLib/checkpoint/fastforward.h"

#include <mutex>
#include <string>

#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkpoint/publish.h"

namespace quillomar::checkpoint {

Status publishFileFastForwardLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    const std::optional<objects::ObjectId>& expectedHead,
                                    const objects::ObjectId& commitID) {
  // The snapshot record and the publication's compare-and-swap of the ref files hold ids as their stored text.
  const std::string head = expectedHead ? expectedHead->Hex() : std::string();
  const std::string commitHex = commitID.Hex();
  auto snapshot = checkout::CreateFileSafetySnapshot(ws, head, commitHex, std::nullopt, "sync-fast-forward");
  if (!snapshot) return Fail(snapshot.error());
  FolderCheckpointPublication publication;
  publication.CommitHash = commitHex;
  publication.ExpectedHead = head;
  publication.AdvanceObserved = false;
  publication.MaterializeFiles = true;
  publication.ApplyFilesBeforePublish = false;
  // The working folder follows the new HEAD while the lock is still held.
  publication.checkoutBeforeUnlock = true;
  return publishFolderCheckpointLocked(ctx, ws, {}, std::move(publication));
}

void InstallFileFastForward() {
  static std::once_flag once;
  std::call_once(once, [] {
    references::SetIncomingFilesValidator([](const Context& ctx, const references::SyncWorkspace& ws,
                                             const std::optional<objects::ObjectId>& expectedHead,
                                             const objects::ObjectId& commitID) {
      return checkout::ValidateIncomingFiles(ctx, ws, expectedHead, commitID);
    });
    references::SetFileFastForwardPublisher(&publishFileFastForwardLocked);
  });
}

namespace fastforward_cpp {

// The seams are filled while the program loads, before main: a process whose first Doveza action is a fast-forward
// (a sync that only moves the Files history ahead) would otherwise find them empty and refuse with "... is not
// available". Any program that links the checkpoint publication links this file too, since the publication installs
// the seams as well. The seams' own storage is made on first use, so the order of start-up initialisers is no issue.
[[maybe_unused]] const bool installedAtLoad = (InstallFileFastForward(), true);

}  // namespace fastforward_cpp

}  // namespace quillomar::checkpoint
