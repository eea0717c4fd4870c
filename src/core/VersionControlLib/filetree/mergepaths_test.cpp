#include "core/VersionControlLib/filetree/mergepaths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillomar::filetree {
namespace mergepaths_test {

TEST(AllocateVersionedEntryPath, Table) {
  struct Case {
    std::string path;
    std::vector<std::string> existing;
    bool dir;
    std::string want;
  };
  const std::string composedE = "\xc3\xa9";     // é
  const std::string decomposedE = "e\xcc\x81";  // e + combining acute
  const std::vector<Case> cases = {
      {"Docs\\Report.DOCX", {}, false, "Docs/Report ver2.DOCX"},
      {"notes ver7.txt", {}, false, "notes ver2.txt"},
      {"archive.tar.gz", {}, false, "archive.tar ver2.gz"},
      {"Data.2024", {}, true, "Data.2024 ver2"},
      {"Plans", {"Plans ver2/a.md"}, true, "Plans ver3"},
      {".env", {}, false, " ver2.env"},  // a leading dot is all extension
      // Taken names are compared by key: case and Unicode composition do not matter; numbers already taken are
      // skipped; the directory part keeps its spelling.
      {"Dir/a.txt", {"dir/A VER2.TXT", "DIR/a ver3.txt"}, false, "Dir/a ver4.txt"},
      {"Caf" + composedE + "/x.md", {"caf" + decomposedE + "/X VER2.md"}, false, "Caf" + composedE + "/x ver3.md"},
      // Only a whole signed decimal number after the last " ver" is a version; the marker ignores case.
      {"x VER12", {}, true, "x ver2"},
      {"x ver-3", {}, true, "x ver2"},
      {"x ver+3", {}, true, "x ver2"},
      {"x ver3a", {}, true, "x ver3a ver2"},
      {"x ver", {}, true, "x ver ver2"},
      {"x ver99999999999999999999", {}, true, "x ver99999999999999999999 ver2"},
      {"a ver1 ver5", {}, true, "a ver1 ver2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(allocateVersionedEntryPath(c.path, c.existing, c.dir), c.want);
  }
}

sharedFileVersion Version(std::string path, std::string key, bool dir) {
  sharedFileVersion v;
  v.Path = std::move(path);
  v.NormalizedPath = std::move(key);
  v.EntryType = dir ? "directory" : "file";
  return v;
}

TEST(ValidateFileTreePaths, FilesCannotHoldEntries) {
  SharedFileVersionMap tree;
  tree["a"] = Version("A", "a", true);
  tree["a/b/c.txt"] = Version("A/b/c.txt", "a/b/c.txt", false);  // a missing ancestor is allowed
  EXPECT_TRUE(validateFileTreePaths(tree));
  tree["a/b"] = Version("A/B", "a/b", false);
  auto st = validateFileTreePaths(tree);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file/directory path conflict between \"A/B\" and \"A/b/c.txt\"");
}

TEST(SameSharedFile, ComparesWhatAMergeKeeps) {
  sharedFileVersion a = Version("a.txt", "a.txt", false);
  a.FileType = "Text";
  a.ContentHash = "h";
  sharedFileVersion b = a;
  b.Path = "A.TXT";
  b.SizeBytes = 9;
  b.IsBinary = true;
  b.ID = "other";
  b.ModifiedAt = "later";
  EXPECT_TRUE(sameSharedFile(&a, &b));
  EXPECT_TRUE(sameSharedFile(nullptr, nullptr));
  EXPECT_FALSE(sameSharedFile(&a, nullptr));
  sharedFileVersion untyped = a;
  untyped.EntryType = "";
  EXPECT_TRUE(sameSharedFile(&a, &untyped)) << "an empty entry type is a file";
  sharedFileVersion dir = a;
  dir.EntryType = "directory";
  EXPECT_FALSE(sameSharedFile(&a, &dir));
  b.ManifestHash = "m";
  EXPECT_FALSE(sameSharedFile(&a, &b));
  b = a;
  b.Metadata = FileMetadata{"s", "{\"x\": 1}", {}};
  a.Metadata = FileMetadata{"s", "{\"x\":1}", {}};
  EXPECT_TRUE(sameSharedFile(&a, &b));
  a.Metadata = FileMetadata{};
  b.Metadata.reset();
  EXPECT_TRUE(sameSharedFile(&a, &b)) << "empty metadata is none";
}

TEST(FileTreeKeys, SortedUnion) {
  SharedFileVersionMap one{{"b", {}}, {"a/x", {}}};
  SharedFileVersionMap two{{"a", {}}, {"b", {}}};
  EXPECT_EQ(fileTreeKeys({&one, &two, nullptr}), (std::vector<std::string>{"a", "a/x", "b"}));
}

TEST(DisplayPrefixes, KeepSpellingAndMoveBelowNewPrefix) {
  EXPECT_EQ(pathPrefixWithOriginalCase("Photos\\Trip/x.jpg", "photos/trip"), "Photos/Trip");
  EXPECT_EQ(pathPrefixWithOriginalCase("Photos", "photos/trip"), "photos/trip");
  EXPECT_EQ(remapDisplayPath("Photos\\Trip", "photos/trip", "Pics/Trip"), "Pics/Trip");
  EXPECT_EQ(remapDisplayPath("Photos/Trip/a/b.jpg", "Photos/Trip", "Pics//T"), "Pics/T/a/b.jpg");
  EXPECT_EQ(remapDisplayPath("Photos\\x", "Photos/Trip/deeper", "New"), "Photos/x");
}

struct Conflict {
  std::string Path;
  bool Structural = false;
};

TEST(FileConflictForLocalPath, ExactNonStructuralThenAncestorsInListOrder) {
  const Conflict exact{"Docs/a.txt", false};
  const Conflict structural{"Docs/a.txt", true};
  const Conflict docs{"DOCS", false};
  const Conflict other{"Other", false};
  std::unordered_map<std::string, Conflict> byKey{{"docs/a.txt", exact}};
  auto got = fileConflictForLocalPath("docs/a.txt", byKey, std::vector<Conflict>{docs, exact});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "Docs/a.txt") << "the exact non-structural conflict wins over an ancestor";

  byKey["docs/a.txt"] = structural;
  got = fileConflictForLocalPath("docs/a.txt", byKey, std::vector<Conflict>{other, docs, structural});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "DOCS") << "a structural conflict yields to an earlier ancestor conflict";
  got = fileConflictForLocalPath("docs/a.txt", byKey, std::vector<Conflict>{other});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Structural);
  EXPECT_FALSE(fileConflictForLocalPath("docsx/a.txt", std::map<std::string, Conflict>{},
                                        std::vector<Conflict>{docs}));
}

}  // namespace mergepaths_test
}  // namespace quillomar::filetree
