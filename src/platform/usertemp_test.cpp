#include "platform/usertemp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::platform {
namespace {

class UserTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TMPDIR");
    if (saved) saved_ = saved;
    hadTmp_ = saved != nullptr;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    want_ = dir_.path() + "/quillomar-" + std::to_string(::geteuid());
  }
  void TearDown() override {
    if (hadTmp_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testing::TempDir dir_;
  std::string saved_, want_;
  bool hadTmp_ = false;
};

TEST_F(UserTempTest, CreatesPrivateDirectoryAndTightensOurOwn) {
  auto root = UserTempRoot();
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, want_);
  struct stat st {};
  ASSERT_EQ(::lstat(want_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(want_.c_str(), 0777), 0);
  ASSERT_TRUE(UserTempRoot());
  ASSERT_EQ(::lstat(want_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserTempTest, RefusesLinkOrFile) {
  std::filesystem::create_directory(dir_.Path("elsewhere"));
  std::filesystem::create_directory_symlink(dir_.Path("elsewhere"), want_);
  auto linked = UserTempRoot();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "per-user temporary directory \"" + want_ + "\": not a directory");
  std::filesystem::remove(want_);
  dir_.WriteText("quillomar-" + std::to_string(::geteuid()), "x");
  EXPECT_FALSE(UserTempRoot());
}

}  // namespace
}  // namespace quillomar::platform
