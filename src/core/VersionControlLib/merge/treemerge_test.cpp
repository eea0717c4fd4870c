#include "core/VersionControlLib/merge/treemerge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/mergepaths.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/sha256.h"

namespace quillomar::merge {
namespace treemerge_test {

using filetree::sharedFileVersion;
using filetree::SharedFileVersionMap;
using Decisions = std::map<std::string, std::string>;

sharedFileVersion File(const std::string& path, const std::string& content) {
  sharedFileVersion v;
  v.Path = path;
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = "text";
  v.EntryType = "file";
  v.ContentHash = Sha256Hex(content);
  v.ManifestHash = Sha256Hex("manifest " + content);
  v.SizeBytes = static_cast<int64_t>(content.size());
  return v;
}

sharedFileVersion Dir(const std::string& path) {
  sharedFileVersion v;
  v.Path = path;
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = "Doveza";
  v.EntryType = "directory";
  return v;
}

SharedFileVersionMap Tree(std::vector<sharedFileVersion> entries) {
  SharedFileVersionMap out;
  for (auto& e : entries) out[e.NormalizedPath] = std::move(e);
  return out;
}

// Paths of a tree, as spelled, in key order.
std::vector<std::string> Paths(const SharedFileVersionMap& tree) {
  std::vector<std::string> out;
  for (const auto& s : filetree::sortedSharedFiles(tree)) out.push_back(s.Path);
  return out;
}

struct Merged {
  std::vector<FileConflict> conflicts;
  fileTreeMerger merger;
  Status status = Ok();
};

Merged Merge(const SharedFileVersionMap& base, const SharedFileVersionMap& local, const SharedFileVersionMap& origin,
             const Decisions& decisions, FileCombineFunc combine = nullptr,
             FileRebaseMetadataResolver resolver = nullptr) {
  Merged m;
  m.conflicts = analyzeFileTreeConflicts(base, local, origin);
  m.merger = newFileTreeMerger(base, local, origin, m.conflicts, decisions);
  m.merger.combine = std::move(combine);
  m.status = m.merger.apply(base, local, resolver);
  return m;
}

const std::vector<std::string> kAllChoices = {"use_origin", "use_local", "keep_both"};

TEST(FileTreeMerge, SameChangesOnBothSidesAreNoConflict) {
  const auto base = Tree({File("a.txt", "a"), File("b.txt", "b"), File("Case.txt", "c")});
  const auto local = Tree({File("b.txt", "B"), File("case.txt", "c"), File("new.txt", "n")});
  const auto origin = Tree({File("b.txt", "B"), File("Case.txt", "c")});
  auto m = Merge(base, local, origin, {});
  ASSERT_TRUE(m.status) << m.status.error().Message();
  EXPECT_TRUE(m.conflicts.empty());
  // a.txt deleted on both sides; the letter-case change alone is no change, so the origin spelling stays.
  EXPECT_EQ(Paths(m.merger.tree), (std::vector<std::string>{"b.txt", "Case.txt", "new.txt"}));
}

TEST(FileTreeMerge, LocalEditOfAFileOriginDeleted) {
  const auto base = Tree({File("Notes.txt", "v1")});
  const auto local = Tree({File("Notes.txt", "local")});
  const SharedFileVersionMap origin;
  auto conflicts = analyzeFileTreeConflicts(base, local, origin);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], (FileConflict{"Notes.txt", "Notes.txt", "Notes.txt", false, false, true, kAllChoices}));

  auto kept = Merge(base, local, origin, {{"notes.txt", "keep_both"}});
  ASSERT_TRUE(kept.status) << kept.status.error().Message();
  EXPECT_EQ(Paths(kept.merger.tree), (std::vector<std::string>{"Notes ver2.txt"}))
      << "numbered although Notes.txt is free";
  EXPECT_EQ(kept.merger.renames, (std::map<std::string, std::string>{{"Notes.txt", "Notes ver2.txt"}}));
  EXPECT_EQ(kept.merger.tree.at("notes ver2.txt").NormalizedPath, "notes ver2.txt");

  auto local1 = Merge(base, local, origin, {{"Notes.txt", "  use_local\t"}});
  ASSERT_TRUE(local1.status) << local1.status.error().Message();
  EXPECT_EQ(local1.merger.tree.at("notes.txt").ContentHash, Sha256Hex("local"));

  auto origin1 = Merge(base, local, origin, {{"notes.txt", "use_origin"}});
  ASSERT_TRUE(origin1.status);
  EXPECT_TRUE(origin1.merger.tree.empty());
}

TEST(FileTreeMerge, OriginEditOfAFileLocalDeleted) {
  const auto base = Tree({File("Notes.txt", "v1")});
  const SharedFileVersionMap local;
  const auto origin = Tree({File("NOTES.txt", "origin")});
  auto conflicts = analyzeFileTreeConflicts(base, local, origin);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], (FileConflict{"NOTES.txt", "NOTES.txt", "NOTES.txt", false, true, false,
                                        {"use_origin", "use_local"}}));
  auto kept = Merge(base, local, origin, {{"notes.txt", "keep_both"}});
  ASSERT_TRUE(kept.status) << kept.status.error().Message();
  EXPECT_EQ(Paths(kept.merger.tree), (std::vector<std::string>{"NOTES.txt"}));
  EXPECT_TRUE(kept.merger.renames.empty());
}

TEST(FileTreeMerge, KeptBothCopyOfANumberedFileTakesTheNextNumber) {
  const auto base = Tree({File("Notes ver2.txt", "v1")});
  const auto local = Tree({File("Notes ver2.txt", "local")});
  const auto origin = Tree({File("Notes ver2.txt", "origin")});
  auto m = Merge(base, local, origin, {{"notes ver2.txt", "keep_both"}});
  ASSERT_TRUE(m.status) << m.status.error().Message();
  EXPECT_EQ(Paths(m.merger.tree), (std::vector<std::string>{"Notes ver2.txt", "Notes ver3.txt"}));
  EXPECT_EQ(m.merger.tree.at("notes ver2.txt").ContentHash, Sha256Hex("origin"));
  EXPECT_EQ(m.merger.tree.at("notes ver3.txt").ContentHash, Sha256Hex("local"));
}

TEST(FileTreeMerge, LocalFileInsideAFolderOriginTurnedIntoAFile) {
  const auto base = Tree({Dir("Data"), File("Data/old.csv", "old")});
  const auto local = Tree({Dir("Data"), File("Data/old.csv", "old"), File("Data/new.csv", "new")});
  const auto origin = Tree({File("DATA", "now a file")});
  auto conflicts = analyzeFileTreeConflicts(base, local, origin);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], (FileConflict{"data", "Data", "DATA", true, false, false, kAllChoices}));

  auto useLocal = Merge(base, local, origin, {{"data", "use_local"}});
  ASSERT_TRUE(useLocal.status) << useLocal.status.error().Message();
  EXPECT_EQ(Paths(useLocal.merger.tree), (std::vector<std::string>{"Data/new.csv"}))
      << "the origin file goes, unchanged local files are not brought back";

  auto useOrigin = Merge(base, local, origin, {{"data", "use_origin"}});
  ASSERT_TRUE(useOrigin.status) << useOrigin.status.error().Message();
  EXPECT_EQ(Paths(useOrigin.merger.tree), (std::vector<std::string>{"DATA"}));

  auto keepBoth = Merge(base, local, origin, {{"data", "keep_both"}});
  ASSERT_TRUE(keepBoth.status) << keepBoth.status.error().Message();
  EXPECT_EQ(Paths(keepBoth.merger.tree), (std::vector<std::string>{"DATA", "Data ver2/new.csv"}));
  EXPECT_EQ(keepBoth.merger.renames, (std::map<std::string, std::string>{{"Data", "Data ver2"}}));

  auto combine = Merge(base, local, origin, {{"data", "combine"}},
                       [](std::string_view) -> Result<sharedFileVersion> { return sharedFileVersion{}; });
  ASSERT_FALSE(combine.status);
  EXPECT_EQ(combine.status.error().Message(), "data cannot be combined; choose this device or Team version");
}

TEST(FileTreeMerge, DecisionsAndCombine) {
  const auto base = Tree({File("a.txt", "a"), File("b.txt", "b")});
  const auto local = Tree({File("a.txt", "A1"), File("b.txt", "B1")});
  const auto origin = Tree({File("a.txt", "A2"), File("b.txt", "B2")});

  auto undecided = Merge(base, local, origin, {{"a.txt", "use_local"}});
  ASSERT_FALSE(undecided.status);
  EXPECT_EQ(undecided.status.error().Message(), "resolution required for b.txt");
  auto unknown = Merge(base, local, origin, {{"a.txt", "use_local"}, {"b.txt", "both please"}});
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().Message(), "resolution required for b.txt");

  auto noCombiner = Merge(base, local, origin, {{"a.txt", "combine"}, {"b.txt", "use_origin"}});
  ASSERT_FALSE(noCombiner.status);
  EXPECT_EQ(noCombiner.status.error().Message(), "a.txt cannot be combined; choose this device or Team version");

  auto combined = Merge(base, local, origin, {{"a.txt", "combine"}, {"b.txt", "use_origin"}},
                        [](std::string_view key) -> Result<sharedFileVersion> {
                          auto v = File("A.TXT", "combined");
                          v.NormalizedPath = "elsewhere";
                          EXPECT_EQ(key, "a.txt");
                          return v;
                        });
  ASSERT_TRUE(combined.status) << combined.status.error().Message();
  EXPECT_EQ(combined.merger.tree.at("a.txt").ContentHash, Sha256Hex("combined"));
  EXPECT_EQ(combined.merger.tree.at("a.txt").NormalizedPath, "a.txt");
  EXPECT_EQ(combined.merger.tree.at("b.txt").ContentHash, Sha256Hex("B2"));

  auto failing = Merge(base, local, origin, {{"a.txt", "combine"}, {"b.txt", "use_origin"}},
                       [](std::string_view) -> Result<sharedFileVersion> { return Fail(Error("no merge today")); });
  ASSERT_FALSE(failing.status);
  EXPECT_EQ(failing.status.error().Message(), "no merge today");
}

TEST(FileTreeMerge, MetadataResolverAndFolderSpellings) {
  const SharedFileVersionMap base;
  const auto local = Tree({File("docs/plan.txt", "p"), File("docs/Sub/x.txt", "x")});
  const auto origin = Tree({Dir("Docs"), Dir("Docs/SUB"), File("Docs/readme.txt", "r")});
  std::vector<std::string> offered;
  const FileRebaseMetadataResolver resolver =
      [&](const FileRebaseMetadataRequest& r) -> Result<filetree::FileMetadata> {
    offered.push_back(r.SourcePath);
    EXPECT_EQ(r.SourcePath, r.TargetPath);
    EXPECT_FALSE(r.Metadata.has_value());
    filetree::FileMetadata md;
    if (r.SourcePath == "Docs/plan.txt") md.Schema = "plan";
    return md;
  };
  auto m = Merge(base, local, origin, {}, nullptr, resolver);
  ASSERT_TRUE(m.status) << m.status.error().Message();
  EXPECT_EQ(Paths(m.merger.tree),
            (std::vector<std::string>{"Docs", "Docs/plan.txt", "Docs/readme.txt", "Docs/SUB", "Docs/SUB/x.txt"}));
  EXPECT_EQ(offered, (std::vector<std::string>{"Docs/plan.txt", "Docs/readme.txt", "Docs/SUB/x.txt"}));
  ASSERT_TRUE(m.merger.tree.at("docs/plan.txt").Metadata.has_value());
  EXPECT_EQ(m.merger.tree.at("docs/plan.txt").Metadata->Schema, "plan");
  EXPECT_FALSE(m.merger.tree.at("docs/readme.txt").Metadata.has_value());

  auto failing = Merge(base, local, origin, {}, nullptr,
                       [](const FileRebaseMetadataRequest&) -> Result<filetree::FileMetadata> {
                         return Fail(Error("resolver failed"));
                       });
  ASSERT_FALSE(failing.status);
  EXPECT_EQ(failing.status.error().Message(), "resolver failed");
}

TEST(FileTreeMerge, AFileWhereAFolderShouldBeIsRefused) {
  // Local adds a file under a folder that origin turned into a file. With the structural conflict decided the tree
  // is sound; a merger run without it applies the local file below the origin file, and the path check refuses it.
  const auto base = Tree({Dir("d")});
  const auto local = Tree({Dir("d"), File("d/f.txt", "f")});
  const auto origin = Tree({File("d", "file")});
  auto m = Merge(base, local, origin, {{"d", "use_local"}});
  ASSERT_TRUE(m.status) << m.status.error().Message();
  fileTreeMerger bad = newFileTreeMerger(base, local, origin, {}, {});
  auto st = bad.apply(base, local, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file/directory path conflict between \"d\" and \"d/f.txt\"");
}

// The pairwise scan of every local change against every origin change, as the reference for the indexed one.
std::vector<FileConflict> PairwiseReference(const SharedFileVersionMap& base, const SharedFileVersionMap& local,
                                            const SharedFileVersionMap& origin) {
  auto find = [](const SharedFileVersionMap& t, const std::string& k) -> const sharedFileVersion* {
    auto it = t.find(k);
    return it == t.end() ? nullptr : &it->second;
  };
  auto holds = [](const SharedFileVersionMap& t, const std::string& k) {
    for (const auto& kv : t) {
      if (kv.first == k || kv.first.starts_with(k + "/")) return true;
    }
    return false;
  };
  std::vector<FileConflict> out;
  std::vector<std::string> lc, oc;
  for (const auto& key : filetree::fileTreeKeys({&base, &local, &origin})) {
    const auto *b = find(base, key), *l = find(local, key), *o = find(origin, key);
    const bool ls = filetree::sameSharedFile(l, b), os = filetree::sameSharedFile(o, b);
    if (!ls) lc.push_back(key);
    if (!os) oc.push_back(key);
    if (ls || os || filetree::sameSharedFile(l, o)) continue;
    FileConflict c;
    c.Path = o ? o->Path : l->Path;
    c.LocalRoot = c.OriginRoot = c.Path;
    c.Structural = l && o && l->isDirectory() != o->isDirectory();
    c.LocalDeleted = !l;
    c.OriginDeleted = !o;
    c.Choices = l ? kAllChoices : std::vector<std::string>{"use_origin", "use_local"};
    out.push_back(c);
  }
  for (const auto& lk : lc) {
    for (const auto& ok : oc) {
      if (lk == ok) continue;
      const bool lAnc = ok.starts_with(lk + "/");
      if (!lAnc && !lk.starts_with(ok + "/")) continue;
      const std::string& anc = lAnc ? lk : ok;
      const std::string& desc = lAnc ? ok : lk;
      if (!find(lAnc ? origin : local, desc)) continue;
      const auto* a = find(lAnc ? local : origin, anc);
      if (a && a->isDirectory()) continue;
      auto root = [&](const SharedFileVersionMap& t, const std::string& changed) {
        if (auto* e = find(t, anc)) return e->Path;
        if (auto* e = find(t, changed)) return filetree::pathPrefixWithOriginalCase(e->Path, anc);
        return anc;
      };
      FileConflict c{anc, root(local, lk), root(origin, ok), true, !holds(local, anc), !holds(origin, anc),
                     holds(local, anc) ? kAllChoices : std::vector<std::string>{"use_origin", "use_local"}};
      bool replaced = false;
      for (auto& e : out) {
        if (pathrules::NormalizeRelativePath(e.Path) == anc) {
          e = c;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FileConflict& a, const FileConflict& b) {
    return pathrules::NormalizeRelativePath(a.Path) < pathrules::NormalizeRelativePath(b.Path);
  });
  return out;
}

TEST(FileTreeMerge, IndexedStructuralScanMatchesThePairwiseScan) {
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"a", "B", "a!", "c"};
  auto randomTree = [&](const std::string& caseTag) {
    std::vector<sharedFileVersion> entries;
    std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
      for (const auto& n : names) {
        const int pick = static_cast<int>(rng() % 4);
        std::string name = n;
        if (caseTag == "upper" && rng() % 2 == 0) {
          for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        const std::string path = dir.empty() ? name : dir + "/" + name;
        if (pick == 0) continue;
        if (pick == 1 || depth == 2) {
          entries.push_back(File(path, std::to_string(rng() % 2)));
        } else {
          entries.push_back(Dir(path));
          fill(path, depth + 1);
        }
      }
    };
    fill("", 0);
    return Tree(std::move(entries));
  };
  int withStructural = 0;
  for (int round = 0; round < 300; round++) {
    const auto base = randomTree("lower");
    const auto local = randomTree("upper");
    const auto origin = randomTree("upper");
    const auto got = analyzeFileTreeConflicts(base, local, origin);
    ASSERT_EQ(got, PairwiseReference(base, local, origin)) << "round " << round;
    for (const auto& c : got) withStructural += c.Structural ? 1 : 0;
  }
  EXPECT_GT(withStructural, 100) << "the trees should produce structural conflicts";
}

TEST(FileConflictJSON, LeavesOutEmptyRootsAndFalseStructural) {
  std::string out;
  json::Writer w(out);
  ToJSON(w, FileConflict{"a.txt", "", "", false, true, false, {"use_origin", "use_local"}});
  EXPECT_EQ(out,
            R"({"path":"a.txt","localDeleted":true,"originDeleted":false,"choices":["use_origin","use_local"]})");
}

}  // namespace treemerge_test
}  // namespace quillomar::merge
