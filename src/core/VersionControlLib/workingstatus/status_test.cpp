#include "core/VersionControlLib/workingstatus/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/filerows_testing.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"

namespace quillomar::workingstatus {
namespace status_test {

using repository::filerows_testing::directoryVersion;
using repository::filerows_testing::fileVersion;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

File file(std::string path, std::string_view content) {
  File f;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.Path = std::move(path);
  f.FileType = "Text";
  f.ContentHash = Sha256Hex(content);
  f.SizeBytes = static_cast<int64_t>(content.size());
  f.ModifiedAt = Time::FromUnix(1700000000);
  return f;
}

FileVersion saved(std::string path, std::string_view content) {
  FileVersion v;
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.Path = std::move(path);
  v.FileType = "Text";
  v.ContentHash = Sha256Hex(content);
  v.SizeBytes = static_cast<int64_t>(content.size());
  v.ModifiedAt = "2026-01-02 03:04:05";
  return v;
}

filetree::FileVersionMap savedMap(std::vector<FileVersion> vs) {
  filetree::FileVersionMap m;
  for (FileVersion& v : vs) {
    std::string key = v.NormalizedPath;
    m.emplace(std::move(key), std::move(v));
  }
  return m;
}

std::vector<std::string> summary(const WorkingTreeStatus& st) {
  std::vector<std::string> out;
  for (const HistoryChange& c : st.Changes) out.push_back(c.ChangeType + " " + c.OldPath + " -> " + c.Path);
  return out;
}

TEST(SelectionKey, IsPinnedAndCoversOnlyTheStableFields) {
  changeEventDraft d;
  d.ID = "one";
  d.ChangeType = "added";
  d.Path = "Notes/A.txt";
  d.NewNormalizedPath = "notes/a.txt";
  d.NewContentHash = Sha256Hex("hello\n");
  ASSERT_EQ(d.NewContentHash, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  const std::string key = selectionKeyForDraft(false, d);
  EXPECT_EQ(key, "7334c39d3527a9d70a9d2af30d8ec5ab3eac521f80cae28d7b211a8aea41761d");

  // Identity, spelling and size take no part; the directory flag and every hashed field do.
  changeEventDraft same = d;
  same.ID = "two";
  same.Path = "notes/a.txt";
  same.SizeDelta = 99;
  EXPECT_EQ(selectionKeyForDraft(false, same), key);
  EXPECT_NE(selectionKeyForDraft(true, d), key);
  changeEventDraft moved = d;
  moved.OldNormalizedPath = "notes/a.txt";
  moved.NewNormalizedPath = "";
  EXPECT_NE(selectionKeyForDraft(false, moved), key);
}

TEST(TreeStatus, ChangesAndCounts) {
  struct Case {
    std::string name;
    filetree::FileVersionMap saved;
    std::vector<File> entries;
    std::vector<std::string> changes;
    int64_t fileCount, atomic;
  };
  const std::vector<Case> cases = {
      {"rename without a change of content", savedMap({saved("a.txt", "x")}), {file("b.txt", "x")},
       {"renamed a.txt -> b.txt"}, 1, 1},
      {"rename with changed content", savedMap({saved("a.txt", "x")}), {file("b.txt", "y")},
       {"deleted a.txt -> a.txt", "added  -> b.txt"}, 1, 2},
      {"two copies of one deleted file", savedMap({saved("old.txt", "x")}), {file("b.txt", "x"), file("a.txt", "x")},
       {"renamed old.txt -> a.txt", "added  -> b.txt"}, 2, 2},
      {"new directory with two files", {}, {file("docs/one.txt", "1"), file("docs/two.txt", "2")},
       {"added  -> docs", "added  -> docs/one.txt", "added  -> docs/two.txt"}, 2, 2},
      {"unchanged", savedMap({saved("a.txt", "x")}), {file("a.txt", "x")}, {}, 1, 0},
  };
  for (const Case& c : cases) {
    const WorkingTreeStatus st = treeStatus(c.entries, "head", true, c.saved);
    EXPECT_EQ(summary(st), c.changes) << c.name;
    EXPECT_EQ(st.FileCount, c.fileCount) << c.name;
    EXPECT_EQ(st.ChangedFileCount, c.atomic) << c.name;
    EXPECT_EQ(st.HasChanges, !c.changes.empty()) << c.name;
    EXPECT_EQ(st.HeadCommitID, "head");
  }

  // Without the ref, even an empty tree has changes.
  EXPECT_TRUE(treeStatus({}, "", false, {}).HasChanges);

  // Change fields come from the current entry, else from the saved version.
  const WorkingTreeStatus st = treeStatus({file("b.txt", "yy")}, "head", true, savedMap({saved("a.txt", "x")}));
  ASSERT_EQ(st.Changes.size(), 2u);
  const HistoryChange& deleted = st.Changes[0];
  EXPECT_EQ(deleted.Modified, "2026-01-02 03:04:05");
  EXPECT_EQ(deleted.SizeDelta, -1);
  EXPECT_EQ(deleted.NewHash, "");
  const HistoryChange& added = st.Changes[1];
  EXPECT_EQ(added.Modified, FormatDBTime(Time::FromUnix(1700000000)));
  EXPECT_EQ(added.SizeDelta, 2);
  EXPECT_EQ(added.OldPath, "");
  // Two computations: same keys, new identities.
  const WorkingTreeStatus again = treeStatus({file("b.txt", "yy")}, "head", true, savedMap({saved("a.txt", "x")}));
  EXPECT_EQ(again.Changes[1].SelectionKey, added.SelectionKey);
  EXPECT_NE(again.Changes[1].ID, added.ID);
}

TEST(AtomicCount, DirectoriesCountOnlyWhenEmpty) {
  HistoryChange dir;
  dir.Path = "Docs/";
  dir.IsDirectory = true;
  HistoryChange inside;
  inside.Path = "docs/a.txt";
  HistoryChange beside;
  beside.Path = "docs.txt";
  EXPECT_EQ(countAtomicWorkingTreeChanges({dir, inside}), (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(countAtomicWorkingTreeChanges({dir, beside}), (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_EQ(countAtomicWorkingTreeChanges({dir}), (std::pair<int64_t, int64_t>{1, 1}));
}

TEST(Selection, ImpliedDirectoryChanges) {
  const auto draft = [](std::string type, std::string oldKey, std::string newKey, bool directory) {
    selectableWorkingTreeDraft s;
    s.draft.ChangeType = std::move(type);
    s.draft.OldNormalizedPath = std::move(oldKey);
    s.draft.NewNormalizedPath = std::move(newKey);
    s.isDirectory = directory;
    return s;
  };
  const selectableDrafts all = {{"k1", draft("deleted", "docs/a.txt", "", false)},
                                {"k2", draft("deleted", "docs/b.txt", "", false)},
                                {"k3", draft("added", "", "new/sub", true)},
                                {"k4", draft("deleted", "docs/sub", "", true)}};
  EXPECT_TRUE(allChangedFileDescendantsSelected("docs/", all, {{"k1", all.at("k1")}, {"k2", all.at("k2")}}));
  EXPECT_FALSE(allChangedFileDescendantsSelected("docs", all, {{"k1", all.at("k1")}}));
  EXPECT_FALSE(allChangedFileDescendantsSelected("other", all, all));
  EXPECT_TRUE(hasSelectedDescendant("new", {{"k3", all.at("k3")}}, true));
  EXPECT_FALSE(hasSelectedDescendant("new", {{"k3", all.at("k3")}}, false));
  EXPECT_FALSE(hasSelectedDescendant("ne", {{"k3", all.at("k3")}}, true));
}

TEST(FileFromVersion, CopiesWhatAnEntryHolds) {
  FileVersion v = saved("Docs/a.txt", "x");
  v.ID = "id";
  v.ManifestHash = "m";
  v.Metadata = filetree::FileMetadata{};
  File f = fileFromVersion(v);
  EXPECT_EQ(f.Path, "Docs/a.txt");
  EXPECT_EQ(f.ContentHash, v.ContentHash);
  EXPECT_EQ(f.ModifiedAt, ParseDBTime("2026-01-02 03:04:05"));
  EXPECT_FALSE(f.Metadata);
  v.ModifiedAt = "not a time";
  EXPECT_TRUE(fileFromVersion(v).ModifiedAt.IsZero());
}

// A controlled repository whose shared side gets tree, changes and commit objects, and whose HEAD is projected.
class StatusRepository : public repository::filerows_testing::repositoryFixture {
 protected:
  std::string putCommit(const std::vector<filetree::sharedFileVersion>& vs) {
    std::vector<filetree::directoryTreeItem> items;
    for (const auto& v : vs) {
      auto entry = filetree::directoryTreeEntryFor(v);
      EXPECT_TRUE(entry) << entry.error().Message();
      if (entry) items.push_back({v.Path, *entry});
    }
    auto root = filetree::buildDirectoryTrees(
        items, [&](std::string_view payload) { return repo_.objects.Put(bg(), objects::ObjectTypeTree, payload); });
    EXPECT_TRUE(root) << root.error().Message();
    filetree::FileMap now;
    for (const auto& v : vs) {
      File f;
      f.Path = v.Path;
      f.NormalizedPath = v.NormalizedPath;
      f.ContentHash = v.ContentHash;
      f.SizeBytes = v.SizeBytes;
      f.IsDirectory = v.EntryType == "directory";
      now[v.NormalizedPath] = f;
    }
    auto changes = filetree::putFileChangesTracked<std::map<std::string, chunking::createdObject>>(
        bg(), repo_.objects, filetree::buildChangeEvents({}, now), nullptr);
    EXPECT_TRUE(changes) << changes.error().Message();
    auto c = repository::filerows_testing::filesCommit({}, "2026-02-01T08:00:00.000000000Z");
    c.Restorable = false;
    c.TargetHash = root ? root->Hex() : "";
    c.ContentRoot = c.TargetHash;
    c.Changes = changes && *changes ? (*changes)->Hex() : "";
    c.FileCount = static_cast<int64_t>(vs.size());
    auto id = repo_.objects.PutJSON(bg(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : "";
  }
  void publishHead(const std::string& id) {
    std::filesystem::create_directories(repo_.layout.RefsRoot + "/files");
    ASSERT_TRUE(storagefile::writeAtomic(repo_.layout.RefsRoot + "/files/HEAD", id + "\n", 0644));
    auto synced = repository::syncFileProjectionFromShared(bg(), repo_);
    ASSERT_TRUE(synced) << synced.error().Message();
  }
  void write(const std::string& rel, std::string_view content) {
    const std::filesystem::path p = std::filesystem::path(repo_.folderPath) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
};

TEST_F(StatusRepository, WithoutAFirstSaveEverythingIsAdded) {
  auto st = GetWorkingTreeStatus(bg(), repo_, {file("a.txt", "a")});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->HeadCommitID, "");
  EXPECT_TRUE(st->HasChanges);
  EXPECT_EQ(summary(*st), (std::vector<std::string>{"added  -> a.txt"}));
  auto empty = GetObservedTreeStatus(bg(), repo_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->HasChanges);

  auto source = CanonicalSource(bg(), &repo_);
  ASSERT_FALSE(source);
  EXPECT_TRUE(Is(source.error(), ErrFolderNotSaved()));
  EXPECT_EQ(source.error().Message(), "folder_not_saved: the Doveza\u2019s first save is not available yet");
  auto committed = CommittedSource(bg(), &repo_);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(Is(committed.error(), ErrFolderNotSaved()));
  EXPECT_EQ(CanonicalSource(bg(), nullptr).error().Message(), "repository is unavailable");
  EXPECT_EQ(SourceAtCommit(bg(), &repo_, "").error().Message(), "source commit is unavailable");
  // A commit the repository index does not hold.
  const std::string unknown(64, 'f');
  auto at = GetWorkingTreeStatusAtCommit(bg(), repo_, {}, unknown);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Message(), "file commit " + unknown + " is not available in the repository projection");
  // Outside controlled mode the ref-based status refuses.
  repository::Repository adapted = repo_;
  adapted.config.Mode = "adapted";
  EXPECT_FALSE(GetWorkingTreeStatus(bg(), adapted, {}));
}

TEST_F(StatusRepository, CanonicalSourceFollowsHeadAndTheWorkingTree) {
  write("docs/a.txt", "a");
  write("b.txt", "bb");
  const std::string head = putCommit({directoryVersion("docs"), fileVersion("docs/a.txt", Sha256Hex("a"), 1),
                                      fileVersion("b.txt", Sha256Hex("bb"), 2)});
  publishHead(head);

  auto clean = RequireCleanCanonicalSource(bg(), &repo_);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(clean->CommitID, head);
  EXPECT_FALSE(clean->Dirty);
  EXPECT_EQ(*json::Marshal(*clean), "{\"commitId\":\"" + head + "\",\"contentRoot\":\"" + clean->ContentRoot +
                                       "\",\"dirty\":false,\"localChanges\":0}");
  auto atCommit = WorkingTreeStatusAtCommit(bg(), repo_, head);
  ASSERT_TRUE(atCommit) << atCommit.error().Message();
  EXPECT_FALSE(atCommit->HasChanges);

  // Three changes: one modified, one deleted, one added.
  write("docs/a.txt", "A");
  std::filesystem::remove(std::filesystem::path(repo_.folderPath) / "b.txt");
  write("c.txt", "ccc");
  auto dirty = RequireCleanCanonicalSource(bg(), &repo_);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(Is(dirty.error(), ErrFolderNotSaved()));
  EXPECT_EQ(dirty.error().Message(), "folder_not_saved: save 3 Doveza change(s) before refreshing shared results");
  auto source = CanonicalSource(bg(), &repo_);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->Dirty);
  EXPECT_EQ(source->LocalChanges, 3);

  // A dirty expected descriptor with the current commit and root still matches once the tree is clean.
  write("b.txt", "bb");
  write("docs/a.txt", "a");
  std::filesystem::remove(std::filesystem::path(repo_.folderPath) / "c.txt");
  CanonicalSourceDescriptor expected = *source;
  EXPECT_TRUE(ValidateCleanCanonicalSource(bg(), &repo_, expected));
  expected.ContentRoot = std::string(64, '0');
  auto moved = ValidateCleanCanonicalSource(bg(), &repo_, expected);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "canonical Files source changed during operation");
}

TEST_F(StatusRepository, SaveRechecksOfEntries) {
  write("a.txt", "hello");
  File entry = file("a.txt", "hello");
  EXPECT_TRUE(verifyWorkingFileMatches(bg(), repo_, entry));  // the modification time is not compared
  entry.ContentHash = Sha256Hex("HELLO");
  auto changed = verifyWorkingFileMatches(bg(), repo_, entry);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            "a.txt changed while Save changes was running; review the refreshed changes and try again");

  const std::filesystem::path root = repo_.folderPath;
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_symlink(root / "real", root / "link");
  write("plain", "x");
  struct Case {
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {"missing/b.txt", ""},
      {"plain/b.txt", ""},
      {"link/b.txt", "file path crosses a symlink"},
      {"a.txt", "a.txt changed while Save changes was running; review the refreshed changes and try again"},
  };
  for (const Case& c : cases) {
    auto st = verifyWorkingPathAbsent(repo_, c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
  EXPECT_FALSE(verifyWorkingPathAbsent(repo_, "../outside"));

  File dir;
  dir.Path = "real";
  dir.NormalizedPath = "real";
  dir.IsDirectory = true;
  EXPECT_TRUE(verifyWorkingEntryForSaveMatches(bg(), repo_, dir));
  dir.Path = dir.NormalizedPath = "plain";
  EXPECT_FALSE(verifyWorkingEntryForSaveMatches(bg(), repo_, dir));
}

}  // namespace status_test
}  // namespace quillomar::workingstatus
