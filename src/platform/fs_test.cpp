#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/lock.h"
#include "testing/tempdir.h"

namespace quillomar::platform {
namespace fs_test {

class FsTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }

  testing::TempDir dir_{"quillomar-platform"};
};

TEST(PathTest, CleanDirJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"/a/./b/../c/", "/a/c", "/a/c"},
      {"//x//y", "/x/y", "/x"},
      {"/../a", "/a", "/"},
      {"a/../../b", "../b", ".."},
      {"a", "a", "."},
      {"./a/b", "a/b", "a"},
      {"a/b/", "a/b", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath(".", ".tmp-x"), ".tmp-x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a/b/", "c"), "a/b/c");
  EXPECT_EQ(JoinPath("", "c"), "c");

  auto wd = Getwd();
  ASSERT_TRUE(wd);
  const struct {
    std::string in;
    std::string want;
  } absolute[] = {
      {"/a/./b/../c/", "/a/c"},
      {"x/../y", JoinPath(*wd, "y")},
      {"../q", CleanPath(*wd + "/../q")},
      {"", *wd},
  };
  for (const auto& c : absolute) EXPECT_EQ(AbsolutePath(c.in).value_or("?"), c.want) << c.in;
}

TEST_F(FsTest, StatusAndErrorsNameTheCallersPath) {
  dir_.WriteText("f", "abc");
  ASSERT_EQ(::symlink("f", P("l").c_str()), 0);

  auto f = Lstat(P("f"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->size, 3);
  EXPECT_EQ(f->name, "f");

  auto l = Lstat(P("l"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  auto s = Stat(P("l"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, f->id);

  auto missing = Lstat(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "lstat " + P("nope") + ": no such file or directory");

  const std::string withNul = P("a") + std::string(1, '\0') + "b";
  auto bad = OpenFile(withNul, O_RDWR | O_CREAT, 0644);
  ASSERT_FALSE(bad);
  EXPECT_EQ(FindErrno(bad.error()), EINVAL);
  EXPECT_FALSE(std::filesystem::exists(P("a")));
}

TEST_F(FsTest, FileReadWriteStatClose) {
  auto file = OpenFile(P("w"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(::fcntl(file->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(file->WriteAll("hello"));
  ASSERT_TRUE(file->Sync());
  auto info = file->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->Perm(), 0600u);
  ASSERT_TRUE(file->Close());
  auto again = file->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "close " + P("w") + ": file already closed");

  auto exists = OpenFile(P("w"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error()));

  auto reader = OpenFile(P("w"), O_RDONLY, 0);
  ASSERT_TRUE(reader);
  char buf[16];
  auto n = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  n = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(FsTest, MkdirAllAndRemove) {
  ASSERT_TRUE(MkdirAll(P("a/b/c"), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0755)) << "an existing directory is fine";
  dir_.WriteText("a/file", "x");
  auto throughFile = MkdirAll(P("a/file/d"), 0755);
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().Message(), "mkdir " + P("a/file") + ": not a directory");

  auto notEmpty = Remove(P("a/b"));
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(FindErrno(notEmpty.error()), ENOTEMPTY);
  ASSERT_TRUE(Remove(P("a/b/c")));
  ASSERT_TRUE(::chmod(P("a/file").c_str(), 0444) == 0);
  ASSERT_TRUE(Remove(P("a/file"))) << "a read-only file is removed too";
  auto missing = Remove(P("a/file"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "remove " + P("a/file") + ": no such file or directory");
}

TEST_F(FsTest, RenameNoReplaceNeverReplaces) {
  // Each way of renaming without replacing: the kernel's flag, and the link-based form used where the file system
  // lacks it.
  using RenameFn = Status (*)(std::string_view, std::string_view);
  const std::pair<const char*, RenameFn> ways[] = {{"renameat2", RenameNoReplace}, {"link", LinkThenUnlink}};
  for (const auto& [label, rename] : ways) {
    SCOPED_TRACE(label);
    std::filesystem::remove_all(P("r"));
    ASSERT_TRUE(MkdirAll(P("r"), 0755));
    dir_.WriteText("r/src", "new");
    dir_.WriteText("r/dst", "old");
    auto st = rename(P("r/src"), P("r/dst"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsAlreadyExists(st.error())) << st.error().Message();
    EXPECT_EQ(dir_.ReadText("r/src"), "new");
    EXPECT_EQ(dir_.ReadText("r/dst"), "old");

    ASSERT_TRUE(rename(P("r/src"), P("r/fresh")));
    EXPECT_FALSE(std::filesystem::exists(P("r/src")));
    EXPECT_EQ(dir_.ReadText("r/fresh"), "new");

    // A link is moved itself, not its target.
    ASSERT_EQ(::symlink("fresh", P("r/link").c_str()), 0);
    ASSERT_TRUE(rename(P("r/link"), P("r/moved")));
    auto moved = Lstat(P("r/moved"));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->IsSymlink());
  }
}

TEST_F(FsTest, RenameNoReplaceDirectoryOntoEmptyDirectory) {
  ASSERT_TRUE(MkdirAll(P("src"), 0755));
  dir_.WriteText("src/inside", "x");
  ASSERT_TRUE(MkdirAll(P("dst"), 0755));
  auto st = RenameNoReplace(P("src"), P("dst"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAlreadyExists(st.error()));
  EXPECT_EQ(dir_.ReadText("src/inside"), "x");
  EXPECT_TRUE(std::filesystem::is_empty(P("dst")));

  // The link-based form refuses directories outright (a hard link to a directory is impossible).
  EXPECT_FALSE(LinkThenUnlink(P("src"), P("other")));
  EXPECT_FALSE(std::filesystem::exists(P("other")));

  // Replacing is what RenameReplace is for.
  ASSERT_TRUE(RenameReplace(P("src"), P("dst")));
  EXPECT_EQ(dir_.ReadText("dst/inside"), "x");
}

TEST_F(FsTest, DirReaderBatches) {
  ASSERT_TRUE(MkdirAll(P("d/sub"), 0755));
  std::set<std::string> want{"sub"};
  for (int i = 0; i < 600; ++i) {
    dir_.WriteText("d/f" + std::to_string(i), "");
    want.insert("f" + std::to_string(i));
  }
  ASSERT_EQ(::symlink("f1", P("d/ln").c_str()), 0);
  want.insert("ln");

  auto dir = OpenDirectory(P("d"));
  ASSERT_TRUE(dir);
  DirReader reader(*dir);
  std::vector<DirEntry> all;
  size_t batches = 0;
  for (;;) {
    auto n = reader.Next(256, all);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    EXPECT_LE(*n, 256u);
    ++batches;
  }
  EXPECT_EQ(batches, 3u);
  std::set<std::string> got;
  for (const auto& e : all) {
    got.insert(e.name);
    const FileKind want = e.name == "sub" ? FileKind::kDirectory : e.name == "ln" ? FileKind::kSymlink
                                                                                  : FileKind::kRegular;
    EXPECT_EQ(e.kind, want) << e.name;
  }
  EXPECT_EQ(got, want);
}

TEST_F(FsTest, ListingWholeDirectories) {
  ASSERT_TRUE(MkdirAll(P("d/b"), 0755));
  for (const char* name : {"c", "B", "a", "a.json", "_"}) dir_.WriteText(std::string("d/") + name, "");
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = openDescriptors();
  auto sorted = ListDirectorySorted(P("d"));
  ASSERT_TRUE(sorted) << sorted.error().Message();
  EXPECT_EQ(openDescriptors(), before);  // closed again before returning
  std::vector<std::string> names;
  for (const auto& e : *sorted) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "a.json", "b", "c"}));  // by bytes
  EXPECT_EQ((*sorted)[4].kind, FileKind::kDirectory);

  auto dir = OpenDirectory(P("d"));
  ASSERT_TRUE(dir);
  auto listed = ReadDirEntries(*dir);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 6u);

  auto missing = ListDirectorySorted(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  dir_.WriteText("file", "");
  EXPECT_FALSE(ListDirectorySorted(P("file")));
  ASSERT_TRUE(MkdirAll(P("empty"), 0755));
  auto empty = ListDirectorySorted(P("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsTest, OfdLocksExcludeWithinOneProcess) {
  dir_.WriteText("lock", "");
  auto a = OpenFile(P("lock"), O_RDWR, 0);
  auto b = OpenFile(P("lock"), O_RDWR, 0);
  auto c = OpenFile(P("lock"), O_RDWR, 0);
  ASSERT_TRUE(a && b && c);

  ASSERT_TRUE(LockByte(a->Fd(), LockKind::kExclusive, false));
  auto busy = LockByte(b->Fd(), LockKind::kShared, false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsLockBusy(busy.error()));
  // Closing another descriptor of the same file drops nothing (a classic POSIX lock would be gone now).
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(LockByte(b->Fd(), LockKind::kExclusive, false));
  ASSERT_TRUE(UnlockByte(a->Fd()));

  ASSERT_TRUE(LockByte(a->Fd(), LockKind::kShared, false));
  ASSERT_TRUE(LockByte(b->Fd(), LockKind::kShared, false));
  auto d = OpenFile(P("lock"), O_RDWR, 0);
  ASSERT_TRUE(d);
  auto excl = LockByte(d->Fd(), LockKind::kExclusive, false);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(IsLockBusy(excl.error()));
}

TEST(RemoveAllTest, RemovesTreesAndNeverFollowsLinks) {
  testing::TempDir dir("removeall");
  dir.WriteText("outside/keep.txt", "keep");
  dir.WriteText("tree/a/b/c.txt", "x");
  dir.WriteText("file.txt", "x");
  std::filesystem::create_directory_symlink(dir.Path("outside"), dir.Path("tree/a/link"));
  std::filesystem::create_directory_symlink(dir.Path("outside"), dir.Path("toplink"));
  for (const char* name : {"tree", "toplink", "file.txt", "missing"}) {
    EXPECT_TRUE(RemoveAll(dir.Path(name))) << name;
    EXPECT_FALSE(Lstat(dir.Path(name))) << name;
  }
  EXPECT_EQ(dir.ReadText("outside/keep.txt"), "keep");
}

}  // namespace fs_test
}  // namespace quillomar::platform
