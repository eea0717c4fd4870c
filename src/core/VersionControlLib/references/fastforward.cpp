// The fast-forward of the Files HEAD to a fetched commit, and the repair of the repository database's Files
// projection. Both hold the Doveza's workspace mutation lock (with its bounded wait) from start to end.
#include <mutex>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/history/ancestry.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"

namespace quillomar::references {
namespace fastforward {

std::mutex& seamsMutex() {
  static std::mutex m;
  return m;
}
FileFastForwardPublisher& publisher() {
  static FileFastForwardPublisher p;
  return p;
}
IncomingFilesValidator& incomingValidator() {
  static IncomingFilesValidator v;
  return v;
}

}  // namespace fastforward

void SetFileFastForwardPublisher(FileFastForwardPublisher p) {
  std::lock_guard<std::mutex> lock(fastforward::seamsMutex());
  fastforward::publisher() = std::move(p);
}

void SetIncomingFilesValidator(IncomingFilesValidator v) {
  std::lock_guard<std::mutex> lock(fastforward::seamsMutex());
  fastforward::incomingValidator() = std::move(v);
}

Status SyncWorkspace::ValidateFileFastForward(const Context& ctx, const std::optional<objects::ObjectId>& expectedHead,
                                              const objects::ObjectId& commitID) const {
  commit::SharedCommit c;
  if (!commit::ReadCommit(ctx, store_, commitID, c) || !commit::ValidatePortableRefCommit("files", "HEAD", c)) {
    return Failf("file commit identity does not match HEAD");
  }
  if (expectedHead && *expectedHead != commitID) {
    auto ancestor = history::IsAncestorAbove(ctx, *this, *expectedHead, commitID, std::nullopt);
    if (!ancestor || !*ancestor) return Failf("file ref update is not a fast-forward");
  }
  // A fetched tree is decoded under one budget, so that subtrees shared by identity cannot expand a few small
  // objects into more paths than any Doveza may hold.
  auto tree = sharedFileTreeReadOnly(ctx, commitID, filetree::NewPortableTreeBudget());
  if (!tree) return Fail(Errorf("validate fetched file tree: %w", tree.error()));
  IncomingFilesValidator validate;
  {
    std::lock_guard<std::mutex> lock(fastforward::seamsMutex());
    validate = fastforward::incomingValidator();
  }
  if (!validate) return Failf("incoming file check is not available");
  return validate(ctx, *this, expectedHead, commitID);
}

Status SyncWorkspace::FastForwardFiles(const Context& ctx, const std::optional<objects::ObjectId>& expectedHead,
                                       const objects::ObjectId& commitID) const {
  return refs::withBoundedWorkspaceMutationLock(ctx, layout_.LocalRoot, [&]() -> Status {
    QUILLOMAR_TRY(ValidateFileFastForward(ctx, expectedHead, commitID));
    FileFastForwardPublisher publish;
    {
      std::lock_guard<std::mutex> lock(fastforward::seamsMutex());
      publish = fastforward::publisher();
    }
    if (!publish) return Failf("file fast-forward publication is not available");
    return publish(ctx, *this, expectedHead, commitID);
  });
}

Status SyncWorkspace::RepairFileProjection(const Context& ctx, const objects::ObjectId& head) const {
  return refs::withBoundedWorkspaceMutationLock(ctx, layout_.LocalRoot, [&]() -> Status {
    auto current = RefHash("files", "HEAD");
    // The ref file's text is compared as stored: only the lower-case spelling every ref is written in is current.
    if (!current || !current->exists || current->hash != head.Hex()) {
      return Failf("cannot repair projection for a non-current file HEAD");
    }
    auto opened = repository(ctx);
    if (!opened) return Fail(opened.error());
    Status synced = ::quillomar::repository::syncFileProjectionFromShared(ctx, opened->repo);
    Status released = opened->release();
    if (!synced) return synced;
    return released;
  });
}

}  // namespace quillomar::references
