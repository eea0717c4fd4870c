#include "core/VersionControlLib/scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"
#include "platform/fs.h"
#include "testing/tempdir.h"

namespace quillomar::scan {
namespace scan_test {

const Context& bg = Context::Background();

std::vector<std::string> Paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.IsDirectory ? f.Path + "/" : f.Path);
  return out;
}

// Sets a file's modification time to `ageSeconds` before now, with the given nanoseconds.
void Age(const std::string& path, int ageSeconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - ageSeconds;
  times[0].tv_nsec = times[1].tv_nsec = nanos;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites a file in place with content of the same size, keeping its modification time: a change the stat index
// cannot see, so the hash a scan reports tells whether it read the file.
void EditUnseen(const std::string& path, std::string_view content) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), content.size());
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ScanTest : public ::testing::Test {
 public:
  std::string P(std::string_view rel) const { return dir_.Path("doc/" + std::string(rel)); }
  void Write(std::string_view rel, std::string_view text) const { dir_.WriteText("doc/" + std::string(rel), text); }
  std::string Root() const { return dir_.Path("doc"); }

 protected:
  testing::TempDir dir_;
};

TEST_F(ScanTest, ListsFilesInKeyOrderWithTheirRecords) {
  Write("b.txt", "bee");
  Write("A.md", "# a");
  Write("sub/c.png", "png");
  Write(".quillomar/folder.json", "{}");
  Write("x/.quillomar/y", "nested shared dir names are skipped too");
  Write("Thumbs.db", "clutter");
  Write(".application-1234", "a temporary file of file application");
  std::filesystem::create_directories(P("empty"));

  auto files = ScanFolder(Root());
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"A.md", "b.txt", "sub/c.png"}));
  const File& a = files->front();
  EXPECT_EQ(a.NormalizedPath, "a.md");
  EXPECT_EQ(a.SizeBytes, 3);
  EXPECT_EQ(a.ContentHash, Sha256Hex("# a"));
  EXPECT_FALSE(a.IsDirectory);
  EXPECT_FALSE(a.FileType.empty());
  EXPECT_FALSE(a.Kind.empty());

  auto tree = ScanTree(Root());
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(Paths(*tree), (std::vector<std::string>{"A.md", "b.txt", "empty/", "sub/", "sub/c.png", "x/"}));
  EXPECT_EQ((*tree)[2].FileType, "Doveza");
  EXPECT_EQ((*tree)[2].Kind, "folder");
  EXPECT_TRUE((*tree)[2].ContentHash.empty());

  ScanOptions everything;
  auto all = ScanFolderWithOptions(Root(), everything);
  ASSERT_TRUE(all);
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"A.md", "b.txt", "sub/c.png", "Thumbs.db"}));
}

TEST_F(ScanTest, ExcludePatterns) {
  for (std::string_view rel : {"a.tmp", "deep/b.tmp", "build/out.o", "src/build/keep.o", "docs/a.md",
                               "docs/sub/a.md", "keep.txt"}) {
    Write(rel, "x");
  }
  ScanOptions o;
  o.ExcludePatterns = {"*.tmp", "/build", "docs/*.md"};
  auto files = ScanFolderWithOptions(Root(), o);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"docs/sub/a.md", "keep.txt", "src/build/keep.o"}));
}

TEST_F(ScanTest, RefusesLinksSpecialFilesAndClashes) {
  struct Case {
    std::string name;
    std::function<void(const ScanTest&)> make;
    std::vector<std::string> patterns;
    std::string want;
  };
  const Case cases[] = {
      {"link to a file", [](const ScanTest& t) { std::filesystem::create_symlink("/etc/hostname", t.P("sub/l")); },
       {},
       "failed to scan folder: \"sub/l\" is a link to another place (a symbolic link or junction), which Quillomar "
       "can't save; move it out of the Doveza, then try again"},
      {"excluded link", [](const ScanTest& t) { std::filesystem::create_symlink("/tmp", t.P("sub/l.tmp")); },
       {"*.tmp"},
       "failed to scan folder: \"sub/l.tmp\" is a link to another place (a symbolic link or junction), which "
       "Quillomar can't save; move it out of the Doveza, then try again"},
      {"fifo", [](const ScanTest& t) { ASSERT_EQ(::mkfifo(t.P("sub/pipe").c_str(), 0600), 0); },
       {},
       "failed to scan folder: controlled folders do not support special files: sub/pipe"},
      {"case clash",
       [](const ScanTest& t) {
         t.Write("Docs/a.txt", "a");
         t.Write("docs/b.txt", "b");
       },
       {},
       "\"Docs\" and \"docs\" are the same name to Quillomar, which ignores differences in case and accents; rename "
       "one of them, then try again"},
      {"composition clash",
       [](const ScanTest& t) {
         t.Write("Caf\xC3\xA9.txt", "composed");
         t.Write("Cafe\xCC\x81.txt", "decomposed");
       },
       {},
       "\"Cafe\xCC\x81.txt\" and \"Caf\xC3\xA9.txt\" are the same name to Quillomar, which ignores differences in "
       "case and accents; rename one of them, then try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Root());
    Write("sub/keep.txt", "k");
    c.make(*this);
    ScanOptions o;
    o.ExcludePatterns = c.patterns;
    auto files = ScanFolderWithOptions(Root(), o);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().Message(), c.want);
    if (c.name.find("link") != std::string::npos) {
      EXPECT_NE(As<LinkInFolderError>(files.error()), nullptr);
    }
  }
}

TEST_F(ScanTest, RootFailures) {
  auto missing = ScanFolder(dir_.Path("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  dir_.WriteText("plain", "x");
  auto file = ScanFolder(dir_.Path("plain"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message().rfind("failed to scan folder: scan ", 0), 0u) << file.error().Message();
  // A root that is itself a link is scanned through it.
  Write("a.txt", "a");
  std::filesystem::create_symlink(Root(), dir_.Path("alias"));
  auto through = ScanFolder(dir_.Path("alias"));
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(Paths(*through), std::vector<std::string>{"a.txt"});
}

TEST_F(ScanTest, CancelledScanStops) {
  Write("a.txt", "a");
  auto cancelled = WithCancel(bg);
  cancelled.second();
  auto files = ScanTreeWithOptionsContext(cancelled.first, Root(), ScanOptions{});
  ASSERT_FALSE(files);
  EXPECT_TRUE(IsCancelled(files.error()));
  EXPECT_EQ(files.error().Message().rfind("failed to scan folder: ", 0), 0u);
}

TEST_F(ScanTest, ModificationTimesFollowTheStoryClock) {
  Write("a.txt", "a");
  const Time story = *ParseRFC3339("2025-01-01T00:00:00Z");
  // The mapping is by the wall moment of the modification: a clock set before it covers it.
  folderclock::StartFolderClock(Root(), story, *ParseRFC3339("2000-01-01T00:00:00Z"));
  auto files = ScanFolder(Root());
  folderclock::ReleaseFolderClock(Root());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->front().ModifiedAt, story);
  auto wall = ScanFolder(Root());
  ASSERT_TRUE(wall);
  EXPECT_NE(wall->front().ModifiedAt, story);
}

TEST(WithParentDirectories, OneSpellingPerDirectory) {
  std::vector<File> files(2);
  files[0].Path = "Docs/a.txt";
  files[0].NormalizedPath = "docs/a.txt";
  files[1].Path = "docs/x/B.txt";
  files[1].NormalizedPath = "docs/x/b.txt";
  const auto out = withParentDirectories(files);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"Docs/", "Docs/a.txt", "Docs/x/", "Docs/x/B.txt"}));
}

// The completion as a plain reading of its rule: every file's folder normalised and respelled on its own, with no
// shortcut for files that share a folder. The function must give the same records in the same order.
std::vector<File> CompletedOneByOne(const std::vector<File>& files) {
  const auto parentOf = [](const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
  };
  std::vector<File> out;
  std::map<std::string, size_t> byKey;
  for (File f : files) {
    std::replace(f.Path.begin(), f.Path.end(), '\\', '/');
    byKey.emplace(f.NormalizedPath, out.size());
    out.push_back(std::move(f));
  }
  const size_t given = out.size();
  for (size_t i = 0; i < given; ++i) {
    for (std::string dir = parentOf(out[i].Path); dir != "."; dir = parentOf(dir)) {
      const std::string key = pathrules::NormalizeRelativePath(dir);
      if (byKey.contains(key)) break;
      byKey.emplace(key, out.size());
      File d;
      d.Path = dir;
      d.NormalizedPath = key;
      d.FileType = "Doveza";
      d.Kind = "folder";
      d.IsDirectory = true;
      out.push_back(std::move(d));
    }
  }
  std::map<std::string, std::string> spelled;
  std::function<std::string(const std::string&)> spell = [&](const std::string& dir) -> std::string {
    const std::string key = pathrules::NormalizeRelativePath(dir);
    if (auto it = spelled.find(key); it != spelled.end()) return it->second;
    std::string own = dir;
    if (auto it = byKey.find(key); it != byKey.end()) own = out[it->second].Path;
    const size_t slash = own.rfind('/');
    std::string result = slash == std::string::npos ? own : spell(parentOf(dir)) + own.substr(slash);
    spelled.emplace(key, result);
    return result;
  };
  std::vector<std::string> paths;
  for (const File& f : out) {
    const size_t slash = f.Path.rfind('/');
    paths.push_back(slash == std::string::npos ? f.Path : spell(f.Path.substr(0, slash)) + f.Path.substr(slash));
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].Path = paths[i];
  std::stable_sort(out.begin(), out.end(),
                   [](const File& a, const File& b) { return a.NormalizedPath < b.NormalizedPath; });
  return out;
}

std::vector<std::string> Described(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) {
    out.push_back(f.Path + " | " + f.NormalizedPath + " | " + f.FileType + " | " + f.Kind + " | " +
                  (f.IsDirectory ? "directory" : "file"));
  }
  return out;
}

TEST(WithParentDirectories, SameAsCompletingEachFileOnItsOwn) {
  // Folder names that are one name in several spellings (case, composed and decomposed accents, a backslash), so
  // files of one folder name it differently, in runs and interleaved.
  const std::vector<std::string> folders = {"Docs", "docs", "DOCS", "Docs\\Sub", "docs/sub", "Caf\xC3\xA9",
                                            "cafe\xCC\x81", "CAF\xC3\x89/x", "a/b/c", "A/B"};
  const std::vector<std::string> names = {"a.txt", "B.txt", "c.md"};
  struct testCase {
    const char* name;
    std::vector<std::string> paths;
  };
  std::vector<testCase> cases = {
      {"one folder in runs", {"Docs/a.txt", "Docs/b.txt", "docs/c.txt", "docs/d.txt"}},
      {"one folder interleaved", {"Docs/a.txt", "docs/b.txt", "Docs/c.txt", "DOCS/d.txt"}},
      {"a folder given as an entry of its own", {"Docs", "docs/a.txt", "DOCS/x/b.txt"}},
      {"backslashes", {"Docs\\a.txt", "docs\\x\\b.txt", "Docs/x/c.txt"}},
      {"accents composed and not", {"Caf\xC3\xA9/a.txt", "cafe\xCC\x81/b.txt", "CAF\xC3\x89/c.txt"}},
      {"top-level files only", {"a.txt", "B.txt"}},
      // Lists in key order with every folder listed: the complete ones come back as they are, the others not.
      {"complete and in order", {"Docs", "Docs/a.txt", "Docs/x", "Docs/x/b.txt"}},
      {"in order, a file names its listed folder otherwise", {"Docs", "Docs/a.txt", "docs/b.txt"}},
      {"in order, a folder listed under another spelling", {"Docs", "Docs/x", "docs/x/a.txt"}},
      {"in order, a backslash", {"Docs", "Docs\\a.txt"}},
      {"in order, a deeper folder missing", {"Docs", "Docs/x/a.txt"}},
  };
  // And mixtures drawn from the lists above, the same every run.
  uint32_t seed = 12345;
  const auto next = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 16) % n);
  };
  for (int round = 0; round < 40; ++round) {
    testCase c{"drawn", {}};
    const size_t count = 1 + next(12);
    for (size_t i = 0; i < count; ++i) {
      c.paths.push_back(next(4) == 0 ? folders[next(folders.size())]
                                     : folders[next(folders.size())] + "/" + names[next(names.size())]);
    }
    cases.push_back(std::move(c));
  }
  for (const testCase& c : cases) {
    std::vector<File> files;
    for (const std::string& p : c.paths) {
      File f;
      f.Path = p;
      f.NormalizedPath = pathrules::NormalizeRelativePath(p);
      f.FileType = "text";
      files.push_back(std::move(f));
    }
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    const std::vector<File> completed = CompletedOneByOne(files);
    EXPECT_EQ(Described(withParentDirectories(files)), Described(completed)) << c.name;
    // A completed list is complete: completing it again changes nothing.
    EXPECT_EQ(Described(withParentDirectories(completed)), Described(completed)) << c.name;
  }
}

// The stat index over a real repository database.
class StatIndexScanTest : public ScanTest {
 protected:
  void SetUp() override {
    auto repo = repository::OpenRepositoryWithMode(bg, Root(), dir_.Path("home"), "controlled");
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::move(*repo);
  }
  void TearDown() override {
    (void)repo_.Close();
    sqlitepool::CloseUnder(dir_.Path(""));
  }
  Result<std::vector<File>> Scan() { return scanWorkingTree(bg, repo_, true, {}, nullptr); }
  std::vector<std::pair<std::string, int64_t>> Rows() {
    std::vector<std::pair<std::string, int64_t>> out;
    auto rows = repo_.db.QueryContext(bg, "SELECT normalized_path, recorded_ns FROM file_stat_index ORDER BY 1");
    if (!rows) return out;
    while (rows->Next()) {
      std::pair<std::string, int64_t> r;
      if (rows->Scan(r.first, r.second)) out.push_back(r);
    }
    return out;
  }
  std::string HashOf(const std::vector<File>& files, std::string_view path) {
    for (const File& f : files) {
      if (f.Path == path) return f.ContentHash;
    }
    return "";
  }

  repository::Repository repo_;
};

TEST_F(StatIndexScanTest, TrustsOldFractionalTimesOnly) {
  Write("old.txt", "old1");
  Write("whole.txt", "who1");
  Write("fresh.txt", "fre1");
  Age(P("old.txt"), 10, 123456789);
  Age(P("whole.txt"), 10, 0);
  auto first = Scan();
  ASSERT_TRUE(first) << first.error().Message();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);

  for (std::string_view rel : {"old.txt", "whole.txt", "fresh.txt"}) EditUnseen(P(rel), std::string(rel).substr(0, 3) + "2");
  auto second = Scan();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(HashOf(*second, "old.txt"), Sha256Hex("old1")) << "an unchanged status is trusted";
  EXPECT_EQ(HashOf(*second, "whole.txt"), Sha256Hex("who2")) << "whole seconds are always read";
  EXPECT_EQ(HashOf(*second, "fresh.txt"), Sha256Hex("fre2")) << "a write just before recording is read";
  const auto after = Rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], rows[1]) << "a trusted row is not rewritten";  // old.txt
  EXPECT_NE(after[2], rows[2]);                                       // whole.txt
}

TEST_F(StatIndexScanTest, SecondScanOfOldFilesWritesNothing) {
  for (std::string_view rel : {"a.txt", "b/c.txt", "b/d.txt"}) {
    Write(rel, "x");
    Age(P(rel), 5, 500);
  }
  ASSERT_TRUE(Scan());
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EditUnseen(P("b/c.txt"), "y");
  auto second = Scan();
  ASSERT_TRUE(second);
  EXPECT_EQ(HashOf(*second, "b/c.txt"), Sha256Hex("x")) << "nothing was hashed";
  EXPECT_EQ(Rows(), rows);

  // A removed file and an excluded one lose their rows.
  std::filesystem::remove(P("a.txt"));
  ASSERT_TRUE(scanWorkingTree(bg, repo_, true, {"d.txt"}, nullptr));
  const auto pruned = Rows();
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].first, "b/c.txt");
}

TEST_F(StatIndexScanTest, FailedScansWriteNoRows) {
  Write("a.txt", "a");
  std::filesystem::create_symlink("/tmp", P("z-link"));
  auto linked = Scan();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Rows().empty());
  std::filesystem::remove(P("z-link"));

  // A spelling clash is found after the index was recorded.
  Write("Docs/a.txt", "a");
  Write("docs/b.txt", "b");
  auto clash = Scan();
  ASSERT_FALSE(clash);
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(StatIndexScanTest, ScannedRecordsGoStraightToTheChunkedStore) {
  Write("docs/a.txt", std::string(5000, 'a'));
  auto files = Scan();
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  const File& f = files->back();
  ASSERT_EQ(f.Path, "docs/a.txt");
  auto stored = repo_.storeFileManifestTracked(bg, nullptr, f);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->FileSize, 5000);
  EXPECT_TRUE(repo_.verifyManifestAvailable(bg, stored->Hash.Hex()));
}

TEST_F(StatIndexScanTest, LookupNeedsTheSameStatus) {
  Write("a.txt", "abc");
  Age(P("a.txt"), 5, 42);
  ASSERT_TRUE(Scan());
  auto index = LoadStatIndex(bg, repo_);
  ASSERT_TRUE(index);
  auto info = platform::Lstat(P("a.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(index->get()->Lookup("A.TXT", *info), Sha256Hex("abc"));
  platform::FileInfo other = *info;
  other.size += 1;
  EXPECT_EQ(index->get()->Lookup("a.txt", other), std::nullopt);
  other = *info;
  other.id.inode += 1;
  EXPECT_EQ(index->get()->Lookup("a.txt", other), std::nullopt);
  EXPECT_EQ(index->get()->Lookup("b.txt", *info), std::nullopt);
}

}  // namespace scan_test
}  // namespace quillomar::scan
