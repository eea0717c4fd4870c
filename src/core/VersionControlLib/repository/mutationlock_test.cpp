#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/repository.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace mutationlock_test {

const Context& bg = Context::Background();

TEST(RepositoryMutationLock, BoundedAndUnderTheCallersContext) {
  EXPECT_EQ(Repository{}.AcquireWorkspaceMutationLock().error().Message(), "repository is not open");
  EXPECT_EQ(Repository{}.AcquireWorkspaceMutationLockContext(bg).error().Message(), "repository is not open");

  testing::TempDir dir("mutationlock");
  std::filesystem::create_directories(dir.Path("doc"));
  auto repo = OpenRepositoryWithMode(bg, dir.Path("doc"), dir.Path("home"), "controlled");
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(repo->LocalRoot(), repo->Layout().LocalRoot);

  auto held = repo->AcquireWorkspaceMutationLock();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(std::filesystem::exists(refs::workspaceMutationLockPath(repo->LocalRoot())));

  // The caller's deadline ends the wait with the context's own error.
  auto timed = WithTimeout(bg, std::chrono::milliseconds(50));
  auto late = repo->AcquireWorkspaceMutationLockContext(timed.first);
  ASSERT_FALSE(late);
  EXPECT_FALSE(Is(late.error(), refs::ErrWorkspaceChangeInProgress())) << late.error().Message();

  // The bound running out while the caller is still waiting is the busy error.
  refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(50));
  auto busy = repo->AcquireWorkspaceMutationLock();
  refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(0));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), refs::ErrWorkspaceChangeInProgress()));
  EXPECT_EQ(busy.error().Message(), "another Doveza change is already in progress");

  ASSERT_TRUE((*held)());
  auto again = repo->AcquireWorkspaceMutationLockContext(bg);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)());
  ASSERT_TRUE(repo->Close());
}

}  // namespace mutationlock_test
}  // namespace quillomar::repository
