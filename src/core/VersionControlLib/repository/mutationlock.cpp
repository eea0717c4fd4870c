#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/repository.h"

namespace quillomar::repository {

Result<filelock::ReleaseFunc> Repository::AcquireWorkspaceMutationLock() const {
  return AcquireWorkspaceMutationLockContext(Context::Background());
}

Result<filelock::ReleaseFunc> Repository::AcquireWorkspaceMutationLockContext(const Context& ctx) const {
  if (localPath.empty()) return Failf("repository is not open");
  return refs::acquireBoundedWorkspaceMutationLock(ctx, localPath);
}

}  // namespace quillomar::repository
