#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/bundle/bundle.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "testing/tempdir.h"

namespace quillomar::bundle {
namespace directory_test {

namespace fs = std::filesystem;
using quillomar::testing::TempDir;

struct Want {
  std::string path;
  std::string content;
  bool executable;
};

void ExpectFiles(const std::vector<BundleFile>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Content, want[i].content);
    EXPECT_EQ(got[i].Executable, want[i].executable);
    EXPECT_EQ(got[i].MediaType, "");
  }
}

class BundleDirectoryTest : public ::testing::Test {
 public:
  void TearDown() override { SetBundleSourceOpenHookForTesting(nullptr); }
  // The source directory "src" inside the temporary directory; outside files go beside it.
  std::string Src(std::string_view rel = "") const {
    return rel.empty() ? tmp_.Path("src") : tmp_.Path("src/" + std::string(rel));
  }
  void Write(std::string_view rel, std::string_view text) const { tmp_.WriteText("src/" + std::string(rel), text); }
  // Runs `action` once, just before the source entry `rel` is opened.
  void OnOpen(std::string_view rel, std::function<void()> action) {
    const std::string target = Src(rel);
    auto done = std::make_shared<bool>(false);
    SetBundleSourceOpenHookForTesting([target, action, done](std::string_view path) {
      if (!*done && path == target) {
        *done = true;
        action();
      }
    });
  }

  TempDir tmp_{"quillomar-bundle-test"};
};

TEST_F(BundleDirectoryTest, WalksInByteOrder) {
  Write("b.txt", "bee");
  Write("A.txt", "upper");
  Write("a/c.sh", "#!/bin/sh\necho\n");
  Write("a/b/d.md", "#! not at the start? it is");
  Write("a/b/e.py", " #!/usr/bin/env python3");
  Write("empty.txt", "");
  fs::create_directories(Src("e/f/g"));  // empty directories leave no trace
  auto got = ReadBundleDirectory("  " + Src() + "/ ", PortableBundleLimits);
  ASSERT_TRUE(got) << got.error().Message();
  ExpectFiles(*got, {{"A.txt", "upper", false},
                     {"a/b/d.md", "#! not at the start? it is", true},
                     {"a/b/e.py", " #!/usr/bin/env python3", false},
                     {"a/c.sh", "#!/bin/sh\necho\n", true},
                     {"b.txt", "bee", false},
                     {"empty.txt", "", false}});

  // A relative path reads the same directory.
  auto rel = ReadBundleDirectory(fs::relative(Src(), fs::current_path()).string(), PortableBundleLimits);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->size(), got->size());

  // An empty source gives no files; building them is what refuses an empty bundle.
  fs::create_directories(tmp_.Path("empty"));
  auto none = ReadBundleDirectory(tmp_.Path("empty"), PortableBundleLimits);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(BundleDirectoryTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(BundleDirectoryTest&)> arrange;
    BundleLimits limits = PortableBundleLimits;
    std::string wantErr;  // exact; empty for success
    std::string source = "";  // relative to the temporary directory; "src" when empty
  };
  const BundleLimits small{2, 4, 6, 8};
  const Case cases[] = {
      {"symlink to a file inside",
       [](BundleDirectoryTest& t) {
         t.Write("a.txt", "x");
         fs::create_symlink("a.txt", t.Src("b.txt"));
       },
       PortableBundleLimits, "bundle source contains a symlink"},
      {"symlink to a directory",
       [](BundleDirectoryTest& t) {
         t.Write("d/a.txt", "x");
         fs::create_directory_symlink(t.Src("d"), t.Src("link"));
       },
       PortableBundleLimits, "bundle source contains a symlink"},
      {"pipe",
       [](BundleDirectoryTest& t) {
         t.Write("a.txt", "x");
         ASSERT_EQ(::mkfifo(t.Src("pipe").c_str(), 0600), 0);
       },
       PortableBundleLimits, "bundle source contains a special file"},
      {"name with a back slash",
       [](BundleDirectoryTest& t) { t.Write("a\\b.txt", "x"); }, PortableBundleLimits, "bundle path is invalid"},
      {"name with a control character",
       [](BundleDirectoryTest& t) { t.Write("a\tb.txt", "x"); }, PortableBundleLimits, "bundle path is invalid"},
      {"path over MaxPathBytes",
       [](BundleDirectoryTest& t) { t.Write("abcd/efgh", "x"); }, small, "bundle path is invalid"},
      {"path of MaxPathBytes", [](BundleDirectoryTest& t) { t.Write("abc/efgh", "x"); }, small, ""},
      {"MaxFiles files", [](BundleDirectoryTest& t) { t.Write("a", "1"), t.Write("b", "2"); }, small, ""},
      {"one file more",
       [](BundleDirectoryTest& t) { t.Write("a", "1"), t.Write("b", "2"), t.Write("c", "3"); }, small,
       "bundle file count exceeds the allowed limit"},
      {"file of MaxFileBytes", [](BundleDirectoryTest& t) { t.Write("a", "1234"); }, small, ""},
      {"file one byte larger",
       [](BundleDirectoryTest& t) { t.Write("d/a", "12345"); }, small, "bundle file d/a exceeds the allowed size"},
      {"total of MaxTotalBytes", [](BundleDirectoryTest& t) { t.Write("a", "1234"), t.Write("b", "12"); }, small, ""},
      {"total one byte larger",
       [](BundleDirectoryTest& t) { t.Write("a", "1234"), t.Write("b", "123"); }, small,
       "bundle exceeds the allowed size"},
      {"limits not positive", [](BundleDirectoryTest& t) { t.Write("a", "1"); }, {1, 1, 1, 0},
       "bundle limits must be positive"},
      {"source is a file", [](BundleDirectoryTest& t) { t.tmp_.WriteText("file", "x"); }, PortableBundleLimits,
       "bundle source must be a regular directory", "file"},
      {"source is a link to a directory",
       [](BundleDirectoryTest& t) {
         t.Write("a", "1");
         fs::create_directory_symlink(t.Src(), t.tmp_.Path("link"));
       },
       PortableBundleLimits, "bundle source must be a regular directory", "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.Path("src"));
    fs::remove_all(tmp_.Path("file"));
    fs::remove_all(tmp_.Path("link"));
    fs::create_directories(Src());
    c.arrange(*this);
    auto got = ReadBundleDirectory(tmp_.Path(c.source.empty() ? "src" : c.source), c.limits);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

TEST_F(BundleDirectoryTest, SourcePathFailures) {
  for (const char* blank : {"", "  \t\n"}) {
    auto got = ReadBundleDirectory(blank, PortableBundleLimits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "bundle source directory is invalid");
  }
  auto missing = ReadBundleDirectory(tmp_.Path("missing"), PortableBundleLimits);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  EXPECT_EQ(missing.error().Message(), "lstat " + tmp_.Path("missing") + ": no such file or directory");
}

// An entry swapped between the check of its status and its opening must never lead outside the source or block.
TEST_F(BundleDirectoryTest, EntriesSwappedBeforeOpening) {
  struct Case {
    std::string name;
    std::string rel;  // the entry swapped ("" for the source itself)
    std::function<void(BundleDirectoryTest&)> swap;
    std::string wantErr;  // exact; "changed" for storagefile::ErrFileChangedWhileOpening
  };
  const Case cases[] = {
      {"file for a link to an outside file", "a/secret.txt",
       [](BundleDirectoryTest& t) {
         fs::remove(t.Src("a/secret.txt"));
         fs::create_symlink(t.tmp_.Path("outside/secret.txt"), t.Src("a/secret.txt"));
       },
       "bundle source contains a symlink"},
      {"file for a pipe", "a/secret.txt",
       [](BundleDirectoryTest& t) {
         fs::remove(t.Src("a/secret.txt"));
         ASSERT_EQ(::mkfifo(t.Src("a/secret.txt").c_str(), 0600), 0);
       },
       "bundle source contains a special file"},
      {"file for another file", "a/secret.txt",
       [](BundleDirectoryTest& t) {
         fs::rename(t.tmp_.Path("outside/secret.txt"), t.Src("a/secret.txt"));
       },
       "changed"},
      {"file for a directory", "a/secret.txt",
       [](BundleDirectoryTest& t) {
         fs::remove(t.Src("a/secret.txt"));
         fs::create_directory(t.Src("a/secret.txt"));
       },
       "changed"},
      {"directory for a link to an outside directory", "a",
       [](BundleDirectoryTest& t) {
         fs::rename(t.Src("a"), t.tmp_.Path("moved"));
         fs::create_directory_symlink(t.tmp_.Path("outside"), t.Src("a"));
       },
       "bundle source contains a symlink"},
      {"directory for another directory", "a",
       [](BundleDirectoryTest& t) {
         fs::rename(t.Src("a"), t.tmp_.Path("moved"));
         fs::rename(t.tmp_.Path("outside"), t.Src("a"));
       },
       "changed"},
      {"source for a link", "",
       [](BundleDirectoryTest& t) {
         fs::rename(t.Src(), t.tmp_.Path("moved"));
         fs::create_directory_symlink(t.tmp_.Path("outside"), t.Src());
       },
       "bundle source must be a regular directory"},
      {"file growing past MaxFileBytes", "a/secret.txt",
       [](BundleDirectoryTest& t) {
         std::ofstream(t.Src("a/secret.txt"), std::ios::app) << std::string(PortableBundleLimits.MaxFileBytes, 'x');
       },
       "bundle file a/secret.txt exceeds the allowed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.Path("src"));
    fs::remove_all(tmp_.Path("outside"));
    fs::remove_all(tmp_.Path("moved"));
    Write("a/secret.txt", "inside");
    Write("b.txt", "b");
    tmp_.WriteText("outside/secret.txt", "OUTSIDE");
    OnOpen(c.rel, [&] { c.swap(*this); });
    auto got = ReadBundleDirectory(Src(), PortableBundleLimits);
    SetBundleSourceOpenHookForTesting(nullptr);
    ASSERT_FALSE(got) << "read " << got->size() << " files";
    if (c.wantErr == "changed") {
      EXPECT_TRUE(Is(got.error(), storagefile::ErrFileChangedWhileOpening())) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

}  // namespace directory_test
}  // namespace quillomar::bundle
