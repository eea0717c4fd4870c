#include "core/VersionControlLib/pathrules/volumeroot.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::pathrules {
namespace volumeroot_test {

std::string WholeDriveMessage(std::string_view path) {
  return "\"" + std::string(path) + "\" is a whole drive; choose a folder inside the drive, not the drive itself";
}

TEST(ValidateFolderRoot, RefusesTheRootAndMountPointsByTheirGivenPath) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/", dir.Path("to-root"));
  std::filesystem::create_symlink("/proc", dir.Path("to-proc"));
  for (const std::string& path : {std::string("/"), std::string("/proc"), std::string("/proc/"),
                                  dir.Path("to-root"), dir.Path("to-proc")}) {
    SCOPED_TRACE(path);
    auto st = validateFolderRoot(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), WholeDriveMessage(path));
    const auto* detail = As<VolumeRootError>(st.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Path, path);
  }
}

TEST(ValidateFolderRoot, AcceptsFoldersInsideADriveAndMissingPaths) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("doc/sub"));
  for (const std::string& path : {dir.Path("doc"), dir.Path("doc/sub"), dir.Path("missing/folder")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(validateFolderRoot(path));
  }
  // A missing path is not remembered: once it becomes a link to a drive it is refused.
  EXPECT_TRUE(validateFolderRoot(dir.Path("later-missing")));
  std::filesystem::create_symlink("/", dir.Path("later-missing"));
  EXPECT_FALSE(validateFolderRoot(dir.Path("later-missing")));
}

TEST(ResolvedPath, FollowsLinksAndCleans) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("real/inner"));
  std::filesystem::create_symlink(dir.Path("real"), dir.Path("link"));
  auto real = ResolvedPath(dir.Path("real"));
  ASSERT_TRUE(real);
  auto through = ResolvedPath(dir.Path("link/./inner/../inner"));
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, *real + "/inner");
  EXPECT_FALSE(ResolvedPath(dir.Path("nothing")));
  EXPECT_EQ(OnDiskPath(dir.Path("nothing")), dir.Path("nothing"));
  EXPECT_EQ(OnDiskPath(dir.Path("link")), *real);
}

TEST(ShortNameAliasAlong, FindsNoneOnLinux) {
  testing::TempDir dir;
  dir.WriteText("REPORT~1.DOC", "x");
  dir.WriteText("a~b/c.txt", "x");
  for (std::string_view rel : {"REPORT~1.DOC", "a~b/c.txt", "plain/name.txt", "missing~/x"}) {
    SCOPED_TRACE(rel);
    auto found = shortNameAliasAlong(dir.Path(""), rel);
    EXPECT_EQ(found.path, "");
    EXPECT_TRUE(found.err);
  }
}

}  // namespace volumeroot_test
}  // namespace quillomar::pathrules
