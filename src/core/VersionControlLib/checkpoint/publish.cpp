#include "core/VersionControlLib/checkpoint/publish.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/VersionControlLib/checkout/application.h"
#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "core/VersionControlLib/checkpoint/fastforward.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/error.h"

namespace quillomar::checkpoint {

namespace publish_cpp {

bool validOptionalHash(std::string_view v) { return v.empty() || objects::ValidObjectID(v); }

Result<std::string> sharedHead(const references::SyncWorkspace& ws) {
  auto v = refs::readRefValue(refs::refFilePath(ws.Layout(), "files", refs::HeadRef));
  if (!v) return Fail(v.error());
  return v->present ? v->value : std::string();
}

// A failure joined with the clean-up's, the first failure kept first.
Status joined(const Error& first, const Status& cleanup) {
  if (cleanup) return Fail(first);
  return Fail(Join({first, cleanup.error()}));
}

}  // namespace publish_cpp

const Error& ErrCheckoutPending() { return checkout::errCheckoutPending(); }

Status PublishFolderCheckpoint(const Context& ctx, const references::SyncWorkspace& ws,
                               const refs::PublishRefHooks& hooks, FolderCheckpointPublication publication) {
  // The wait is bounded by its own 120 seconds, not by the caller's cancellation.
  auto release = refs::acquireBoundedWorkspaceMutationLock(Context::Background(), ws.Layout().LocalRoot);
  if (!release) return Fail(release.error());
  publication.checkoutBeforeUnlock = true;
  Status st = publishFolderCheckpointLocked(ctx, ws, hooks, std::move(publication));
  Status released = (*release)();
  if (!st) return publish_cpp::joined(st.error(), released);
  return released;
}

Status publishFolderCheckpointLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                     const refs::PublishRefHooks& hooks, FolderCheckpointPublication publication) {
  InstallFileFastForward();
  // 1. The publication itself.
  if (!objects::ValidObjectID(publication.CommitHash) || !publish_cpp::validOptionalHash(publication.ExpectedHead) ||
      !publish_cpp::validOptionalHash(publication.ExpectedObserved)) {
    return Failf("invalid Doveza checkpoint publication");
  }

  // 2. A file application a crash interrupted is settled before anything is read.
  {
    checkout::fileApplicationJournal pending;
    Status read = checkout::readFileApplication(ws, pending);
    if (read) {
      QUILLOMAR_TRY(checkout::recoverFileApplicationLocked(ctx, ws));
    } else if (!IsNotFound(read.error())) {
      return read;
    }
  }

  // 3. Re-plan, at most once, when HEAD moved since the caller planned.
  if (publication.Replan) {
    auto head = publish_cpp::sharedHead(ws);
    if (!head) return Fail(head.error());
    if (*head != publication.ExpectedHead) {
      auto replanned = publication.Replan(*head);
      if (!replanned) return Fail(replanned.error());
      FolderCheckpointPublication next = std::move(replanned->first);
      next.Replan = nullptr;
      next.checkoutBeforeUnlock = publication.checkoutBeforeUnlock;
      return publishFolderCheckpointLocked(ctx, ws, replanned->second, std::move(next));
    }
  }

  // 4. Never stack a new HEAD on a checkout that has not finished.
  if (!publication.ExpectedHead.empty() && publication.ExpectedHead != publication.CommitHash) {
    auto journal = checkout::readCheckoutJournal(ws, publication.ExpectedHead);
    if (journal) {
      QUILLOMAR_TRY(checkout::pendingCheckoutInUse(ctx, ws, *journal));
      return Failf("finish the pending checkout before publishing another snapshot: %w", ErrCheckoutPending());
    }
    if (!IsNotFound(journal.error())) return Fail(journal.error());
  }

  // 5. The ref batch.
  std::vector<refs::BatchRefMutation> batch = {
      {"files", std::string(refs::HeadRef), publication.ExpectedHead, publication.CommitHash}};
  if (publication.AdvanceObserved) {
    batch.push_back(
        {"files", std::string(refs::ObservedRef), publication.ExpectedObserved, publication.CommitHash});
  }

  // 6. How the working tree follows.
  refs::PublishRefHooks wrapped = hooks;
  bool checkoutAfter = false;
  const std::string target = publication.CommitHash;
  const std::string baseline = publication.ExpectedHead;
  if (publication.ApplyFilesBeforePublish) {
    const auto preconditions = publication.CheckoutPreconditions;
    wrapped.Prepare = [&ctx, &ws, hooks, preconditions, baseline, target](refs::UndoFunc& undo) -> Status {
      refs::UndoFunc callerUndo;
      Status own = Ok();
      if (hooks.Prepare) own = hooks.Prepare(callerUndo);
      // The working tree is rolled back first, then whatever the caller prepared.
      undo = [&ctx, &ws, callerUndo]() -> Status {
        std::vector<Error> failures;
        if (Status st = checkout::recoverFileApplicationLocked(ctx, ws); !st) failures.push_back(st.error());
        if (callerUndo) {
          if (Status st = callerUndo(); !st) failures.push_back(st.error());
        }
        if (failures.empty()) return Ok();
        return Fail(Join(std::move(failures)));
      };
      if (!own) return own;
      QUILLOMAR_TRY(checkout::prepareFileApplication(ctx, ws, baseline, target, preconditions));
      return checkout::applyPreparedFiles(ctx, ws);
    };
    wrapped.AfterPublish = [&ws, hooks]() -> Status {
      if (hooks.AfterPublish) QUILLOMAR_TRY(hooks.AfterPublish());
      return checkout::removePublishedFileApplication(ws);
    };
  } else if (publication.MaterializeFiles && publication.CheckoutPreconditions.empty() &&
             checkout::sameFileTree(ctx, ws, baseline, target)) {
    wrapped.AfterPublish = [&ctx, &ws, hooks, target]() -> Status {
      if (hooks.AfterPublish) QUILLOMAR_TRY(hooks.AfterPublish());
      return checkout::projectPublishedCommitLocked(ctx, ws, target);
    };
  } else if (publication.MaterializeFiles) {
    QUILLOMAR_TRY(
        checkout::prepareCheckoutJournal(ctx, ws, baseline, target, {publication.CheckoutPreconditions}));
    checkoutAfter = true;
  }

  // 7. The refs move, HEAD last.
  Status published = refs::publishRefMutationsAtomicLocked(ws.Layout(), batch, wrapped);
  if (!published) {
    if (checkoutAfter && !Is(published.error(), refs::ErrStatePublished())) {
      // A journal whose commit never became HEAD would only confuse the recovery.
      auto head = publish_cpp::sharedHead(ws);
      if (head && *head != target) return publish_cpp::joined(published.error(), checkout::removeCheckoutJournal(ws, target));
    }
    return published;
  }

  // 8. The checkout the journal owes the new HEAD.
  if (checkoutAfter && publication.checkoutBeforeUnlock) {
    if (Status st = checkout::checkoutPublishedFilesLocked(ctx, ws, target); !st) {
      return Fail(Join({refs::ErrStatePublished(), st.error()}));
    }
  }
  return Ok();
}

Status publishPreparedFolderCheckpointLocked(const Context& ctx, Repository& repo, std::string_view createdAt,
                                             const std::map<std::string, std::string>& sharedRefs,
                                             bool advanceObserved, bool materializeFiles,
                                             const PreparedControlledCommit& prepared,
                                             const ControlledCommitHooks& hooks) {
  references::SyncWorkspace ws(repo.layout, repo.objects, repo.localHome());
  // The lent copy starts without the rows the handle keeps for the projection below (a handle's copy never carries
  // them), so lending copies no rows.
  if (repo.folderPath == repo.layout.FolderRoot) ws.LendRepository(repo);

  FolderCheckpointPublication publication;
  publication.checkoutBeforeUnlock = hooks.UpdateWorkingTree || !hooks.CheckoutPreconditions.empty();
  publication.ApplyFilesBeforePublish = hooks.ApplyFilesBeforePublish;
  publication.CheckoutPreconditions = hooks.CheckoutPreconditions;
  publication.MaterializeFiles = materializeFiles;
  publication.CommitHash = prepared.CommitID.Hex();
  if (auto it = sharedRefs.find(std::string(refs::HeadRef)); it != sharedRefs.end()) publication.ExpectedHead = it->second;
  if (auto it = sharedRefs.find(std::string(refs::ObservedRef)); it != sharedRefs.end()) {
    publication.ExpectedObserved = it->second;
  }
  publication.AdvanceObserved = advanceObserved;

  refs::PublishRefHooks wrapped;
  wrapped.Validate = hooks.Validate;
  if (hooks.Prepare) {
    wrapped.Prepare = [gate = hooks.Prepare, &prepared](refs::UndoFunc& undo) { return gate(prepared, undo); };
  }
  const std::string when(createdAt);
  wrapped.AfterPublish = [&ctx, &repo, &prepared, &hooks, when, advanceObserved]() -> Status {
    auto imported = repository::importFileCommitObject(ctx, repo, prepared.CommitID);
    if (!imported) return Fail(imported.error());
    std::vector<std::string> names = {std::string(refs::HeadRef)};
    if (advanceObserved) names.push_back(std::string(refs::ObservedRef));
    QUILLOMAR_TRY(repository::updateLocalFileRefs(ctx, repo, prepared.CommitID, when, names));
    if (hooks.AfterPublish) return hooks.AfterPublish(prepared);
    return Ok();
  };
  return publishFolderCheckpointLocked(ctx, ws, wrapped, std::move(publication));
}

}  // namespace quillomar::checkpoint
