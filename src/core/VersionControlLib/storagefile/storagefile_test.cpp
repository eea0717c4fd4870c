#include "core/VersionControlLib/storagefile/storagefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/storagefile/flush.h"
#include "platform/fs.h"
#include "testing/tempdir.h"

namespace quillomar::storagefile {
namespace storagefile_test {

// What the flush observers saw.
std::vector<std::string> fullFlushed;
std::vector<std::string> orderedFlushed;
std::vector<std::pair<std::string, bool>> filesFlushed;

void RecordFull(std::string_view name) { fullFlushed.emplace_back(name); }
void RecordOrdered(std::string_view name) { orderedFlushed.emplace_back(name); }
void RecordFile(const platform::File& file, bool full) { filesFlushed.emplace_back(file.Name(), full); }

class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fullFlushed.clear();
    orderedFlushed.clear();
    filesFlushed.clear();
  }
  void TearDown() override {
    SetFullFlushObserver(nullptr);
    SetOrderedFlushObserver(nullptr);
    SetFileFlushObserver(nullptr);
    SetFlushWriteAccessCheck(false);
  }

  void Observe() {
    SetFullFlushObserver(RecordFull);
    SetOrderedFlushObserver(RecordOrdered);
    SetFileFlushObserver(RecordFile);
  }

  std::string P(std::string_view rel) const { return dir_.Path(rel); }
  // Names in a directory that start with ".tmp-".
  std::vector<std::string> TempFiles(std::string_view rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(P(rel))) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_{"quillomar-storagefile"};
};

// ---- Atomic writes ----

TEST_F(StorageFileTest, WriteAtomicWritesExactBytesAndFlushes) {
  Observe();
  const std::string content("line one\n\0binary\xff", 17);
  ASSERT_TRUE(writeAtomic(P("dir/sub/target"), content, 0600));
  EXPECT_EQ(dir_.ReadText("dir/sub/target"), content);
  struct stat st {};
  ASSERT_EQ(::stat(P("dir/sub/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(TempFiles("dir/sub").empty());

  // The temporary file got the ordered flush; every directory that gained an entry got a full one: the root and
  // "dir" gained the new directories, "dir/sub" gained the target.
  ASSERT_EQ(orderedFlushed.size(), 1u);
  const std::string tmpName = std::filesystem::path(orderedFlushed[0]).filename().string();
  EXPECT_EQ(std::filesystem::path(orderedFlushed[0]).parent_path(), P("dir/sub"));
  EXPECT_EQ(tmpName.rfind(".tmp-", 0), 0u);
  EXPECT_EQ(tmpName.size(), 5u + 36u) << "\".tmp-\" and a UUID";
  EXPECT_EQ(tmpName[5 + 14], '4') << "a version-4 UUID";
  const std::set<std::string> dirs(fullFlushed.begin(), fullFlushed.end());
  EXPECT_EQ(dirs, (std::set<std::string>{dir_.path(), P("dir"), P("dir/sub")}));
  ASSERT_EQ(filesFlushed.size(), 4u);
  EXPECT_EQ(std::count(filesFlushed.begin(), filesFlushed.end(), std::make_pair(orderedFlushed[0], false)), 1);

  // Replacing keeps no leftovers either, and the directory exists now: only it is flushed.
  fullFlushed.clear();
  ASSERT_TRUE(writeAtomic(P("dir/sub/target"), "new", 0600));
  EXPECT_EQ(dir_.ReadText("dir/sub/target"), "new");
  EXPECT_EQ(fullFlushed, std::vector<std::string>{P("dir/sub")});
  EXPECT_TRUE(TempFiles("dir/sub").empty());
}

TEST_F(StorageFileTest, WriteAtomicRefusesALinkedDirectory) {
  ASSERT_TRUE(std::filesystem::create_directory(P("real")));
  ASSERT_EQ(::symlink("real", P("link").c_str()), 0);
  auto st = writeAtomic(P("link/f"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "storage directory must not be a symbolic link: " + P("link"));
  EXPECT_TRUE(std::filesystem::is_empty(P("real")));
}

TEST_F(StorageFileTest, FailedRenameLeavesNoTemporaryFile) {
  ASSERT_TRUE(std::filesystem::create_directories(P("d/target/inside")));
  auto st = writeAtomic(P("d/target"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(TempFiles("d").empty());
  EXPECT_TRUE(std::filesystem::is_directory(P("d/target/inside")));
}

TEST_F(StorageFileTest, FailedWriteLeavesNoTemporaryFileAndTheOldContent) {
  dir_.WriteText("old", "old content");
  // A file size limit makes the write itself fail (EFBIG); it applies to the whole process, so a child runs it.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 16;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    auto r = writeAtomic(P("old"), std::string(1000, 'n'), 0644);
    if (r) ::_exit(3);
    if (FindErrno(r.error()) != EFBIG) ::_exit(4);
    if (r.error().Message().rfind("write " + P(".tmp-"), 0) != 0) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TempFiles("").empty());
  EXPECT_EQ(dir_.ReadText("old"), "old content");
}

TEST_F(StorageFileTest, FailedDirectoryFlushIsReportedWithTheNewContentInPlace) {
  auto st = writeAtomicWith(P("f"), "new", 0644, [](std::string_view) -> Status { return Fail(Error("flush failed")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "flush failed");
  EXPECT_EQ(dir_.ReadText("f"), "new");
  EXPECT_TRUE(TempFiles("").empty());
}

// ---- Bounded reads ----

TEST_F(StorageFileTest, BoundedReads) {
  constexpr int64_t kLimit = 100;
  dir_.WriteText("at-limit", std::string(kLimit, 'a'));
  dir_.WriteText("over-limit", std::string(kLimit + 1, 'a'));
  dir_.WriteText("target", "t");
  ASSERT_EQ(::symlink("target", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directory(P("dir")));

  struct Case {
    const char* rel;
    int64_t limit;
    std::string want;  // content, or the failure message
    bool ok;
  };
  const Case cases[] = {
      {"at-limit", kLimit, std::string(kLimit, 'a'), true},
      {"over-limit", kLimit, "file exceeds allowed size limit", false},
      {"at-limit", 0, "invalid file size limit", false},
      {"at-limit", -1, "invalid file size limit", false},
      {"link", kLimit, "file must not be a symbolic link: " + P("link"), false},
      {"fifo", kLimit, "file is not regular: " + P("fifo"), false},
      {"dir", kLimit, "file is not regular: " + P("dir"), false},
      {"missing", kLimit, "lstat " + P("missing") + ": no such file or directory", false},
  };
  ::alarm(30);  // a read that blocks on the FIFO ends the test run instead of hanging it
  for (const Case& c : cases) {
    auto r = readRegularFileBoundedWithOpener(P(c.rel), c.limit, openStoreFile);
    if (c.ok) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().Message(), c.want) << c.rel;
    }
  }
  // A file swapped for a FIFO after its status was read is refused after opening, without blocking.
  auto swapped = openRegularFileBounded(P("target"), kLimit, [&](std::string_view) { return openStoreFile(P("fifo")); });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "file is not regular: " + P("target"));
  // ... or for a link.
  auto linked = openStoreFile(P("link"));
  ASSERT_FALSE(linked);
  ::alarm(0);
}

TEST_F(StorageFileTest, BoundedReadRefusesAnotherFileBehindThePath) {
  dir_.WriteText("a", "aaa");
  dir_.WriteText("b", "bbb");
  auto r = readRegularFileBoundedWithOpener(P("a"), 100, [&](std::string_view) { return openStoreFile(P("b")); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrFileChangedWhileOpening()));
  EXPECT_EQ(r.error().Message(), "file changed while opening: " + P("a"));
}

TEST_F(StorageFileTest, BoundedReadRefusesAFileThatGrowsWhileRead) {
  // A /proc file reports size 0 and yields more when read: the shape of a file that grew after it was opened.
  auto r = readRegularFileBoundedWithOpener("/proc/self/status", 1, openStoreFile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file exceeds allowed size");
}

TEST_F(StorageFileTest, MutableRefFileIsReadAgainAfterAReplacement) {
  const std::string path = P("ref");
  dir_.WriteText("ref", "v0");
  // An opener that replaces the file by rename (a new inode) before opening, the first `replacements` times.
  int calls = 0;
  int replacements = 0;
  Opener replacing = [&](std::string_view p) {
    if (calls++ < replacements) {
      dir_.WriteText("ref.new", "v" + std::to_string(calls));
      std::filesystem::rename(P("ref.new"), path);
    }
    return openStoreFile(p);
  };

  replacements = 3;
  auto r = readMutableRefFileWithOpener(path, replacing);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "v3");
  EXPECT_EQ(calls, 4);

  calls = 0;
  replacements = 100;
  auto gaveUp = readMutableRefFileWithOpener(path, replacing);
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(Is(gaveUp.error(), ErrFileChangedWhileOpening()));
  EXPECT_EQ(calls, 4);

  dir_.WriteText("ref", std::string(maximumRefFileBytes, 'r'));
  EXPECT_TRUE(readMutableRefFileWithOpener(path, openStoreFile));
  dir_.WriteText("ref", std::string(maximumRefFileBytes + 1, 'r'));
  auto big = readMutableRefFileWithOpener(path, openStoreFile);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "file exceeds allowed size limit");
}

// ---- Ref directories ----

TEST_F(StorageFileTest, RefEntriesWithinThePortableLimit) {
  ASSERT_TRUE(std::filesystem::create_directory(P("refs")));
  for (size_t i = 0; i < MaximumPortableRefs - 1; ++i) dir_.WriteText("refs/r" + std::to_string(i), "");
  ASSERT_TRUE(std::filesystem::create_directory(P("refs/nested")));

  auto entries = readBoundedRefEntries(P("refs"));
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), MaximumPortableRefs);
  auto nested = std::find_if(entries->begin(), entries->end(), [](const DirEntry& e) { return e.name == "nested"; });
  ASSERT_NE(nested, entries->end());
  EXPECT_EQ(nested->kind, platform::FileKind::kDirectory);

  dir_.WriteText("refs/one-more", "");
  auto over = readBoundedRefEntries(P("refs"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "ref namespace exceeds portable limit");
}

TEST_F(StorageFileTest, RefNamespaceMustBeARealDirectory) {
  ASSERT_TRUE(std::filesystem::create_directory(P("refs")));
  ASSERT_EQ(::symlink("refs", P("link").c_str()), 0);
  dir_.WriteText("file", "");
  struct Case {
    const char* rel;
    std::string want;
  };
  const Case cases[] = {
      {"link", "ref namespace must not be a symbolic link: " + P("link")},
      {"file", "ref namespace is not a directory: " + P("file")},
      {"missing", "lstat " + P("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = readBoundedRefEntries(P(c.rel));
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto empty = readBoundedRefEntries(P("refs"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- Real directories ----

TEST_F(StorageFileTest, RealDirectories) {
  ASSERT_TRUE(std::filesystem::create_directory(P("dir")));
  ASSERT_EQ(::symlink("dir", P("link").c_str()), 0);
  dir_.WriteText("file", "");

  struct Case {
    const char* rel;
    std::string validate;        // "" = success
    std::string validateIfExists;
    std::string ensure;
  };
  const std::string linkMsg = "storage directory must not be a symbolic link: " + P("link");
  const std::string fileMsg = "storage path is not a directory: " + P("file");
  const std::string missingMsg = "lstat " + P("missing") + ": no such file or directory";
  const Case cases[] = {
      {"dir", "", "", ""},
      {"link", linkMsg, linkMsg, linkMsg},
      {"file", fileMsg, fileMsg, fileMsg},
      {"missing", missingMsg, "", ""},
  };
  auto msg = [](const Status& st) { return st ? std::string() : st.error().Message(); };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(validateRealDirectory(P(c.rel))), c.validate) << c.rel;
    EXPECT_EQ(msg(validateRealDirectoryIfExists(P(c.rel))), c.validateIfExists) << c.rel;
  }
  for (const Case& c : cases) EXPECT_EQ(msg(ensureRealDirectory(P(c.rel), 0700)), c.ensure) << c.rel;
  EXPECT_TRUE(std::filesystem::is_directory(P("missing")));

  Observe();
  ASSERT_TRUE(ensureRealDirectory(P("x/y"), 0755));
  EXPECT_EQ(fullFlushed, (std::vector<std::string>{P("x"), dir_.path()}));
  auto throughFile = ensureRealDirectory(P("file/sub"), 0755);
  ASSERT_FALSE(throughFile);
}

// ---- Flushing ----

TEST_F(StorageFileTest, MkdirAllSyncedFlushesTheParentOfEachNewDirectory) {
  ASSERT_TRUE(std::filesystem::create_directory(P("a")));
  std::vector<std::string> flushed;
  DirectoryFlush record = [&](std::string_view dir) {
    flushed.emplace_back(dir);
    return Ok();
  };
  ASSERT_TRUE(mkdirAllSynced(P("a/b/c"), 0755, record));
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
  EXPECT_EQ(flushed, (std::vector<std::string>{P("a/b"), P("a")}));

  flushed.clear();
  ASSERT_TRUE(mkdirAllSynced(P("a/b/c"), 0755, record));
  EXPECT_TRUE(flushed.empty()) << "nothing created, nothing flushed";

  flushed.clear();
  auto failing = mkdirAllSynced(P("a/q/r"), 0755, [&](std::string_view dir) -> Status {
    flushed.emplace_back(dir);
    return Fail(Error("flush failed"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "flush failed");
  EXPECT_EQ(flushed, std::vector<std::string>{P("a/q")}) << "the first failure ends the flushes";
  EXPECT_TRUE(std::filesystem::is_directory(P("a/q/r"))) << "created directories stay";

  dir_.WriteText("file", "");
  auto throughFile = mkdirAllSynced(P("file/x/y"), 0755, record);
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().Message(), "lstat " + P("file/x/y") + ": not a directory");
}

TEST_F(StorageFileTest, FileFlushesCountAndObserve) {
  Observe();
  auto file = platform::OpenFile(P("f"), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(file);
  const uint64_t full0 = FullFileFlushCount();
  const uint64_t all0 = FileFlushCount();
  ASSERT_TRUE(SyncFile(*file));
  ASSERT_TRUE(orderedFsync(*file));
  EXPECT_EQ(FullFileFlushCount() - full0, 1u);
  EXPECT_EQ(FileFlushCount() - all0, 2u);
  EXPECT_EQ(fullFlushed, std::vector<std::string>{P("f")});
  EXPECT_EQ(orderedFlushed, std::vector<std::string>{P("f")});
  EXPECT_EQ(filesFlushed, (std::vector<std::pair<std::string, bool>>{{P("f"), true}, {P("f"), false}}));
  EXPECT_TRUE(holdWriteTime(*file));

  ASSERT_TRUE(file->Close());
  auto closed = SyncFile(*file);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "sync " + P("f") + ": invalid argument");
  EXPECT_FALSE(holdWriteTime(*file));
}

TEST_F(StorageFileTest, WriteAccessCheckReplacesTheFlush) {
  dir_.WriteText("f", "x");
  ASSERT_TRUE(std::filesystem::create_directory(P("d")));
  SetFlushWriteAccessCheck(true);
  auto reader = platform::OpenFile(P("f"), O_RDONLY, 0);
  auto writer = platform::OpenFile(P("f"), O_WRONLY, 0);
  ASSERT_TRUE(reader && writer);
  auto st = orderedFsync(*reader);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync " + P("f") + ": permission denied");
  EXPECT_TRUE(SyncFile(*writer));
  EXPECT_TRUE(syncDirectory(P("d")));
}

TEST_F(StorageFileTest, SyncDirectory) {
  Observe();
  ASSERT_TRUE(std::filesystem::create_directory(P("d")));
  ASSERT_TRUE(syncDirectory(P("d")));
  EXPECT_EQ(fullFlushed, std::vector<std::string>{P("d")});
  EXPECT_TRUE(orderedSyncDirectory(P("d")));
  EXPECT_EQ(fullFlushed.size(), 1u) << "the ordered directory flush does nothing";

  auto missing = syncDirectory(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");

  if (::geteuid() != 0) {  // permissions do not bind root
    ASSERT_TRUE(std::filesystem::create_directory(P("closed")));
    ASSERT_EQ(::chmod(P("closed").c_str(), 0300), 0);
    fullFlushed.clear();
    EXPECT_TRUE(syncDirectory(P("closed"))) << "a directory that cannot be opened is skipped";
    EXPECT_TRUE(fullFlushed.empty());
    ::chmod(P("closed").c_str(), 0700);
  }
}

// ---- Publishing ----

TEST_F(StorageFileTest, PublishNeverReplaces) {
  dir_.WriteText("src", "new");
  dir_.WriteText("dst", "old");
  auto wrapped = PublishFileNoReplace(P("src"), P("dst"));
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(IsAlreadyExists(wrapped.error()));
  EXPECT_EQ(wrapped.error().Message(), "publish " + P("src") + " " + P("dst") + ": file exists");
  auto bare = publishNoReplace(P("src"), P("dst"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "file exists");
  EXPECT_EQ(dir_.ReadText("src"), "new");
  EXPECT_EQ(dir_.ReadText("dst"), "old");

  ASSERT_TRUE(PublishFileNoReplace(P("src"), P("fresh")));
  EXPECT_EQ(dir_.ReadText("fresh"), "new");
  EXPECT_FALSE(std::filesystem::exists(P("src")));
}

// ---- Flush of a whole file system ----

std::vector<std::string> fileSystemFlushed;
Status RecordFileSystemFlush(std::string_view name) {
  fileSystemFlushed.emplace_back(name);
  return Fail(PathErrno("sync file system of", name, EIO));
}

// The real flush succeeds on the test's own file system and is counted; a closed file is refused before any flush;
// the hook stands for the flush, failure included, and makes every file system count as flushable.
TEST_F(StorageFileTest, FileSystemFlushIsCountedRefusesAClosedFileAndCanBeReplaced) {
  auto file = platform::OpenFile(P("probe"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->WriteAll("data"));
  const uint64_t before = FileSystemFlushCount();
  if (FileSystemFlushReportsErrors() && FileSystemFlushCovers(*file)) {
    Status st = FlushFileSystem(*file);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(FileSystemFlushCount(), before + 1);
  }

  SetFileSystemFlushHook(RecordFileSystemFlush);
  fileSystemFlushed.clear();
  EXPECT_TRUE(FileSystemFlushReportsErrors());
  EXPECT_TRUE(FileSystemFlushCovers(*file));
  Status hooked = FlushFileSystem(*file);
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().Message(), "sync file system of " + P("probe") + ": input/output error");
  EXPECT_EQ(fileSystemFlushed, std::vector<std::string>{P("probe")});

  ASSERT_TRUE(file->Close());
  Status closed = FlushFileSystem(*file);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "sync file system of " + P("probe") + ": invalid argument");
  EXPECT_EQ(fileSystemFlushed.size(), 1u) << "a closed file never reaches the flush";
  SetFileSystemFlushHook(nullptr);
}

}  // namespace storagefile_test
}  // namespace quillomar::storagefile
