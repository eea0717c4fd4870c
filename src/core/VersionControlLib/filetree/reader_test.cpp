#include "core/VersionControlLib/filetree/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/packset.h"
#include "testing/tempdir.h"

namespace quillomar::filetree {
namespace reader_test {

using filetree_testing::DirEntry;
using filetree_testing::FileEntry;
using filetree_testing::ID;
using filetree_testing::MemoryObjects;
using filetree_testing::TreeID;

directoryTreeItem FileItem(std::string path, std::string_view seed = "x") {
  return directoryTreeItem{std::move(path), FileEntry("", seed, 1)};
}
directoryTreeItem DirItem(std::string path) {
  directoryTreeItem item;
  item.Path = std::move(path);
  item.Entry.Type = "dir";
  return item;
}

objects::ObjectId Build(MemoryObjects& objects, const std::vector<directoryTreeItem>& items) {
  auto root = buildDirectoryTrees(items, objects.Store());
  EXPECT_TRUE(root.has_value()) << root.error().Message();
  return root.value_or(objects::ObjectId());
}

// The sample Doveza: Docs/Notes.md, Docs/sub/x.txt, a (a file), readme.md.
objects::ObjectId Sample(MemoryObjects& objects) {
  return Build(objects, {FileItem("Docs/Notes.md", "notes"), FileItem("Docs/sub/x.txt", "x"), FileItem("a", "a"),
                         FileItem("readme.md", "readme")});
}

TEST(DirectoryTreeReaderTest, LookupMatchesByKeyAndReturnsStoredSpellings) {
  MemoryObjects objects;
  const objects::ObjectId root = Sample(objects);
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);

  auto notes = reader.lookup(root, "docs/NOTES.MD");
  ASSERT_TRUE(notes.has_value()) << notes.error().Message();
  ASSERT_TRUE(notes->has_value());
  EXPECT_EQ((*notes)->Directory, "Docs");
  EXPECT_EQ((*notes)->NormalizedDirectory, "docs");
  EXPECT_EQ((*notes)->Entry.Name, "Notes.md");
  EXPECT_EQ((*notes)->Entry.ContentHash, ID("notes"));
  EXPECT_EQ((*notes)->Path(), "Docs/Notes.md");
  EXPECT_EQ((*notes)->NormalizedPath(), "docs/notes.md");

  for (const char* absent : {"a/b", "missing", "Docs/sub/x.txt/y", "Docs/nothing/x"}) {
    auto got = reader.lookup(root, absent);
    ASSERT_TRUE(got.has_value()) << absent << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << absent;
  }
  for (const char* bad : {"", ".", "a<b", "/a", "a/../b"}) {
    auto got = reader.lookup(root, bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid directory tree lookup path") << bad;
  }
}

TEST(DirectoryTreeReaderTest, ReadDirectory) {
  MemoryObjects objects;
  const objects::ObjectId root = Sample(objects);
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);

  auto top = reader.readDirectory(root, "");
  ASSERT_TRUE(top.has_value() && top->has_value());
  ASSERT_EQ((*top)->size(), 3u);
  EXPECT_EQ((**top)[0].Entry.Name, "a");
  EXPECT_EQ((**top)[1].Entry.Name, "Docs");
  EXPECT_EQ((**top)[1].Directory, "");

  auto docs = reader.readDirectory(root, "DOCS");
  ASSERT_TRUE(docs.has_value() && docs->has_value());
  ASSERT_EQ((*docs)->size(), 2u);
  EXPECT_EQ((**docs)[1].Path(), "Docs/sub");
  EXPECT_EQ((**docs)[1].NormalizedPath(), "docs/sub");

  for (const char* notDirectory : {"a", "readme.md", "missing", "a/b"}) {
    auto got = reader.readDirectory(root, notDirectory);
    ASSERT_TRUE(got.has_value()) << notDirectory;
    EXPECT_FALSE(got->has_value()) << notDirectory;
  }
  auto bad = reader.readDirectory(root, "a<b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid portable file path") << "the portable check's error passes unchanged";
}

TEST(DirectoryTreeReaderTest, ReadChecksEveryObject) {
  MemoryObjects objects;
  const std::string good = objects.PutTree(*encodeDirectoryTree({FileEntry("a", "a")}, true));
  const std::string damagedID = ID("damaged");
  objects.Put(damagedID, "tree", objects.Payload(good));
  const std::string blob = objects::objectDigest("blob", R"({"entries":[],"formatVersion":3})");
  objects.Put(blob, "blob", R"({"entries":[],"formatVersion":3})");
  const std::string loose = objects.PutTree(R"({"entries":[], "formatVersion":3})");
  const std::string topSpace = objects.PutTree(*encodeDirectoryTree({FileEntry(" a", "a")}, false));

  struct Case {
    const char* name;
    std::string id;
    bool root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", good, true, ""},
      {"upper case", std::string(64, 'A'), false, "invalid directory tree reference"},
      {"short", "abc", false, "invalid directory tree reference"},
      {"missing", ID("missing"), false,
       "read directory tree " + ID("missing") + ": object " + ID("missing") + ": file does not exist"},
      {"altered bytes", damagedID, false, "directory tree " + damagedID + " is damaged"},
      {"not a tree", blob, false, "directory tree " + blob + " is damaged"},
      {"not canonical", loose, false, "directory tree " + loose + ": directory tree is not canonical"},
      {"leading space below the root", topSpace, false, ""},
      {"leading space at the root", topSpace, true, R"(invalid top-level name " a")"},
  };
  for (const Case& c : cases) {
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    // Text enters through the reference parser; the reader takes what it gives.
    auto id = ParseTreeReference(c.id);
    auto got = !id ? Result<std::shared_ptr<const directoryTree>>(Fail(id.error()))
                   : c.root ? reader.readRoot(*id) : reader.read(*id);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  auto missing = reader.read(TreeID(ID("missing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << "a missing object stays testable";
}

TEST(DirectoryTreeReaderTest, BudgetStopsLargeOperations) {
  EXPECT_EQ(NewPortableTreeBudget()->remaining, 1000000);

  MemoryObjects objects;
  const objects::ObjectId root = Sample(objects);
  auto budget = std::make_shared<PortableTreeBudget>(PortableTreeBudget{3});
  auto reader = newDirectoryTreeReader(objects.Read(), budget);
  auto found = reader.lookup(root, "docs/sub/x.txt");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(budget->remaining, 0);
  const std::string message = "the Doveza is too large: its trees list more than 1000000 entries";
  auto st = reader.spend(1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), message);
  EXPECT_TRUE(Is(st.error(), ErrFolderTooLarge()));
  EXPECT_TRUE(reader.spend(0).has_value());
  EXPECT_FALSE(reader.spend(1).has_value()) << "every later spend fails too";

  // Readers of one operation share their budget; a walk charges every entry of every tree it reads.
  budget->remaining = 6;  // the sample holds 3 + 2 + 1 entries
  auto first = newDirectoryTreeReader(objects.Read(), budget);
  ASSERT_TRUE(first.walkAt(root, "", "", [](const directoryTreeEntryAt&) { return Ok(); }).has_value());
  auto second = newDirectoryTreeReader(objects.Read(), budget);
  auto walk = second.walkAt(root, "", "", [](const directoryTreeEntryAt&) { return Ok(); });
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().Message(), message);
  EXPECT_EQ(budget->remaining, 0);

  // Spending exactly what remains succeeds.
  budget->remaining = 5;
  EXPECT_TRUE(second.spend(5).has_value());
  EXPECT_EQ(budget->remaining, 0);
}

TEST(DirectoryTreeReaderTest, WalkIsDepthFirstAndReadsEachTreeOnce) {
  MemoryObjects objects;
  const objects::ObjectId root = Sample(objects);
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  std::vector<std::string> seen;
  const auto collect = [&](const directoryTreeEntryAt& e) {
    seen.push_back(e.Path() + "|" + e.NormalizedPath());
    return Ok();
  };
  objects.ResetCounts();
  ASSERT_TRUE(reader.walkAt(root, "", "", collect).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a|a", "Docs|docs", "Docs/Notes.md|docs/notes.md", "Docs/sub|docs/sub",
                                            "Docs/sub/x.txt|docs/sub/x.txt", "readme.md|readme.md"}));
  EXPECT_EQ(objects.read.size(), 3u);
  ASSERT_TRUE(reader.walkAt(root, "", "", collect).has_value());
  EXPECT_EQ(objects.read.size(), 3u) << "a second walk is served from the cache";

  // A visitor's error stops the walk unchanged.
  int visits = 0;
  auto st = reader.walkAt(root, "", "", [&](const directoryTreeEntryAt&) -> Status {
    if (++visits == 2) return Fail(Error("stop here"));
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(visits, 2);

  // A stored path above the portable length is refused on the way.
  const std::string sub = objects.PutTree(*encodeDirectoryTree({FileEntry(std::string(4000, 'f'), "f")}, false));
  const std::string longRoot = objects.PutTree(*encodeDirectoryTree({DirEntry(std::string(96, 'd'), sub)}, true));
  auto tooLong = reader.walkAt(TreeID(longRoot), "", "", [](const directoryTreeEntryAt&) { return Ok(); });
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "directory tree path exceeds the portable length");
}

TEST(DirectoryTreeReaderTest, PathLengthAndSplitting) {
  EXPECT_TRUE(checkTreePathLength("", std::string(4096, 'a')).has_value());
  EXPECT_FALSE(checkTreePathLength("", std::string(4097, 'a')).has_value());
  EXPECT_TRUE(checkTreePathLength(std::string(4000, 'd'), std::string(95, 'a')).has_value());
  auto over = checkTreePathLength(std::string(4000, 'd'), std::string(96, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "directory tree path exceeds the portable length");

  EXPECT_TRUE(splitTreePath("")->empty());
  EXPECT_TRUE(splitTreePath(".")->empty());
  EXPECT_EQ(*splitTreePath("Docs/STRASSE/Straße.md"), (std::vector<std::string>{"docs", "strasse", "strasse.md"}));
  auto bad = splitTreePath("a//b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid portable file path");
}

// Every visit of a comparison as "old|new" paths ("-" for an absent slot).
struct DiffLog {
  std::vector<std::string> visits;
  TreeDiffVisitor visitor() {
    return [this](std::span<const std::optional<directoryTreeEntryAt>> slots) {
      std::string line;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (i > 0) line += "|";
        line += slots[i] ? slots[i]->Path() : "-";
      }
      visits.push_back(line);
      return Ok();
    };
  }
};

TEST(DirectoryTreeReaderTest, DiffVisitsDifferencesOnly) {
  MemoryObjects objects;
  const objects::ObjectId base = Build(objects, {FileItem("Docs/Notes.md", "notes"), FileItem("Docs/sub/x.txt", "x"),
                                           FileItem("a.txt", "a"), FileItem("z/keep.md", "keep")});

  {  // A tree compared with itself (or alone) reads nothing and reports nothing.
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    DiffLog log;
    objects.ResetCounts();
    ASSERT_TRUE(reader.diff({base, base}, log.visitor()).has_value());
    ASSERT_TRUE(reader.diff({base}, log.visitor()).has_value());
    EXPECT_TRUE(log.visits.empty());
    EXPECT_TRUE(objects.read.empty());
    EXPECT_FALSE(reader.diff({}, log.visitor()).has_value());
  }
  {  // Against an absent tree: everything, depth first.
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    DiffLog log;
    ASSERT_TRUE(reader.diff({base, std::nullopt}, log.visitor()).has_value());
    EXPECT_EQ(log.visits, (std::vector<std::string>{"a.txt|-", "Docs|-", "Docs/Notes.md|-", "Docs/sub|-",
                                                    "Docs/sub/x.txt|-", "z|-", "z/keep.md|-"}));
  }
  {  // A file replaced by a directory of the same name; one file changed deep down; unchanged subtrees unread.
    const objects::ObjectId next = Build(objects, {FileItem("Docs/Notes.md", "notes"), FileItem("Docs/sub/x.txt", "x2"),
                                             FileItem("A.TXT/inner.md", "i"), FileItem("z/keep.md", "keep")});
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    DiffLog log;
    objects.ResetCounts();
    ASSERT_TRUE(reader.diff({base, next}, log.visitor()).has_value());
    EXPECT_EQ(log.visits,
              (std::vector<std::string>{"a.txt|A.TXT", "-|A.TXT/inner.md", "Docs|Docs", "Docs/sub|Docs/sub",
                                        "Docs/sub/x.txt|Docs/sub/x.txt"}));
    // The roots, Docs and Docs/sub on both sides, and the new directory; never z.
    EXPECT_EQ(objects.read.size(), 7u);
    auto z = reader.lookup(base, "z");
    EXPECT_EQ(std::count(objects.read.begin(), objects.read.end(), (*z)->Entry.Tree), 0);
  }
  {  // Only the spelling of a directory changed: one difference, the two directory entries.
    const objects::ObjectId respelled = Build(objects, {FileItem("docs/Notes.md", "notes"), FileItem("docs/sub/x.txt", "x"),
                                                  FileItem("a.txt", "a"), FileItem("z/keep.md", "keep")});
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    DiffLog log;
    ASSERT_TRUE(reader.diff({base, respelled}, log.visitor()).has_value());
    EXPECT_EQ(log.visits, (std::vector<std::string>{"Docs|docs"}));
  }
  {  // Three sides; a visitor's error stops the comparison unchanged.
    const objects::ObjectId other = Build(objects, {FileItem("a.txt", "changed")});
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    DiffLog log;
    ASSERT_TRUE(reader.diff({base, base, other}, log.visitor()).has_value());
    EXPECT_EQ(log.visits.front(), "a.txt|a.txt|a.txt");
    EXPECT_EQ(log.visits[1], "Docs|Docs|-");
    auto st = reader.diff({base, other}, [](auto) -> Status { return Fail(Error("enough")); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "enough");
  }
}

TEST(DirectoryTreeReaderTest, RespelledUnchangedSubtreeIsHeldToThePathLength) {
  MemoryObjects objects;
  // One subtree whose longest path is 4000 bytes, under a directory spelled in 90 bytes on one side and in 100 bytes
  // on the other: ten characters composed (2 bytes each) or decomposed (3 bytes each), the same comparison key.
  const std::string sub = objects.PutTree(*encodeDirectoryTree({FileEntry(std::string(4000, 'f'), "f")}, false));
  std::string composed(70, 'd'), decomposed(70, 'd');
  for (int i = 0; i < 10; ++i) {
    composed += "\u00e9";
    decomposed += "e\u0301";
  }
  ASSERT_EQ(composed.size(), 90u);
  ASSERT_EQ(decomposed.size(), 100u);
  const std::string left = objects.PutTree(*encodeDirectoryTree({DirEntry(composed, sub)}, true));
  const std::string right = objects.PutTree(*encodeDirectoryTree({DirEntry(decomposed, sub)}, true));

  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  DiffLog log;
  auto st = reader.diff({TreeID(left), TreeID(right)}, log.visitor());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "directory tree path exceeds the portable length");
  EXPECT_EQ(log.visits, (std::vector<std::string>{composed + "|" + decomposed}));

  auto longest = reader.longestPathBelow(TreeID(sub), 1);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(*longest, 4000);
  auto deep = newDirectoryTreeReader(objects.Read(), nullptr).longestPathBelow(TreeID(sub), 2049);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "directory tree path exceeds the portable length");
  EXPECT_TRUE(newDirectoryTreeReader(objects.Read(), nullptr).longestPathBelow(TreeID(sub), 2048).has_value());
}

TEST(DirectoryTreeReaderTest, LongestPathBelow) {
  MemoryObjects objects;
  const objects::ObjectId root = Build(
      objects, {FileItem("ab/cde/f", "1"), FileItem("ab/g", "2"), DirItem("empty"), DirItem("ab/cde/hollow12345")});
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  auto got = reader.longestPathBelow(root, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, static_cast<int64_t>(std::string("ab/cde/hollow12345").size()));
  objects.ResetCounts();
  ASSERT_TRUE(reader.longestPathBelow(root, 1).has_value());
  EXPECT_TRUE(objects.read.empty()) << "memoised";
}

TEST(DirectoryTreeReaderTest, WorksOverTheObjectStore) {
  quillomar::testing::TempDir dir("quillomar-filetree");
  layout::FolderManifest m;
  m.FolderID = "00000000-0000-4000-8000-000000000001";
  const auto l = layout::layoutFromManifest(dir.Path("doc"), dir.Path("home"), m);
  std::filesystem::create_directories(l.ObjectsRoot);
  const objects::ObjectStore store = objects::NewFolderObjectStore(l);
  auto root = buildDirectoryTrees(
      {FileItem("Docs/Notes.md", "notes"), FileItem("a.txt", "a")},
      [&](std::string_view payload) { return store.Put(Context::Background(), "tree", payload); });
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  auto reader = newDirectoryTreeReader(
      [&](const objects::ObjectId& id) { return store.Get(Context::Background(), id); }, NewPortableTreeBudget());
  auto notes = reader.lookup(*root, "DOCS/notes.md");
  ASSERT_TRUE(notes.has_value() && notes->has_value());
  EXPECT_EQ((*notes)->Path(), "Docs/Notes.md");
  auto missing = reader.read(TreeID(ID("nothing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  objects::releaseObjectPacks(store.packs);
}

}  // namespace reader_test
}  // namespace quillomar::filetree
