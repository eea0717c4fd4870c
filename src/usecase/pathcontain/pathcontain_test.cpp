#include "usecase/pathcontain/pathcontain.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/fs.h"
#include "testing/tempdir.h"

namespace quillomar::pathcontain {
namespace {

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(p.c_str(), buf), nullptr) << p;
  return buf;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Real(tmp_.path()) + "/root";
    std::filesystem::create_directories(root_ + "/a/b");
    std::filesystem::create_directories(outside_.path() + "/target");
    tmp_.WriteText("root/a/file.txt", "x");
    ASSERT_EQ(::symlink((outside_.path() + "/target").c_str(), (root_ + "/link").c_str()), 0);
    TestHooks().onEvaluate = [this](std::string_view) { ++evaluations_; };
  }
  void TearDown() override { TestHooks() = {}; }
  testing::TempDir tmp_;
  testing::TempDir outside_;
  std::string root_;
  int evaluations_ = 0;
};

TEST_F(ResolveTest, FastPathBelowACanonicalRoot) {
  auto r = Resolve(root_, root_ + "/a/b/new/deeper.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, root_ + "/a/b/new/deeper.txt");
  EXPECT_EQ(*Resolve(root_, root_), root_);
  EXPECT_EQ(*Resolve(root_, root_ + "//a//file.txt"), root_ + "/a/file.txt");
  const int afterFirst = evaluations_;
  EXPECT_EQ(*Resolve(root_, root_ + "/missing/x"), root_ + "/missing/x");
  EXPECT_EQ(evaluations_, afterFirst) << "a known canonical root was evaluated again";
}

TEST_F(ResolveTest, LinksGoThroughTheFullPath) {
  auto r = Resolve(root_, root_ + "/link/sub/x.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Real(outside_.path() + "/target") + "/sub/x.txt");
  // A root that is not canonical (trailing separator, a link to it) still gets the right answer.
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_.path() + "/alias").c_str()), 0);
  auto viaAlias = Resolve(tmp_.path() + "/alias", tmp_.path() + "/alias/a/new.txt");
  ASSERT_TRUE(viaAlias);
  EXPECT_EQ(*viaAlias, root_ + "/a/new.txt");
  auto trailing = Resolve(root_ + "/", root_ + "/a/file.txt");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, root_ + "/a/file.txt");
}

TEST_F(ResolveTest, RefusedComponentsAndMissingAncestors) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/x/a:b/c", "unsupported path component \"a:b\""},
      {"/x/name./c", "unsupported path component \"name.\""},
      {"/x/NUL.txt", "unsupported path component \"NUL.txt\""},
      {"/x/com1", "unsupported path component \"com1\""},
      {"/x/../y", "unsupported path component \"..\""},
      {"/x/./y", "unsupported path component \".\""},
      {"/x/trailing /y", "unsupported path component \"trailing \""},
  };
  int lookups = 0;
  TestHooks().lstat = [&](std::string_view p) {
    ++lookups;
    return platform::Lstat(p);
  };
  for (const Case& c : cases) {
    auto r = Resolve(root_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(lookups, 0) << "a refused path reached the disk";
  EXPECT_TRUE(Resolve(root_, root_ + "//a"));  // empty components are allowed

  TestHooks().lstat = [](std::string_view p) -> Result<platform::FileInfo> {
    return Fail(PathErrno("lstat", p, ENOENT));
  };
  auto none = Resolve("", "/nowhere/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cannot resolve path ancestor");
  TestHooks().lstat = [](std::string_view p) -> Result<platform::FileInfo> {
    return Fail(PathErrno("lstat", p, EACCES));
  };
  auto denied = Resolve("", "/nowhere/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "inspect path: lstat /nowhere/x: permission denied");
}

}  // namespace
}  // namespace quillomar::pathcontain
