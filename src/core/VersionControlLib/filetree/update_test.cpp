#include "core/VersionControlLib/filetree/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::filetree {
namespace update_test {

using filetree_testing::ID;
using filetree_testing::MemoryObjects;
using filetree_testing::TreeID;

// One file or directory of a Doveza's file list, in a form every record is made from.
struct Node {
  std::string path;  // spelled
  bool dir = false;
  std::string seed;  // content
  int64_t size = 0;
  std::string manifest;
  std::optional<FileMetadata> meta;
};
// A file list by comparison key.
using State = std::map<std::string, Node>;

std::string Key(std::string_view path) { return pathrules::NormalizeRelativePath(path); }

std::string ParentPath(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// Adds a path with its missing parent directories (spelled as given); the parents must not be files.
void Add(State& s, const std::string& path, bool dir, std::string seed = "", int64_t size = 0) {
  if (const std::string parent = ParentPath(path); !parent.empty() && !s.contains(Key(parent))) {
    Add(s, parent, true);
  }
  Node node{path, dir, {}, 0, {}, {}};
  if (!dir) {
    node.seed = seed.empty() ? Key(path) : seed;  // the same content for every spelling
    node.size = size;
    node.manifest = ID("manifest:" + node.seed);
  }
  s[Key(path)] = node;
}

State Make(std::initializer_list<std::string> files) {
  State s;
  for (const std::string& f : files) Add(s, f, false);
  return s;
}

sharedFileVersion Shared(const std::string& key, const Node& node) {
  sharedFileVersion v;
  v.Path = node.path;
  v.NormalizedPath = key;
  v.EntryType = node.dir ? "directory" : "file";
  if (!node.dir) {
    v.ContentHash = ID(node.seed);
    v.ManifestHash = node.manifest;
    v.SizeBytes = node.size;
    v.Metadata = node.meta;
  }
  return v;
}

SharedFileVersionMap SharedMap(const State& s) {
  SharedFileVersionMap out;
  for (const auto& [key, node] : s) out[key] = Shared(key, node);
  return out;
}

File WorkingFile(const std::string& key, const Node& node) {
  File f;
  f.Path = node.path;
  f.NormalizedPath = key;
  f.IsDirectory = node.dir;
  if (!node.dir) {
    f.ContentHash = ID(node.seed);
    f.SizeBytes = node.size;
    f.Metadata = node.meta;
  }
  return f;
}

std::vector<File> FileList(const State& s) {
  std::vector<File> out;
  for (const auto& [key, node] : s) out.push_back(WorkingFile(key, node));
  return out;
}

FileMap Files(const State& s) {
  FileMap out;
  for (const auto& [key, node] : s) out[key] = WorkingFile(key, node);
  return out;
}

FileVersionMap Versions(const State& s) {
  FileVersionMap out;
  for (const auto& [key, node] : s) {
    FileVersion v;
    v.ID = ID("version:" + key);
    v.Path = node.path;
    v.NormalizedPath = key;
    v.IsDirectory = node.dir;
    if (!node.dir) {
      v.ContentHash = ID(node.seed);
      v.ManifestHash = node.manifest;
      v.SizeBytes = node.size;
      v.Metadata = node.meta;
    }
    out[key] = v;
  }
  return out;
}

std::unordered_map<std::string, std::string> Manifests(const State& s) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [key, node] : s) {
    if (!node.dir) out[key] = node.manifest;
  }
  return out;
}

// The full build of a list.
std::string FullBuild(MemoryObjects& objects, const State& s) {
  std::vector<directoryTreeItem> items;
  for (const auto& [key, node] : s) {
    auto entry = directoryTreeEntryFor(Shared(key, node));
    EXPECT_TRUE(entry.has_value()) << entry.error().Message();
    items.push_back(directoryTreeItem{node.path, *entry});
  }
  auto root = buildDirectoryTrees(items, objects.Store());
  EXPECT_TRUE(root.has_value()) << root.error().Message();
  return root ? root->Hex() : std::string();
}

// The checks and the update of a Save from `base` (built in full) to `next`.
struct SaveResult {
  Status checks;
  Result<std::string> root;
};
SaveResult Save(MemoryObjects& objects, const std::string& baseRoot, const State& base, const State& next) {
  const auto changed = changedTreePaths(Versions(base), FileList(next), Manifests(next));
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  const std::optional<objects::ObjectId> base_ = baseRoot.empty() ? std::nullopt : std::optional(TreeID(baseRoot));
  SaveResult r{checkChangedTreePaths(reader, base_, Files(next), changed), Fail(Error("not run"))};
  if (r.checks) {
    auto writer = newDirectoryTreeReader(objects.Read(), nullptr);
    auto root = updateDirectoryTrees(writer, base_, SharedMap(next), changed, objects.Store());
    r.root = root ? Result<std::string>(root->Hex()) : Result<std::string>(Fail(root.error()));
  }
  return r;
}

TEST(ChangedPathsTest, WhatCountsAsAChange) {
  const State base = Make({"Docs/a.md", "Docs/b.md", "c.txt", "gone.txt"});
  State next = base;
  next.erase(Key("gone.txt"));
  Add(next, "new.txt", false);
  next[Key("Docs/a.md")].seed = "edited";                // content
  next[Key("c.txt")].meta = FileMetadata{"s", "1", {}};  // metadata
  next[Key("Docs/b.md")].manifest = ID("stored anew");   // manifest only
  auto files = Files(next);
  EXPECT_EQ(changedFilePaths(Versions(base), files),
            (std::vector<std::string>{"c.txt", "docs/a.md", "gone.txt", "new.txt"}));
  EXPECT_EQ(changedTreePaths(Versions(base), FileList(next), Manifests(next)),
            (std::vector<std::string>{"c.txt", "docs/a.md", "docs/b.md", "gone.txt", "new.txt"}));
  // From the changed files already known, the restored key merges in at its place.
  EXPECT_EQ(changedTreePathsWith(Versions(base), changedFilePaths(Versions(base), files), Manifests(next)),
            (std::vector<std::string>{"c.txt", "docs/a.md", "docs/b.md", "gone.txt", "new.txt"}));

  // sameFileEntry: spelling, directory flag, content, size and stored metadata; nothing else.
  const FileVersion saved = Versions(base).at("c.txt");
  File same = Files(base).at("c.txt");
  EXPECT_TRUE(sameFileEntry(saved, same));
  struct Case {
    const char* name;
    void (*change)(File&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"respelled", [](File& f) { f.Path = "C.txt"; }, false},
      {"size", [](File& f) { f.SizeBytes = 9; }, false},
      {"content", [](File& f) { f.ContentHash = ID("other"); }, false},
      {"became a directory", [](File& f) { f.IsDirectory = true; }, false},
      {"metadata added",
       [](File& f) {
         f.Metadata = FileMetadata{"s", "1", {}};
       },
       false},
      {"empty metadata is none", [](File& f) { f.Metadata = FileMetadata{}; }, true},
  };
  for (const Case& c : cases) {
    File f = same;
    c.change(f);
    EXPECT_EQ(sameFileEntry(saved, f), c.same) << c.name;
  }
  FileVersion withMeta = saved;
  withMeta.Metadata = FileMetadata{"s", R"({"a":1})", {}};
  File spaced = same;
  spaced.Metadata = FileMetadata{"s", R"({ "a": 1 })", {}};
  EXPECT_FALSE(sameFileEntry(withMeta, spaced)) << "stored metadata is compared byte for byte";
  // Directories compare by spelling only.
  FileVersion dir = Versions(base).at("docs");
  File dirNow = Files(base).at("docs");
  dirNow.SizeBytes = 4096;
  EXPECT_TRUE(sameFileEntry(dir, dirNow));
}

TEST(SavePathChecksTest, Refusals) {
  MemoryObjects objects;
  const State base = Make({"x/1", "keep.txt"});
  const std::string baseRoot = FullBuild(objects, base);

  struct Case {
    const char* name;
    State next;
    std::string error;
  };
  auto with = [&](auto&& change) {
    State s = base;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"file below a file", with([](State& s) {
         Add(s, "a", false);
         Node below{"a/b.txt", false, "b", 1, ID("m"), {}};
         s[Key("a/b.txt")] = below;
       }),
       R"(file/directory path conflict between "a" and "a/b.txt")"},
      {"file replacing a directory that keeps entries",
       with([](State& s) { s[Key("x")] = Node{"x", false, "x", 1, ID("m"), {}}; }),
       R"(file/directory path conflict between "x" and "x/1")"},
      {"parent spelled two ways", with([](State& s) {
         Add(s, "docs/b.md", false);
         s[Key("Docs/a.txt")] = Node{"Docs/a.txt", false, "a", 1, ID("m"), {}};
       }),
       R"(folder "docs" is also spelled "Docs"; rename it to one spelling and save again)"},
      {"not portable", with([](State& s) { s[Key("a<b")] = Node{"a<b", false, "a", 1, ID("m"), {}}; }),
       R"(cannot save "a<b": invalid portable file path)"},
  };
  for (const Case& c : cases) {
    auto r = Save(objects, baseRoot, base, c.next);
    ASSERT_FALSE(r.checks.has_value()) << c.name;
    EXPECT_EQ(r.checks.error().Message(), c.error) << c.name;
  }

  State trailing = base;
  trailing[Key("name ")] = Node{"name ", false, "n", 1, ID("m"), {}};
  auto r = Save(objects, baseRoot, base, trailing);
  ASSERT_FALSE(r.checks.has_value());
  const auto* detail = As<pathrules::WindowsUnkeepableNameError>(r.checks.error());
  ASSERT_NE(detail, nullptr) << r.checks.error().Message();
  EXPECT_EQ(detail->Path, "name ");
  EXPECT_EQ(detail->Name, "name ");

  // Removals are not checked; a file replacing a directory emptied in the same Save is fine.
  State flipped = base;
  flipped.erase(Key("x/1"));
  flipped[Key("x")] = Node{"x", false, "x", 1, ID("m"), {}};
  auto ok = Save(objects, baseRoot, base, flipped);
  ASSERT_TRUE(ok.checks.has_value()) << ok.checks.error().Message();
  ASSERT_TRUE(ok.root.has_value()) << ok.root.error().Message();
  EXPECT_EQ(*ok.root, FullBuild(objects, flipped));
}

TEST(UpdateDirectoryTreesTest, RewritesOnlyThePathToTheChange) {
  MemoryObjects objects;
  const State base = Make({"a/b/c.txt", "a/b/d.txt", "a/e.txt", "f/g.txt", "h.txt"});
  const std::string baseRoot = FullBuild(objects, base);

  {  // No change: only the root, written again as it was.
    objects.ResetCounts();
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    auto root = updateDirectoryTrees(reader, TreeID(baseRoot), SharedMap(base), {}, objects.Store());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(root->Hex(), baseRoot);
    EXPECT_EQ(objects.read, std::vector<std::string>{baseRoot});
    EXPECT_EQ(objects.written, std::vector<std::string>{baseRoot});
  }
  {  // One file three levels down: the root, a and a/b are read and written, nothing else.
    State next = base;
    next[Key("a/b/c.txt")].seed = "changed";
    objects.ResetCounts();
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    auto root = updateDirectoryTrees(reader, TreeID(baseRoot), SharedMap(next), {"a/b/c.txt"}, objects.Store());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(objects.read.size(), 3u);
    EXPECT_EQ(objects.written.size(), 3u);
    EXPECT_EQ(root->Hex(), FullBuild(objects, next));
    // f keeps its id in the new root.
    auto reader2 = newDirectoryTreeReader(objects.Read(), nullptr);
    EXPECT_EQ((*reader2.lookup(*root, "f"))->Entry.Tree, (*reader2.lookup(TreeID(baseRoot), "f"))->Entry.Tree);
  }
  {  // A directory removed with its contents: its old tree is not read.
    State next = base;
    for (const char* k : {"a", "a/b", "a/b/c.txt", "a/b/d.txt", "a/e.txt"}) next.erase(k);
    auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
    const std::string oldA = (*reader.lookup(TreeID(baseRoot), "a"))->Entry.Tree;
    objects.ResetCounts();
    auto root = updateDirectoryTrees(reader, TreeID(baseRoot), SharedMap(next),
                                     {"a", "a/b", "a/b/c.txt", "a/b/d.txt", "a/e.txt"}, objects.Store());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(std::count(objects.read.begin(), objects.read.end(), oldA), 0);
    EXPECT_EQ(objects.written.size(), 1u);
    EXPECT_EQ(root->Hex(), FullBuild(objects, next));
  }
}

TEST(UpdateDirectoryTreesTest, RespelledDirectoryKeepsItsTree) {
  MemoryObjects objects;
  const State base = Make({"Docs/a.md", "Docs/b.md", "top.txt"});
  const std::string baseRoot = FullBuild(objects, base);
  const State next = Make({"docs/a.md", "docs/b.md", "top.txt"});
  const auto changed = changedTreePaths(Versions(base), FileList(next), Manifests(next));
  EXPECT_EQ(changed, (std::vector<std::string>{"docs", "docs/a.md", "docs/b.md"}));
  auto r = Save(objects, baseRoot, base, next);
  ASSERT_TRUE(r.checks.has_value()) << r.checks.error().Message();
  ASSERT_TRUE(r.root.has_value()) << r.root.error().Message();
  EXPECT_EQ(*r.root, FullBuild(objects, next));
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  const auto before = *reader.lookup(TreeID(baseRoot), "docs");
  const auto after = *reader.lookup(TreeID(*r.root), "docs");
  EXPECT_EQ(after->Entry.Name, "docs");
  EXPECT_EQ(before->Entry.Tree, after->Entry.Tree);
}

TEST(UpdateDirectoryTreesTest, RefusesAListWhoseParentIsNotListed) {
  MemoryObjects objects;
  State next = Make({"a/b.txt"});
  next.erase("a");
  objects.ResetCounts();
  auto reader = newDirectoryTreeReader(objects.Read(), nullptr);
  auto root = updateDirectoryTrees(reader, std::nullopt, SharedMap(next), {"a/b.txt"}, objects.Store());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Message(), R"(file/directory path conflict between "a" and "a/b.txt")");
  EXPECT_TRUE(objects.written.empty());

  // A directory above the change whose own parent is missing.
  State deeper = Make({"a/b/c.txt"});
  deeper.erase("a");
  root = updateDirectoryTrees(reader, std::nullopt, SharedMap(deeper), {"a/b/c.txt"}, objects.Store());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Message(), R"(file/directory path conflict between "a" and "a/b")");
  EXPECT_TRUE(objects.written.empty());

  // A bad entry ends the update with directoryTreeEntryFor's message.
  State bad = Make({"x.txt"});
  bad[Key("x.txt")].path = "X.txt";
  auto shared = SharedMap(bad);
  shared["x.txt"].NormalizedPath = "other";
  root = updateDirectoryTrees(reader, std::nullopt, shared, {"x.txt"}, objects.Store());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Message(), R"(file "X.txt" has normalized path "other")");
}

// ---------------------------------------------------------------------------------------------------------------
// The incremental update equals the full build
// ---------------------------------------------------------------------------------------------------------------

// Component spellings; each group is one comparison key (letter case and Unicode composition vary).
const std::vector<std::vector<std::string>> kSpellings = {
    {"a", "A"},         {"b", "B"}, {"\u00e9", "\u00c9", "e\u0301", "E\u0301"}, {"dir", "Dir", "DIR"},
    {"x.txt", "X.txt"}, {"n"},
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  std::string Component() {
    const auto& group = kSpellings[Pick(kSpellings.size())];
    return group[Pick(group.size())];
  }

  // A file (or empty directory) at a random path, with existing directories in their listed spelling; nothing when
  // the path runs into a file or already exists.
  void AddRandom(State& s, bool dir) {
    const size_t depth = 1 + Pick(4);
    std::string spelled;
    for (size_t i = 0; i < depth; ++i) {
      const std::string candidate = spelled.empty() ? Component() : spelled + "/" + Component();
      auto it = s.find(Key(candidate));
      if (i + 1 == depth) {
        if (it != s.end()) return;
        Add(s, candidate, dir, "seed" + std::to_string(Pick(1000)), static_cast<int64_t>(Pick(5)));
        return;
      }
      if (it != s.end() && !it->second.dir) return;
      spelled = it != s.end() ? it->second.path : candidate;
    }
  }

  std::vector<std::string> Keys(const State& s, int kind) {  // 0 files, 1 directories
    std::vector<std::string> out;
    for (const auto& [k, node] : s) {
      if (node.dir == (kind == 1)) out.push_back(k);
    }
    return out;
  }

  static void RemoveTree(State& s, const std::string& key) {
    for (auto it = s.begin(); it != s.end();) {
      if (it->first == key || it->first.starts_with(key + "/")) {
        it = s.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Mutate(State& s) {
    const auto files = Keys(s, 0);
    const auto dirs = Keys(s, 1);
    switch (Pick(10)) {
      case 0:
      case 1:
        AddRandom(s, Chance(15));
        break;
      case 2:  // edit content and size
        if (!files.empty()) {
          Node& f = s[files[Pick(files.size())]];
          f.seed += "'";
          f.size = static_cast<int64_t>(Pick(100));
          f.manifest = ID("manifest:" + f.seed);
        }
        break;
      case 3:  // remove a file
        if (!files.empty()) s.erase(files[Pick(files.size())]);
        break;
      case 4:  // remove a directory with everything below it
        if (!dirs.empty()) RemoveTree(s, dirs[Pick(dirs.size())]);
        break;
      case 5:  // respell a directory: every path below it changes
        if (!dirs.empty()) {
          const std::string key = dirs[Pick(dirs.size())];
          const std::string old = s[key].path;
          const size_t slash = old.rfind('/');
          const std::string prefix = slash == std::string::npos ? "" : old.substr(0, slash + 1);
          std::string name = old.substr(prefix.size());
          for (const auto& group : kSpellings) {
            if (std::find(group.begin(), group.end(), name) != group.end()) name = group[Pick(group.size())];
          }
          const std::string renamed = prefix + name;
          for (auto& [k, node] : s) {
            if (k == key || k.starts_with(key + "/")) node.path = renamed + node.path.substr(old.size());
          }
        }
        break;
      case 6:  // a file becomes a directory
        if (!files.empty()) {
          const std::string key = files[Pick(files.size())];
          const std::string path = s[key].path;
          s.erase(key);
          Add(s, path, true);
          if (Chance(70)) Add(s, path + "/" + Component(), false, "inner", 1);
        }
        break;
      case 7:  // a directory becomes a file
        if (!dirs.empty()) {
          const std::string key = dirs[Pick(dirs.size())];
          const std::string path = s[key].path;
          RemoveTree(s, key);
          Add(s, path, false, "was a directory", 3);
        }
        break;
      case 8:  // metadata set, changed or dropped
        if (!files.empty()) {
          Node& f = s[files[Pick(files.size())]];
          if (f.meta && Chance(40)) {
            f.meta.reset();
          } else {
            f.meta = FileMetadata{"doc/v1", "{\"v\":" + std::to_string(Pick(5)) + "}", {ID(std::to_string(Pick(3)))}};
          }
        }
        break;
      case 9:  // the same content stored anew
        if (!files.empty()) s[files[Pick(files.size())]].manifest = ID("again" + std::to_string(Pick(1000)));
        break;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(UpdateDirectoryTreesTest, IncrementalUpdateEqualsFullBuild) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    State base;
    const size_t size = gen.Pick(40);
    for (size_t i = 0; i < size; ++i) gen.AddRandom(base, gen.Chance(10));
    State next = base;
    const size_t mutations = 1 + gen.Pick(6);
    for (size_t i = 0; i < mutations; ++i) gen.Mutate(next);

    MemoryObjects objects;
    const std::string baseRoot = FullBuild(objects, base);
    auto r = Save(objects, baseRoot, base, next);
    ASSERT_TRUE(r.checks.has_value()) << "seed " << seed << ": " << r.checks.error().Message();
    ASSERT_TRUE(r.root.has_value()) << "seed " << seed << ": " << r.root.error().Message();
    EXPECT_EQ(*r.root, FullBuild(objects, next)) << "seed " << seed;

    // Without a base, every key changed: the same trees again.
    auto fromNothing = Save(objects, "", State{}, next);
    ASSERT_TRUE(fromNothing.root.has_value()) << "seed " << seed << ": " << fromNothing.root.error().Message();
    EXPECT_EQ(*fromNothing.root, *r.root) << "seed " << seed;
  }
}

}  // namespace update_test
}  // namespace quillomar::filetree
