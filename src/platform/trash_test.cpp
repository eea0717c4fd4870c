#include "platform/trash.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::platform {
namespace {

namespace fs = std::filesystem;

// Points the home trash into the test's directory for the test's length.
class HomeTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("XDG_DATA_HOME", dir_.Path("data").c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  std::string trash() const { return dir_.Path("data/Trash"); }

  testing::TempDir dir_{"trash"};
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(HomeTrash, AFileMovesWithItsInfoRecord) {
  dir_.WriteText("doc/a b&c.txt", "mine");
  const std::string path = dir_.Path("doc/a b&c.txt");
  auto moved = MoveToTrash(path);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->trashDirectory, trash());
  EXPECT_EQ(moved->name, "a b&c.txt");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(dir_.ReadText("data/Trash/files/a b&c.txt"), "mine");
  const std::string info = dir_.ReadText("data/Trash/info/a b&c.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + EncodeTrashPath(path) + "\nDeletionDate=")) << info;
  EXPECT_NE(info.find("a%20b%26c.txt"), std::string::npos) << info;
  EXPECT_EQ(fs::status(trash()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HomeTrash, ATakenNameGetsANumberAndADirectoryMovesWhole) {
  dir_.WriteText("one/notes.txt", "first");
  dir_.WriteText("two/notes.txt", "second");
  dir_.WriteText("tree/inner/x", "x");
  ASSERT_TRUE(MoveToTrash(dir_.Path("one/notes.txt")));
  auto second = MoveToTrash(dir_.Path("two/notes.txt"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->name, "notes 2.txt");
  EXPECT_EQ(dir_.ReadText("data/Trash/files/notes 2.txt"), "second");
  EXPECT_TRUE(fs::exists(trash() + "/info/notes 2.txt.trashinfo"));

  auto tree = MoveToTrash(dir_.Path("tree"));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(dir_.ReadText("data/Trash/files/tree/inner/x"), "x");
  EXPECT_FALSE(fs::exists(dir_.Path("tree")));
}

TEST_F(HomeTrash, FailuresLeaveNoInfoRecord) {
  auto missing = MoveToTrash(dir_.Path("absent.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("move " + dir_.Path("absent.txt") + " to the Trash: "))
      << missing.error().Message();
  EXPECT_FALSE(MoveToTrash("relative.txt"));

  // A stray entry under files/ without its record: the next name is taken instead of replacing it.
  dir_.WriteText("data/Trash/files/k.txt", "stray");
  dir_.WriteText("doc/k.txt", "mine");
  auto moved = MoveToTrash(dir_.Path("doc/k.txt"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->name, "k 2.txt");
  EXPECT_EQ(dir_.ReadText("data/Trash/files/k.txt"), "stray");
  EXPECT_FALSE(fs::exists(trash() + "/info/k.txt.trashinfo"));
}

TEST_F(HomeTrash, AnEntryOnAnotherFileSystemGoesToThatVolumesTrash) {
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  char pattern[] = "/dev/shm/quillomar-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string volumeTrash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  const bool hadVolumeTrash = fs::exists(volumeTrash);
  {
    std::ofstream(dir + "/v.txt") << "volume";
  }
  auto moved = MoveToTrash(dir + "/v.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->trashDirectory, volumeTrash);
  EXPECT_FALSE(fs::exists(dir + "/v.txt"));
  std::ifstream in(volumeTrash + "/info/" + moved->name + ".trashinfo");
  const std::string info((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(info.find("\nPath=" + EncodeTrashPath(dir.substr(std::string("/dev/shm/").size()) + "/v.txt") + "\n"),
            std::string::npos)
      << info;
  std::error_code ec;
  fs::remove(volumeTrash + "/files/" + moved->name, ec);
  fs::remove(volumeTrash + "/info/" + moved->name + ".trashinfo", ec);
  if (!hadVolumeTrash) fs::remove_all(volumeTrash, ec);
  fs::remove_all(dir, ec);
}

TEST(TrashPath, PercentEncoding) {
  EXPECT_EQ(EncodeTrashPath("/a/b-c_d.e~f"), "/a/b-c_d.e~f");
  EXPECT_EQ(EncodeTrashPath("/x y/%/\xc3\xa9"), "/x%20y/%25/%C3%A9");
}

}  // namespace
}  // namespace quillomar::platform
