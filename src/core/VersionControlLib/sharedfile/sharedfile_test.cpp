#include "core/VersionControlLib/sharedfile/sharedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::sharedfile {
namespace sharedfile_test {

class SharedFileTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }

  testing::TempDir dir_{"quillomar-sharedfile"};
};

// Restores the current directory when a test changed it.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST_F(SharedFileTest, ExtendedPathAndWalkRootAreAbsoluteAndClean) {
  ScopedChdir cd(P(""));
  const std::string cwd = std::filesystem::current_path().string();
  const std::string parent = std::filesystem::path(cwd).parent_path().string();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/./b/../c/", "/a/c"},
      {"//srv//share/x", "/srv/share/x"},
      {"/../x", "/x"},
      {"x/y", cwd + "/x/y"},
      {".", cwd},
      {"./x/", cwd + "/x"},
      {"../q", parent + "/q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendedPath(c.in), c.want) << c.in;
    EXPECT_EQ(WalkRoot(c.in), c.want) << c.in;
  }
}

TEST_F(SharedFileTest, IsWindowsReservedName) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"aux", true},         {"AUX.tar.gz", true}, {"com0", true},        {"COM\xC2\xB9", true},
      {"LPT9 ", true},       {"con", true},        {"Prn.txt", true},     {"nul", true},
      {"conin$", true},      {"CONOUT$.log", true}, {"lpt\xC2\xB3", true}, {"con\xC4\xB1n$", true},
      {"com", false},        {"COM10", false},     {"auxiliary", false},  {"CONOUT", false},
      {" aux", false},       {"aux\t", false},     {"aux-1.txt", false},  {"lpt\xC2\xB4", false},
      {"COM\xC2", false},    {"", false},          {".aux", false},       {"com\xC2\xB9\xC2\xB9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWindowsReservedName(c.name), c.reserved) << "\"" << c.name << "\"";
}

TEST_F(SharedFileTest, OpenAndReadFile) {
  std::string big(10000, 'z');
  big += "end";
  dir_.WriteText("big", big);
  auto data = ReadFile(P("big"));
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, big);

  dir_.WriteText("empty", "");
  auto empty = ReadFile(P("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto missing = Open(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");

  ASSERT_TRUE(std::filesystem::create_directory(P("dir")));
  auto dir = Open(P("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "open " + P("dir") + ": is a directory");

  auto file = Open(P("big"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name(), P("big")) << "an open file carries the caller's path";
}

TEST_F(SharedFileTest, OpenFileFlags) {
  // Create and exclusive over an existing file.
  dir_.WriteText("f", "old");
  auto excl = OpenFile(P("f"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(IsAlreadyExists(excl.error()));
  EXPECT_EQ(excl.error().Message(), "open " + P("f") + ": file exists");

  // Create without the owner-write bit makes a read-only file.
  auto ro = OpenFile(P("ro"), O_WRONLY | O_CREAT, 0444);
  ASSERT_TRUE(ro);
  ASSERT_TRUE(ro->Close());
  struct stat st {};
  ASSERT_EQ(::stat(P("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // Truncate alone on an existing file.
  auto tr = OpenFile(P("f"), O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(tr);
  ASSERT_TRUE(tr->Close());
  EXPECT_EQ(dir_.ReadText("f"), "");

  // Append and synchronous writes are refused before the disk is touched.
  for (int mode : {O_APPEND, O_SYNC, O_DSYNC}) {
    auto refused = OpenFile(P("new"), O_WRONLY | O_CREAT | mode, 0644);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "open " + P("new") + ": operation not supported");
    EXPECT_FALSE(std::filesystem::exists(P("new")));
  }

  // A path with a NUL byte never reaches the kernel.
  auto nul = OpenFile(P("x") + std::string(1, '\0') + "y", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(nul);
  EXPECT_EQ(FindErrno(nul.error()), EINVAL);
  EXPECT_FALSE(std::filesystem::exists(P("x")));
}

TEST_F(SharedFileTest, RenameAndPosixRename) {
  dir_.WriteText("a", "A");
  dir_.WriteText("b", "B");
  auto noReplace = PosixRename(P("a"), P("b"), false);
  ASSERT_FALSE(noReplace);
  EXPECT_TRUE(IsAlreadyExists(noReplace.error()));
  EXPECT_EQ(dir_.ReadText("a"), "A");
  EXPECT_EQ(dir_.ReadText("b"), "B");

  ASSERT_TRUE(Rename(P("a"), P("b")));
  EXPECT_FALSE(std::filesystem::exists(P("a")));
  EXPECT_EQ(dir_.ReadText("b"), "A");

  auto missing = Rename(P("a"), P("c"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "rename " + P("a") + " " + P("c") + ": no such file or directory");

  // A directory onto an empty directory: refused without replace, nothing moves.
  ASSERT_TRUE(std::filesystem::create_directory(P("d1")));
  dir_.WriteText("d1/x", "x");
  ASSERT_TRUE(std::filesystem::create_directory(P("d2")));
  auto dirs = PosixRename(P("d1"), P("d2"), false);
  ASSERT_FALSE(dirs);
  EXPECT_TRUE(IsAlreadyExists(dirs.error()));
  EXPECT_EQ(dir_.ReadText("d1/x"), "x");
  EXPECT_TRUE(std::filesystem::is_empty(P("d2")));
}

TEST_F(SharedFileTest, LstatIsLinkRemove) {
  dir_.WriteText("f", "x");
  ASSERT_TRUE(std::filesystem::create_directory(P("d")));
  ASSERT_EQ(::symlink("f", P("lf").c_str()), 0);
  ASSERT_EQ(::symlink("d", P("ld").c_str()), 0);
  ASSERT_EQ(::symlink("gone", P("dangling").c_str()), 0);

  struct Case {
    const char* rel;
    bool link;
  };
  for (const Case c : {Case{"f", false}, Case{"d", false}, Case{"lf", true}, Case{"ld", true}, Case{"dangling", true}}) {
    auto kind = IsLink(P(c.rel));
    ASSERT_TRUE(kind) << c.rel;
    EXPECT_EQ(kind->isLink, c.link) << c.rel;
    EXPECT_FALSE(kind->isSystemLink) << c.rel;
    auto info = Lstat(P(c.rel));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IsSymlink(), c.link) << c.rel;
  }
  auto missing = IsLink(P("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(Remove(P("ld")));
  EXPECT_TRUE(std::filesystem::is_directory(P("d"))) << "removing a link leaves its target";
  ASSERT_TRUE(Remove(P("d")));
  ASSERT_EQ(::chmod(P("f").c_str(), 0444), 0);
  ASSERT_TRUE(Remove(P("f")));
  auto gone = Remove(P("f"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(SharedFileTest, DiskName) {
  dir_.WriteText("abc.txt", "x");
  dir_.WriteText("Twin", "1");
  dir_.WriteText("twin", "2");

  auto exact = DiskName(P("abc.txt"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "abc.txt");

  auto folded = DiskName(P("ABC.TXT"));
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(*folded, "abc.txt");

  auto twin = DiskName(P("TWIN"));
  ASSERT_FALSE(twin) << "two entries differ only in case: no single spelling";

  auto none = DiskName(P("zzz"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
}

TEST(CallTest, PassesTheResultThrough) {
  EXPECT_TRUE(Call([] { return Ok(); }));
  auto st = Call([]() -> Status { return Fail(PathErrno("open", "x", ENOENT)); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open x: no such file or directory");
}

}  // namespace sharedfile_test
}  // namespace quillomar::sharedfile
