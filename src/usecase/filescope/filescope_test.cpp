#include "usecase/filescope/filescope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::filescope {
namespace {

const Context bg = Context::Background();
using Paths = std::vector<std::string>;

ScopeRef File(std::string ref, std::string id = "f") { return ScopeRef{std::move(id), "file", std::move(ref), "", ""}; }
ScopeRef Folder(std::string ref, std::string id = "d") {
  return ScopeRef{std::move(id), "folder", std::move(ref), "", ""};
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {".quillomar/state", ".git/HEAD", "docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "top.txt",
                          "other/x.txt"}) {
      tmp_.WriteText(f, "x");
    }
  }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), tmp_.Path(at).c_str()), 0);
  }
  testing::TempDir tmp_;
};

TEST_F(FileScopeTest, SourceExclusions) {
  static int counted = 0;
  SetFolderReadCounter([](std::string_view) { ++counted; });
  auto none = SourceExclusionPatterns(tmp_.path(), {Folder("."), File("docs/a.txt")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(counted, 0) << "a whole-Doveza scope needs no walk";

  auto one = SourceExclusionPatterns(tmp_.path(), {File("docs/a.txt"), ScopeRef{"m", "mcp", "x", "", ""}});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, (Paths{".git", ".quillomar", "docs/b.txt", "docs/sub", "other", "top.txt"}));
  EXPECT_EQ(counted, 1);

  // Folder scopes match in folded form: "Docs" covers the directory docs.
  auto folded = SourceExclusionPatterns(tmp_.path(), {Folder("Docs")});
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (Paths{".git", ".quillomar", "other", "top.txt"}));
  SetFolderReadCounter(nullptr);

  auto missing = SourceExclusionPatterns(tmp_.Path("missing"), {File("a")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("resolve App source scope: ", 0), 0u);
}

TEST_F(FileScopeTest, ExecutionBoundary) {
  Link(tmp_.Path("top.txt"), "docs/link.txt");
  auto b = ResolveExecutionBoundaryPaths(tmp_.path(), {Folder("docs"), ScopeRef{"s", "skill", "x", "", ""}});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->outside, (Paths{".git", "docs/link.txt", "other", "top.txt"}));
  ASSERT_EQ(b->scopes.size(), 1u);

  // "Docs" enters docs (folded), but its files differ in case from the scope and stay outside.
  auto cased = ResolveExecutionBoundaryPaths(tmp_.path(), {Folder("Docs")});
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->outside,
            (Paths{".git", "docs/a.txt", "docs/b.txt", "docs/link.txt", "docs/sub/c.txt", "other", "top.txt"}));

  auto file = ResolveExecutionBoundaryPaths(tmp_.path(), {File("docs/sub/c.txt")});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->outside, (Paths{".git", "docs/a.txt", "docs/b.txt", "docs/link.txt", "other", "top.txt"}));

  auto whole = ResolveExecutionBoundaryPaths(tmp_.path(), {Folder(".")});
  ASSERT_TRUE(whole);
  // Files under ".git" are no valid scope paths, so even a whole-Doveza scope leaves them outside.
  EXPECT_EQ(whole->outside, (Paths{".git/HEAD", "docs/link.txt"}));
}

TEST(ScopeRulesTest, ReferenceFoldersAndDirectoryTests) {
  EXPECT_EQ(ReferenceInputFolders({Folder("a"), Folder("b\\c/")}), (Paths{"a", "b/c"}));
  EXPECT_TRUE(ReferenceInputFolders({Folder("a"), File("x.txt")}).empty());
  EXPECT_TRUE(ReferenceInputFolders({Folder("a"), Folder(".")}).empty());
  EXPECT_TRUE(ReferenceInputFolders({}).empty());

  EXPECT_TRUE(ScopeDirectoryMayHold({File("a/b/c.txt")}, "a"));
  EXPECT_TRUE(ScopeDirectoryMayHold({File("a/b/c.txt")}, "a/b"));
  EXPECT_FALSE(ScopeDirectoryMayHold({File("ab/c.txt")}, "a"));
  EXPECT_FALSE(ScopeDirectoryMayHold({File("a/b.txt")}, "."));
  EXPECT_TRUE(ScopeDirectoryMayHold({Folder(".")}, "."));
  EXPECT_TRUE(ScopeDirectoryMayHold({Folder("a")}, "a/deep/er"));
  EXPECT_FALSE(ScopeDirectoryMayHold({File("a")}, "a/deep"));

  EXPECT_FALSE(SavedDirectoryAdmitted({File("a/b.txt"), File("a")}, "a"));
  EXPECT_TRUE(SavedDirectoryAdmitted({Folder("a")}, " a\\b "));
  EXPECT_TRUE(SavedDirectoryAdmitted({Folder(".")}, "x"));
  EXPECT_FALSE(SavedDirectoryAdmitted({Folder("a/b")}, "a"));

  AccessScope scope{{File("a/b.txt"), Folder("docs")}};
  EXPECT_TRUE(scope.AllowsPath("a/b.txt"));
  EXPECT_TRUE(scope.AllowsPath(" a\\b.txt"));
  EXPECT_FALSE(scope.AllowsPath("A/b.txt"));
  EXPECT_TRUE(scope.AllowsPath("docs/x/y"));
  EXPECT_TRUE(scope.AllowsPath("docs"));
  EXPECT_TRUE(ScopePathAllowed({Folder("docs")}, "docs"));
  EXPECT_FALSE(ScopePathAllowed({Folder(".")}, "."));
  EXPECT_FALSE(ScopePathAllowed({Folder(".")}, "../x"));

  json::Value snapshot = json::Value::Object();
  EXPECT_TRUE(AppInputScope(nullptr, {}, true, nullptr).scopes.empty());
  auto derived = AppInputScope(&snapshot, {Folder("a")}, true, [](const json::Value&, const std::vector<ScopeRef>& r,
                                                                   bool) { return AppInputs{r, {"missing"}}; });
  EXPECT_EQ(derived.scopes.size(), 1u);
  EXPECT_EQ(derived.unresolved, Paths{"missing"});
}

TEST_F(FileScopeTest, SelectReadFiles) {
  auto two = SelectReadFiles(bg, tmp_.path(), {Folder("docs")}, 3);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (Paths{"docs/a.txt", "docs/b.txt", "docs/sub/c.txt"}));
  auto over = SelectReadFiles(bg, tmp_.path(), {Folder("docs")}, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Selected input file selection exceeds its budget");
  auto files = SelectReadFiles(bg, tmp_.path(), {File("top.txt"), File("docs/sub/c.txt", "g")}, 2);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, (Paths{"docs/sub/c.txt", "top.txt"}));
  auto whole = SelectReadFiles(bg, tmp_.path(), {Folder(".")}, 100);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, (Paths{"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "other/x.txt", "top.txt"}));

  struct Case {
    const char* name;
    std::vector<ScopeRef> scopes;
    int64_t budget;
    const char* want;
  };
  const Case cases[] = {
      {"zero budget", {Folder("docs")}, 0, "File selection requires a positive budget"},
      {"folder names a file", {Folder("top.txt")}, 1, "Selected input scope does not match a real file or directory"},
      {"file names a folder", {File("docs")}, 1, "Selected input scope does not match a real file or directory"},
      {"bad reference", {ScopeRef{"x", "mcp", "a", "", ""}}, 1, "invalid sandbox file permission"},
  };
  for (const Case& c : cases) {
    auto r = SelectReadFiles(bg, tmp_.path(), c.scopes, c.budget);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(SelectReadFiles(bg, tmp_.path(), {}, 1)->empty());
  auto pair = WithCancel(bg);
  pair.second();
  EXPECT_TRUE(IsCancelled(SelectReadFiles(pair.first, tmp_.path(), {Folder("docs")}, 5).error()));
}

TEST_F(FileScopeTest, SelectReadFilesRefusesLinksAndSpecialFiles) {
  // a/b.txt through a linked a: the scope check passes, the walk meets a as a non-directory.
  tmp_.WriteText("real/b.txt", "x");
  Link("real", "a");
  auto linked = SelectReadFiles(bg, tmp_.path(), {File("a/b.txt")}, 5);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "Selected input ancestor is not a real directory: a");

  Link(tmp_.Path("top.txt"), "docs/zlink.txt");
  auto inScope = SelectReadFiles(bg, tmp_.path(), {Folder("docs")}, 5);
  ASSERT_FALSE(inScope);
  EXPECT_EQ(inScope.error().Message(), "Selected input cannot be a symbolic link or special file: docs/zlink.txt");
  ASSERT_EQ(::unlink(tmp_.Path("docs/zlink.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("docs/fifo").c_str(), 0600), 0);
  auto fifo = SelectReadFiles(bg, tmp_.path(), {Folder("docs")}, 5);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "Selected input cannot be a symbolic link or special file: docs/fifo");

  // A link leading out of the Doveza cannot be looked through.
  testing::TempDir outside;
  outside.WriteText("secret.txt", "x");
  Link(outside.path(), "out");
  auto escape = SelectReadFiles(bg, tmp_.path(), {File("out/secret.txt")}, 5);
  ASSERT_FALSE(escape);
  EXPECT_EQ(FindErrno(escape.error()), EXDEV) << escape.error().Message();
}

}  // namespace
}  // namespace quillomar::filescope
