#include "core/VersionControlLib/repository/filerows.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/repository/filerows_testing.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/base/uuid.h"

namespace quillomar::repository {
namespace filerows_test {

using filerows_testing::change;
using filerows_testing::directoryVersion;
using filerows_testing::filesCommit;
using filerows_testing::fileVersion;
using filerows_testing::hashOf;
using filerows_testing::idOf;
using filerows_testing::parentOf;

const Context bg = Context::Background();

TEST(FileRowIdentities, DerivedFromCommitAndKey) {
  const std::string commitID = hashOf('c');
  // Spelled out from the rule: UUID version 5 over "<commit> NUL file NUL <key>" in the OID namespace.
  auto oid = ParseUuid("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(oid);
  std::string rowName = commitID;
  rowName += '\0';
  rowName += "file";
  rowName += '\0';
  rowName += "docs/report.txt";
  EXPECT_EQ(fileRowID(commitID, "docs/report.txt"), NewV5(*oid, rowName).String());
  // Pinned: computed once by an independent UUID implementation.
  EXPECT_EQ(fileRowID(commitID, "docs/report.txt"), "a539dcc6-3c47-5c28-b1a2-84c24a37064a");
  EXPECT_EQ(fileChangeEventID(commitID, "added", "Docs/Report.txt"), "8c72b49f-b206-53d6-80c3-b694886673af");
  // Another commit or key gives another identity.
  EXPECT_NE(fileRowID(hashOf('d'), "docs/report.txt"), fileRowID(commitID, "docs/report.txt"));
  EXPECT_NE(fileChangeEventID(commitID, "deleted", "Docs/Report.txt"),
            fileChangeEventID(commitID, "added", "Docs/Report.txt"));
}

TEST(FileRowEvents, JSONKeysAndOmissions) {
  sharedChangeEvent added{"e1", "a.txt", "", "added", "", "r1", "", hashOf('a'), 5};
  EXPECT_EQ(*json::Marshal(added), "{\"id\":\"e1\",\"path\":\"a.txt\",\"changeType\":\"added\",\"newFileVersionId\":"
                                   "\"r1\",\"newContentHash\":\"" + hashOf('a') + "\",\"sizeDelta\":5}");
  sharedChangeEvent renamed{"e2", "b.txt", "a.txt", "renamed", "r0", "r1", "x", "x", 0};
  EXPECT_EQ(*json::Marshal(renamed),
            "{\"id\":\"e2\",\"path\":\"b.txt\",\"oldPath\":\"a.txt\",\"changeType\":\"renamed\",\"oldFileVersionId\":"
            "\"r0\",\"newFileVersionId\":\"r1\",\"oldContentHash\":\"x\",\"newContentHash\":\"x\",\"sizeDelta\":0}");
}

TEST(FileRowBounds, DirectoryKeyRanges) {
  const std::string top = "\xF4\x8F\xBF\xBF";
  struct Case {
    std::string directory, lower, upper;
  };
  for (const Case& c : std::vector<Case>{{"", "", top},
                                         {".", "", top},
                                         {"/", "", top},
                                         {"a", "a/", "a0"},
                                         {"/Docs/", "docs/", "docs0"},
                                         {"Docs/Sub", "docs/sub/", "docs/sub0"}}) {
    const keyBounds b = underBounds(c.directory);
    EXPECT_EQ(b.lower, c.lower) << c.directory;
    EXPECT_EQ(b.upper, c.upper) << c.directory;
  }
}

TEST(FileRowEquality, EveryFieldButTheIdentity) {
  filetree::sharedFileVersion v = fileVersion("Docs/a.json", hashOf('1'), 5);
  v.ModifiedAt = "2026-01-01T00:00:00.000000000Z";
  v.Metadata = filetree::FileMetadata{"s", "{\"a\": 1, \"b\": 2}", {}};
  filetree::FileVersion row;
  row.ID = "another identity";
  row.Path = v.Path;
  row.NormalizedPath = v.NormalizedPath;
  row.FileType = v.FileType;
  row.SizeBytes = 5;
  row.ModifiedAt = v.ModifiedAt;
  row.ContentHash = v.ContentHash;
  row.IsBinary = v.IsBinary;
  row.Metadata = filetree::FileMetadata{"s", "{\"b\":2,\"a\":1}", {}};  // the same payload, canonically
  EXPECT_TRUE(sameProjectedFile(v, row));

  std::vector<std::pair<std::string, std::function<void(filetree::FileVersion&)>>> breaks = {
      {"path spelling", [](filetree::FileVersion& r) { r.Path = "docs/a.json"; }},
      {"size", [](filetree::FileVersion& r) { r.SizeBytes = 6; }},
      {"time", [](filetree::FileVersion& r) { r.ModifiedAt = "2026-01-01T00:00:00Z"; }},
      {"manifest", [](filetree::FileVersion& r) { r.ManifestHash = hashOf('2'); }},
      {"binary", [](filetree::FileVersion& r) { r.IsBinary = !r.IsBinary; }},
      {"directory", [](filetree::FileVersion& r) { r.IsDirectory = true; }},
      {"metadata", [](filetree::FileVersion& r) { r.Metadata.reset(); }},
  };
  for (auto& [name, change] : breaks) {
    filetree::FileVersion broken = row;
    change(broken);
    EXPECT_FALSE(sameProjectedFile(v, broken)) << name;
  }
}

// A repository with commits inserted through the projection's writer.
class FileRows : public filerows_testing::repositoryFixture {
 protected:
  // Projects a commit with the given versions and listed changes; the parent is the commit's first parent.
  void project(const std::string& id, const commit::SharedCommit& c,
               const std::vector<filetree::sharedFileVersion>& versions,
               const std::vector<filetree::fileChange>& listed) {
    auto st = insertImportedFileCommit(bg, repo_, idOf(id), parentOf(c.Parents.empty() ? "" : c.Parents.front()),
                                       versions, c, listed);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The rows a commit sees, by key: identity and modification time.
  std::map<std::string, std::pair<std::string, std::string>> seen(const std::string& id) {
    auto rows = projectedFileRows(bg, repo_, idOf(id));
    EXPECT_TRUE(rows) << rows.error().Message();
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (rows) {
      for (const auto& [key, v] : *rows) out[key] = {v.ID, v.ModifiedAt};
    }
    return out;
  }

  std::string ownerBase(const std::string& id) {
    auto v = column("SELECT COALESCE(file_rows_commit_id, '-') || ' ' || COALESCE(file_rows_base_id, '-') "
                    "FROM commits WHERE id = ?",
                    id);
    return v.empty() ? "" : v.front();
  }

  // Ten files f0.txt .. f9.txt with content digit i.
  static std::vector<filetree::sharedFileVersion> tenFiles() {
    std::vector<filetree::sharedFileVersion> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back(fileVersion("f" + std::to_string(i) + ".txt", hashOf(static_cast<char>('0' + i)), 10));
    }
    return out;
  }
  static std::vector<filetree::fileChange> addedAll(const std::vector<filetree::sharedFileVersion>& vs) {
    std::vector<filetree::fileChange> out;
    for (const auto& v : vs) out.push_back(change("added", v.Path, "", "", v.ContentHash, v.SizeBytes));
    return out;
  }
  // The versions with the files at `indexes` given content 'a' + index and size 11.
  static std::vector<filetree::sharedFileVersion> modified(std::vector<filetree::sharedFileVersion> vs,
                                                           const std::vector<int>& indexes,
                                                           std::vector<filetree::fileChange>* listed) {
    for (int i : indexes) {
      auto& v = vs[static_cast<size_t>(i)];
      const std::string old = v.ContentHash;
      const int64_t oldSize = v.SizeBytes;
      v.ContentHash = hashOf(static_cast<char>('a' + i));
      v.SizeBytes = 11;
      if (listed) listed->push_back(change("modified", v.Path, v.Path, old, v.ContentHash, v.SizeBytes - oldSize));
    }
    return vs;
  }

  const std::string c0 = hashOf('0'), c1 = hashOf('1'), c2 = hashOf('2'), c3 = hashOf('3');
  const std::string t0 = "2026-01-01T10:00:00.000000000Z", t1 = "2026-01-02T10:00:00.000000000Z",
                    t2 = "2026-01-03T10:00:00.000000000Z", t3 = "2026-01-04T10:00:00.000000000Z";
};

TEST_F(FileRows, FirstCommitOwnsCompleteRowsAndListsAdditions) {
  const std::vector<filetree::sharedFileVersion> versions = {directoryVersion("Docs"),
                                                             fileVersion("Docs/Report.txt", hashOf('a'), 5)};
  const auto c = filesCommit({}, t0);
  // The changes object must list exactly the additions, in event order.
  auto wrong = fileTreeProjection(bg, repo_, idOf(c0), std::nullopt, versions, c,
                                  {change("added", "Docs/Report.txt", "", "", hashOf('a'), 5)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "file commit " + c0 + " lists changes that differ from its trees");

  const std::vector<filetree::fileChange> listed = {change("added", "Docs", "", "", "", 0),
                                                    change("added", "Docs/Report.txt", "", "", hashOf('a'), 5)};
  auto p = fileTreeProjection(bg, repo_, idOf(c0), std::nullopt, versions, c, listed);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(p->plan.reusesParentRows);
  EXPECT_EQ(p->plan.rowsBase, std::nullopt);
  ASSERT_EQ(p->plan.ownedRows.size(), 2u);
  EXPECT_TRUE(p->plan.deletionRows.empty());
  EXPECT_EQ(p->plan.ownedRows[1].ID, fileRowID(c0, "docs/report.txt"));
  EXPECT_EQ(p->plan.ownedRows[1].ModifiedAt, t0);
  ASSERT_EQ(p->events.size(), 2u);
  EXPECT_EQ(p->events[1],
            (sharedChangeEvent{fileChangeEventID(c0, "added", "Docs/Report.txt"), "Docs/Report.txt", "", "added", "",
                               fileRowID(c0, "docs/report.txt"), "", hashOf('a'), 5}));

  project(c0, c, versions, listed);
  EXPECT_EQ(ownerBase(c0), "- -");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions WHERE commit_id = ?", c0), 2);
  EXPECT_EQ(column("SELECT new_file_version_id FROM change_events WHERE commit_id = ? ORDER BY path", c0),
            (std::vector<std::string>{fileRowID(c0, "docs"), fileRowID(c0, "docs/report.txt")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM commit_graph WHERE commit_id = ?", c0), 1);
}

TEST_F(FileRows, DeltaRowsAreMeasuredAgainstTheBase) {
  const auto base = tenFiles();
  project(c0, filesCommit({}, t0), base, addedAll(base));

  // c1 changes f1: one owned row on top of c0's complete rows.
  std::vector<filetree::fileChange> listed1;
  const auto v1 = modified(base, {1}, &listed1);
  project(c1, filesCommit({c0}, t1), v1, listed1);
  EXPECT_EQ(ownerBase(c1), "- " + c0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions WHERE commit_id = ?", c1), 1);
  auto rows1 = seen(c1);
  EXPECT_EQ(rows1["f1.txt"], std::make_pair(fileRowID(c1, "f1.txt"), t1));
  EXPECT_EQ(rows1["f2.txt"], std::make_pair(fileRowID(c0, "f2.txt"), t0));

  // c2 changes f2 and keeps f1 as c1 left it: f1 still differs from the base, so c2 owns it again under its own
  // identity, with c1's modification time.
  std::vector<filetree::fileChange> listed2;
  const auto v2 = modified(v1, {2}, &listed2);
  project(c2, filesCommit({c1}, t2), v2, listed2);
  EXPECT_EQ(ownerBase(c2), "- " + c0);
  auto rows2 = seen(c2);
  EXPECT_EQ(rows2.size(), 10u);
  EXPECT_EQ(rows2["f1.txt"], std::make_pair(fileRowID(c2, "f1.txt"), t1));
  EXPECT_EQ(rows2["f2.txt"], std::make_pair(fileRowID(c2, "f2.txt"), t2));
  EXPECT_EQ(rows2["f3.txt"], std::make_pair(fileRowID(c0, "f3.txt"), t0));
  EXPECT_EQ(column("SELECT normalized_path FROM file_versions WHERE commit_id = ? ORDER BY 1", c2),
            (std::vector<std::string>{"f1.txt", "f2.txt"}));
  // The event of f2 names c1's row (seen through the base) as old and c2's own row as new.
  EXPECT_EQ(column("SELECT old_file_version_id || ' ' || new_file_version_id FROM change_events WHERE commit_id = ?",
                   c2),
            (std::vector<std::string>{fileRowID(c0, "f2.txt") + " " + fileRowID(c2, "f2.txt")}));
}

TEST_F(FileRows, HalfTheEntriesIsTheMostADeltaHolds) {
  const auto base = tenFiles();
  project(c0, filesCommit({}, t0), base, addedAll(base));
  struct Case {
    std::vector<int> changed;
    std::string rowsBase;
    size_t owned;
  };
  for (const Case& k : {Case{{0, 1, 2, 3, 4}, c0, 5}, Case{{0, 1, 2, 3, 4, 5}, "", 10}}) {
    std::vector<filetree::fileChange> listed;
    const auto v = modified(base, k.changed, &listed);
    auto p = fileTreeProjection(bg, repo_, idOf(c1), parentOf(c0), v, filesCommit({c0}, t1), listed);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->plan.rowsBase, parentOf(k.rowsBase)) << k.changed.size();
    EXPECT_EQ(p->plan.ownedRows.size(), k.owned) << k.changed.size();
    if (!k.rowsBase.empty()) {
      EXPECT_EQ(p->plan.ownedRows.back().ID, fileRowID(c1, "f4.txt"));
      EXPECT_EQ(p->plan.ownedRows.back().ModifiedAt, t1);
    }
    // In complete rows every entry is the commit's own, also the unchanged ones the events do not name.
    if (k.rowsBase.empty()) {
      EXPECT_EQ(p->plan.ownedRows[9].ID, fileRowID(c1, "f9.txt"));
      EXPECT_EQ(p->plan.ownedRows[9].ModifiedAt, t0);  // unchanged entries keep their time in complete rows too
    }
  }
}

TEST_F(FileRows, EqualTreeReusesTheParentsOwner) {
  const auto base = tenFiles();
  project(c0, filesCommit({}, t0), base, addedAll(base));
  std::vector<filetree::fileChange> listed1;
  const auto v1 = modified(base, {1}, &listed1);
  project(c1, filesCommit({c0}, t1), v1, listed1);

  auto soft = filesCommit({c1}, t2);
  soft.Kind = "soft_commit";
  soft.Restorable = false;
  auto p = fileTreeProjection(bg, repo_, idOf(c2), parentOf(c1), v1, soft, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->plan.reusesParentRows);
  EXPECT_TRUE(p->events.empty());
  project(c2, soft, v1, {});
  EXPECT_EQ(ownerBase(c2), c1 + " " + c0);  // the owner's base is recorded as well
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions WHERE commit_id = ?", c2), 0);
  EXPECT_EQ(seen(c2), seen(c1));  // unchanged entries keep the parent's times

  // A child of a reusing commit resolves to the same owner, not to the reusing commit.
  project(c3, filesCommit({c2}, t3), v1, {});
  EXPECT_EQ(ownerBase(c3), c1 + " " + c0);

  // A commit equal to its parent that lists changes is refused and writes nothing.
  const std::string c4 = hashOf('4');
  auto refused = insertImportedFileCommit(bg, repo_, idOf(c4), parentOf(c3), v1, filesCommit({c3}, t3),
                                          {change("modified", "f1.txt", "f1.txt", hashOf('b'), hashOf('b'), 0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id = ?", c4), 0);
}

TEST_F(FileRows, RenameAndDeletionInADelta) {
  const auto base = tenFiles();
  project(c0, filesCommit({}, t0), base, addedAll(base));
  // f0.txt moves to g.txt with its content; f9.txt is deleted.
  auto v = base;
  v.pop_back();
  v[0] = fileVersion("g.txt", hashOf('0'), 10);
  const std::vector<filetree::fileChange> listed = {change("deleted", "f9.txt", "f9.txt", hashOf('9'), "", -10),
                                                    change("renamed", "g.txt", "f0.txt", hashOf('0'), hashOf('0'), 0)};
  auto p = fileTreeProjection(bg, repo_, idOf(c1), parentOf(c0), v, filesCommit({c0}, t1), listed);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->plan.rowsBase, idOf(c0));
  ASSERT_EQ(p->plan.ownedRows.size(), 1u);
  EXPECT_EQ(p->plan.ownedRows[0].ID, fileRowID(c1, "g.txt"));
  std::vector<std::string> deleted;
  for (const auto& d : p->plan.deletionRows) deleted.push_back(d.NormalizedPath + " " + d.ID);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"f0.txt " + fileRowID(c1, "f0.txt"),
                                               "f9.txt " + fileRowID(c1, "f9.txt")}));
  ASSERT_EQ(p->events.size(), 2u);
  EXPECT_EQ(p->events[0].OldFileVersionID, fileRowID(c0, "f9.txt"));
  EXPECT_EQ(p->events[0].NewFileVersionID, "");
  EXPECT_EQ(p->events[1].OldFileVersionID, fileRowID(c0, "f0.txt"));
  EXPECT_EQ(p->events[1].NewFileVersionID, fileRowID(c1, "g.txt"));

  project(c1, filesCommit({c0}, t1), v, listed);
  auto rows = seen(c1);
  EXPECT_EQ(rows.size(), 9u);
  EXPECT_FALSE(rows.contains("f0.txt"));
  EXPECT_FALSE(rows.contains("f9.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions WHERE commit_id = ? AND is_deleted = 1", c1), 2);
}

TEST_F(FileRows, TwoCommitsOwningTheSameEntryGetDifferentIdentities) {
  const std::vector<filetree::sharedFileVersion> one = {fileVersion("a.txt", hashOf('a'), 1)};
  const auto listed = addedAll(one);
  auto a = fileTreeProjection(bg, repo_, idOf(c0), std::nullopt, one, filesCommit({}, t0), listed);
  auto b = fileTreeProjection(bg, repo_, idOf(c1), std::nullopt, one, filesCommit({}, t0), listed);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->plan.ownedRows[0].ID, b->plan.ownedRows[0].ID);
  EXPECT_NE(a->events[0].ID, b->events[0].ID);
}

TEST_F(FileRows, ListingsBelowAndInADirectory) {
  const std::vector<filetree::sharedFileVersion> vs = {
      fileVersion("a.txt", hashOf('1'), 1),         directoryVersion("a"),
      fileVersion("a/x", hashOf('2'), 1),           directoryVersion("a/b"),
      fileVersion("a/b/z", hashOf('3'), 1),         directoryVersion("ab"),
      fileVersion("ab/y", hashOf('4'), 1),          directoryVersion("Docs"),
      fileVersion("Docs/a.json", hashOf('5'), 1),   fileVersion("Docs/c.JSON", hashOf('6'), 1),
      fileVersion("Docs/.json", hashOf('7'), 1),    fileVersion("Docs/z.json", hashOf('8'), 1),
      fileVersion("Docs/\xC3\xBC.json", hashOf('9'), 1), directoryVersion("Docs/sub"),
      fileVersion("Docs/sub/b.json", hashOf('a'), 1), fileVersion("Docs/Bl\xC3\xB6.md", hashOf('b'), 1),
      directoryVersion("\xE6\x97\xA5\xE6\x9C\xAC"),    directoryVersion("\xE6\x97\xA5\xE6\x9C\xAC/a"),
      fileVersion("\xE6\x97\xA5\xE6\x9C\xAC/a/b.md", hashOf('c'), 1),
      fileVersion("\xE6\x97\xA5\xE6\x9C\xAC/c.md", hashOf('d'), 1)};
  std::vector<filetree::fileChange> listed;
  {
    filetree::FileMap files;
    for (const auto& v : vs) {
      filetree::File f;
      f.Path = v.Path;
      f.NormalizedPath = v.NormalizedPath;
      f.ContentHash = v.ContentHash;
      f.SizeBytes = v.SizeBytes;
      f.IsDirectory = v.EntryType == "directory";
      files[v.NormalizedPath] = f;
    }
    for (const auto& d : filetree::buildChangeEvents({}, files)) listed.push_back(filetree::fileChangeFor(d));
  }
  project(c0, filesCommit({}, t0), vs, listed);

  auto paths = [](const Result<std::vector<filetree::FileVersion>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      for (const auto& v : *r) out.push_back(v.Path);
    }
    return out;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(paths(FilesUnderAtCommit(bg, repo_, idOf(c0), "a", "", 0)), (L{"a/b/z", "a/x"}));
  EXPECT_EQ(paths(FilesUnderAtCommit(bg, repo_, idOf(c0), "/a/", "a/b/z", 0)), (L{"a/x"}));   // strictly after
  EXPECT_EQ(paths(FilesUnderAtCommit(bg, repo_, idOf(c0), "a", "0", 0)), (L{"a/b/z", "a/x"}));  // before the range
  EXPECT_EQ(paths(FilesUnderAtCommit(bg, repo_, idOf(c0), "a", "", 1)), (L{"a/b/z"}));
  EXPECT_EQ(paths(FilesUnderAtCommit(bg, repo_, idOf(c0), "", "Docs/Sub/B.json", 5)),
            (L{"Docs/z.json", "Docs/\xC3\xBC.json", "\xE6\x97\xA5\xE6\x9C\xAC/a/b.md", "\xE6\x97\xA5\xE6\x9C\xAC/c.md"}));

  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "docs", ".json", "", 0)),
            (L{"Docs/a.json", "Docs/z.json", "Docs/\xC3\xBC.json"}));  // names ordered by bytes
  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "Docs", ".json", "a", 1)), (L{"Docs/z.json"}));
  // The suffix is counted in characters: "ö.md" leaves the name "Bl".
  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "docs", "\xC3\xB6.md", "B", 0)), (L{"Docs/Bl\xC3\xB6.md"}));
  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "docs", "\xC3\xB6.md", "Bl", 0)), L{});
  // Direct children below a directory whose name has multi-byte characters.
  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "\xE6\x97\xA5\xE6\x9C\xAC", ".md", "", 0)),
            (L{"\xE6\x97\xA5\xE6\x9C\xAC/c.md"}));
  EXPECT_EQ(paths(NamedFilesInAtCommit(bg, repo_, idOf(c0), "", ".txt", "", 0)), (L{"a.txt"}));

  auto missing = NamedFilesInAtCommit(bg, repo_, idOf(c1), "a", ".x", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "file commit " + c1 + " is not available in the repository projection");
}

}  // namespace filerows_test
}  // namespace quillomar::repository
