#include "core/VersionControlLib/checkpoint/fastforward.h"

#include <mutex>
#include <string>

#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkpoint/publish.h"

namespace quillomar::checkpoint {

Status publishFileFastForwardLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    std::string_view expectedHead, std::string_view commitID) {
  auto snapshot = checkout::CreateFileSafetySnapshot(ws, expectedHead, commitID, std::nullopt, "sync-fast-forward");
  if (!snapshot) return Fail(snapshot.error());
  FolderCheckpointPublication publication;
  publication.CommitHash = std::string(commitID);
  publication.ExpectedHead = std::string(expectedHead);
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
    references::SetIncomingFilesValidator(&checkout::ValidateIncomingFiles);
    references::SetFileFastForwardPublisher(&publishFileFastForwardLocked);
  });
}

}  // namespace quillomar::checkpoint
