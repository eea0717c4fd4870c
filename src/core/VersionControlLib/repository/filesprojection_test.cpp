#include "core/VersionControlLib/repository/filesprojection.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filerows.h"
#include "core/VersionControlLib/repository/filerows_testing.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::repository {
namespace filesprojection_test {

using filerows_testing::directoryVersion;
using filerows_testing::filesCommit;
using filerows_testing::fileVersion;
using filerows_testing::hashOf;
using filerows_testing::idOf;

const Context bg = Context::Background();

// A repository whose shared side receives real tree, changes and commit objects and ref files.
class FilesProjection : public filerows_testing::repositoryFixture {
 protected:
  std::string putTree(const std::vector<filetree::sharedFileVersion>& versions) {
    std::vector<filetree::directoryTreeItem> items;
    for (const auto& v : versions) {
      auto entry = filetree::directoryTreeEntryFor(v);
      EXPECT_TRUE(entry) << entry.error().Message();
      if (entry) items.push_back({v.Path, *entry});
    }
    auto root = filetree::buildDirectoryTrees(items, [&](std::string_view payload) {
      return repo_.objects.Put(bg, objects::ObjectTypeTree, payload);
    });
    EXPECT_TRUE(root) << root.error().Message();
    return root ? root->Hex() : std::string();
  }

  // Stores a Files commit whose changes object lists the events from its first parent's versions.
  std::string putCommit(const std::vector<std::string>& parents, const std::vector<filetree::sharedFileVersion>& vs,
                        const std::string& createdAt, bool restorable = false, bool soft = false,
                        std::string_view mode = "controlled") {
    filetree::FileVersionMap old;
    if (!parents.empty()) {
      for (const auto& v : versionsOf_[parents.front()]) {
        filetree::FileVersion f;
        f.Path = v.Path;
        f.NormalizedPath = v.NormalizedPath;
        f.ContentHash = v.ContentHash;
        f.SizeBytes = v.SizeBytes;
        f.IsDirectory = v.EntryType == "directory";
        old[v.NormalizedPath] = f;
      }
    }
    filetree::FileMap now;
    for (const auto& v : vs) {
      filetree::File f;
      f.Path = v.Path;
      f.NormalizedPath = v.NormalizedPath;
      f.ContentHash = v.ContentHash;
      f.SizeBytes = v.SizeBytes;
      f.IsDirectory = v.EntryType == "directory";
      now[v.NormalizedPath] = f;
    }
    auto changes = filetree::putFileChangesTracked<std::map<std::string, chunking::createdObject>>(
        bg, repo_.objects, filetree::buildChangeEvents(old, now), nullptr);
    EXPECT_TRUE(changes) << changes.error().Message();
    auto c = filesCommit(parents, createdAt);
    c.Restorable = restorable;
    if (soft) c.Kind = "soft_commit";
    c.Mode = mode;
    c.TargetHash = putTree(vs);
    c.Changes = changes && *changes ? (*changes)->Hex() : "";
    c.FileCount = static_cast<int64_t>(vs.size());
    auto id = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    const std::string hex = id ? id->Hex() : "";
    versionsOf_[hex] = vs;
    return hex;
  }

  std::string refPath(std::string_view name) { return repo_.layout.RefsRoot + "/files/" + std::string(name); }
  void writeRef(std::string_view name, std::string_view value) {
    ASSERT_TRUE(storagefile::writeAtomic(refPath(name), std::string(value) + "\n", 0644));
  }
  std::string localRef(std::string_view name) {
    auto row = refCommitID(bg, repo_, name);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? optionalObjectIdHex(row->commitID) : "";
  }

  std::map<std::string, std::vector<filetree::sharedFileVersion>> versionsOf_;
  const std::string t0 = "2026-02-01T08:00:00.000000000Z", t1 = "2026-02-02T08:00:00.000000000Z",
                    t2 = "2026-02-03T08:00:00.000000000Z", t3 = "2026-02-04T08:00:00.000000000Z";
};

TEST_F(FilesProjection, ObservedThreeAheadIsImportedOldestFirstWithGraphRows) {
  std::vector<filetree::sharedFileVersion> vs = {directoryVersion("Docs"),
                                                 fileVersion("Docs/Report.txt", hashOf('a'), 5)};
  const std::string c0 = putCommit({}, vs, t0);
  writeRef("HEAD", c0);
  ASSERT_TRUE(syncFileProjectionFromShared(bg, repo_));
  EXPECT_EQ(localRef("HEAD"), c0);

  vs.push_back(fileVersion("Docs/b.txt", hashOf('b'), 2));
  const std::string c1 = putCommit({c0}, vs, t1);
  vs[1].ContentHash = hashOf('c');
  const std::string c2 = putCommit({c1}, vs, t2);
  const std::string c3 = putCommit({c2}, vs, t3, false, /*soft=*/true);  // a soft commit equal to its parent
  writeRef("OBSERVED", c3);

  // The journal's temporary directory goes with the import.
  const std::string tmp = dir_.Path("tmp");
  std::filesystem::create_directories(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto synced = syncFileProjectionFromShared(bg, repo_);
  if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  EXPECT_EQ(column("SELECT id FROM commits WHERE id <> ? ORDER BY rowid", c0), (std::vector<std::string>{c1, c2, c3}));
  EXPECT_EQ(column("SELECT generation || ' ' || parents FROM commit_graph WHERE commit_id = ?", c3),
            (std::vector<std::string>{"4 " + c2}));
  EXPECT_EQ(localRef("OBSERVED"), c3);
  EXPECT_EQ(localRef("HEAD"), c0);
  // The soft commit uses c2's rows.
  EXPECT_EQ(column("SELECT COALESCE(file_rows_commit_id, '') FROM commits WHERE id = ?", c3),
            (std::vector<std::string>{c2}));
  auto rows = projectedFileRows(bg, repo_, idOf(c3));
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at("docs/report.txt").ContentHash, hashOf('c'));
  EXPECT_EQ(rows->at("docs/report.txt").ModifiedAt, t2);
  EXPECT_EQ(rows->at("docs/b.txt").ModifiedAt, t1);

  // Opening the repository again finds everything projected.
  ASSERT_TRUE(repo_.Close());
  auto reopened = OpenRepositoryWithMode(bg, dir_.Path("doc"), dir_.Path("home"), "controlled");
  ASSERT_TRUE(reopened) << reopened.error().Message();
  repo_ = std::move(*reopened);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id <> ?", ""), 4);
}

TEST_F(FilesProjection, OpeningProjectsTheSharedRefs) {
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  const std::string c1 = putCommit({c0}, {fileVersion("a.txt", hashOf('b'), 1)}, t1);
  writeRef("HEAD", c1);
  ASSERT_TRUE(repo_.Close());
  auto reopened = OpenRepositoryWithMode(bg, dir_.Path("doc"), dir_.Path("home"), "controlled");
  ASSERT_TRUE(reopened) << reopened.error().Message();
  repo_ = std::move(*reopened);
  EXPECT_EQ(localRef("HEAD"), c1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commit_graph WHERE commit_id = ?", c0), 1);
}

TEST_F(FilesProjection, ReadOnlyOpenKeepsTheProjectionWhileTheDatabaseIsBusy) {
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  writeRef("HEAD", c0);
  // Another writer holds the write lock: the read-only open cannot project and keeps the projection as it stood.
  auto writer = repo_.db.BeginTx(bg);
  ASSERT_TRUE(writer);
  auto reader = OpenRepositoryForRead(bg, dir_.Path("doc"), dir_.Path("home"));
  ASSERT_TRUE(reader) << reader.error().Message();
  int64_t n = -1;
  ASSERT_TRUE(reader->db.QueryRowContext(bg, "SELECT COUNT(*) FROM commits").Scan(n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(reader->Close());
  ASSERT_TRUE(writer->Rollback());
}

TEST_F(FilesProjection, RefDirectoryEntries) {
  // No files ref directory: nothing to do.
  ASSERT_TRUE(syncFileProjectionFromShared(bg, repo_));
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  writeRef("HEAD", c0);
  std::filesystem::create_directories(refPath("sub"));
  ASSERT_TRUE(storagefile::writeAtomic(refPath(".tmp-leftover"), "junk", 0644));
  ASSERT_TRUE(syncFileProjectionFromShared(bg, repo_));
  EXPECT_EQ(localRef("HEAD"), c0);

  ASSERT_TRUE(storagefile::writeAtomic(refPath("MAIN"), c0 + "\n", 0644));
  auto st = syncFileProjectionFromShared(bg, repo_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid Files ref \"MAIN\"");
}

TEST_F(FilesProjection, ImportingKnownAndInvalidCommits) {
  auto empty = importFileCommitObject(bg, repo_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid file commit id \"\"");
  auto shortID = importFileCommitObject(bg, repo_, std::string(63, 'a'));
  ASSERT_FALSE(shortID);

  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  auto imported = importFileCommitObject(bg, repo_, c0);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->Hex(), c0);
  // The upper-case spelling of a projected commit names no stored commit, as before and after its import.
  std::string upper = c0;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upperRefused = importFileCommitObject(bg, repo_, upper);
  ASSERT_FALSE(upperRefused);
  EXPECT_EQ(upperRefused.error().Message(), "object hash mismatch: " + upper);
  // Projected: returns at once and writes nothing.
  ASSERT_TRUE(repo_.db.ExecContext(bg, "DELETE FROM change_events WHERE commit_id = ?", c0));
  ASSERT_TRUE(importFileCommitObject(bg, repo_, c0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_events WHERE commit_id = ?", c0), 0);
  // A commits row without its graph row: only the graph row is written.
  ASSERT_TRUE(repo_.db.ExecContext(bg, "DELETE FROM commit_graph WHERE commit_id = ?", c0));
  ASSERT_TRUE(importFileCommitObject(bg, repo_, c0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM commit_graph WHERE commit_id = ?", c0), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_events WHERE commit_id = ?", c0), 0);

  // A commit that is no Files commit a ref may hold.
  auto bad = filesCommit({}, t0);
  bad.TargetHash = "";
  auto badID = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, bad);
  ASSERT_TRUE(badID);
  auto refused = importFileCommitObject(bg, repo_, badID->Hex());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid file commit " + badID->Hex() + ": invalid portable Files commit");

  // A commit whose mode the projection does not know names the failed check and leaves no row behind.
  const std::string modeID = putCommit({}, {fileVersion("m.txt", hashOf('b'), 1)}, t1, false, false, "adaptive");
  auto modeRefused = importFileCommitObject(bg, repo_, modeID);
  ASSERT_FALSE(modeRefused);
  EXPECT_NE(modeRefused.error().Message().find("CHECK constraint failed"), std::string::npos)
      << modeRefused.error().Message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id = ?", modeID), 0);
}

TEST_F(FilesProjection, LocalRefRowsFollowOnlyTheSharedRef) {
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  const std::string c1 = putCommit({c0}, {fileVersion("a.txt", hashOf('b'), 1)}, t1);
  ASSERT_TRUE(importFileCommitObject(bg, repo_, c1));
  writeRef("HEAD", c1);
  // The shared ref names c1, so projecting c0 is stale and writes nothing.
  auto stale = projectFileRef(bg, repo_, "HEAD", idOf(c0));
  ASSERT_TRUE(stale) << stale.error().Message();
  EXPECT_TRUE(*stale);
  EXPECT_EQ(localRef("HEAD"), "");
  const std::vector<std::string> both = {"HEAD", "OBSERVED"};
  ASSERT_TRUE(updateLocalFileRefs(bg, repo_, idOf(c1), t1, both));  // OBSERVED is missing: passed over
  EXPECT_EQ(localRef("HEAD"), c1);
  EXPECT_EQ(localRef("OBSERVED"), "");
  EXPECT_EQ(column("SELECT updated_at FROM refs WHERE name = ?", "HEAD"), (std::vector<std::string>{t1}));

  auto refsNow = sharedFileRefs(repo_, both);
  ASSERT_TRUE(refsNow);
  EXPECT_EQ((*refsNow)["HEAD"], c1);
  EXPECT_EQ((*refsNow)["OBSERVED"], "");

  // A ref that moved since it was imported is synced to its newer value.
  const std::string c2 = putCommit({c1}, {fileVersion("a.txt", hashOf('c'), 1)}, t2);
  writeRef("HEAD", c2);
  ASSERT_TRUE(syncFileRefFromShared(bg, repo_, refPath("HEAD"), "HEAD"));
  EXPECT_EQ(localRef("HEAD"), c2);
}

TEST_F(FilesProjection, ARefThatMovesDuringTheSyncIsRetried) {
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  const std::string c1 = putCommit({c0}, {fileVersion("a.txt", hashOf('b'), 1)}, t1);
  const std::string c2 = putCommit({c1}, {fileVersion("a.txt", hashOf('c'), 1)}, t2);
  writeRef("HEAD", c1);
  // HEAD moves to c2 while c1 is being projected: the next attempt imports c2 and writes it.
  std::vector<std::string> seen;
  setFileRefSyncHookForTesting([&](std::string_view, std::string_view id) {
    seen.emplace_back(id);
    if (seen.size() == 1) writeRef("HEAD", c2);
  });
  auto synced = syncFileProjectionFromShared(bg, repo_);
  setFileRefSyncHookForTesting(nullptr);
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{c1, c2}));
  EXPECT_EQ(localRef("HEAD"), c2);

  // A ref that never holds still is given up after eight attempts, without a row and without an error.
  writeRef("OBSERVED", c1);
  int attempts = 0;
  setFileRefSyncHookForTesting([&](std::string_view name, std::string_view id) {
    if (name != "OBSERVED") return;
    ++attempts;
    writeRef("OBSERVED", id == c1 ? c0 : c1);
  });
  synced = syncFileProjectionFromShared(bg, repo_);
  setFileRefSyncHookForTesting(nullptr);
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(localRef("OBSERVED"), "");
}

TEST_F(FilesProjection, DamagedObservedIsRebuiltOnlyByTheRepair) {
  const std::string c0 = putCommit({}, {fileVersion("a.txt", hashOf('a'), 1)}, t0);
  writeRef("HEAD", c0);
  ASSERT_TRUE(storagefile::writeAtomic(refPath("OBSERVED"), "", 0644));
  auto st = syncFileProjectionFromShared(bg, repo_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refs::ErrHistoryUnreadable()));

  // A stand-in repair that writes HEAD's commit into OBSERVED.
  int repairs = 0;
  setDamagedObservedRebuilder([&](const Context&, Repository&, const Error&) -> Result<std::string> {
    ++repairs;
    QUILLOMAR_TRY(storagefile::writeAtomic(refPath("OBSERVED"), c0 + "\n", 0644));
    return c0;
  });
  auto rebuilt = syncFileProjectionFromShared(bg, repo_);
  setDamagedObservedRebuilder(nullptr);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(localRef("OBSERVED"), c0);
  EXPECT_EQ(localRef("HEAD"), c0);

  // A damaged HEAD is never rebuilt here.
  ASSERT_TRUE(storagefile::writeAtomic(refPath("HEAD"), "x", 0644));
  auto head = syncFileProjectionFromShared(bg, repo_);
  ASSERT_FALSE(head);
  EXPECT_TRUE(Is(head.error(), refs::ErrHistoryUnreadable()));
}

TEST_F(FilesProjection, SharedSubtreesExpandingPastTheBudgetAreRefused) {
  // A few small tree objects that name each other by identity stand for about two million paths.
  auto put = [&](std::vector<filetree::directoryTreeEntry> entries, bool root) {
    auto payload = filetree::encodeDirectoryTree(std::move(entries), root);
    EXPECT_TRUE(payload) << payload.error().Message();
    auto id = repo_.objects.Put(bg, objects::ObjectTypeTree, *payload);
    EXPECT_TRUE(id);
    return id->Hex();
  };
  auto named = [](int i) {
    std::string n = "n" + std::to_string(1000 + i);
    return n;
  };
  std::vector<filetree::directoryTreeEntry> files;
  for (int i = 0; i < 100; ++i) {
    filetree::directoryTreeEntry e;
    e.Name = named(i) + ".txt";
    e.Type = std::string(filetree::directoryTreeEntryTypeFile);
    e.ContentHash = hashOf('a');
    e.SizeBytes = 1;
    files.push_back(e);
  }
  std::string tree = put(files, false);
  for (int level = 0; level < 3; ++level) {
    std::vector<filetree::directoryTreeEntry> dirs;
    for (int i = 0; i < (level == 2 ? 2 : 100); ++i) {
      filetree::directoryTreeEntry e;
      e.Name = named(i);
      e.Type = std::string(filetree::directoryTreeEntryTypeDir);
      e.Tree = tree;
      dirs.push_back(e);
    }
    tree = put(dirs, level == 2);
  }
  auto c = filesCommit({}, t0);
  c.Restorable = false;
  c.TargetHash = tree;
  auto id = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, c);
  ASSERT_TRUE(id);
  auto refused = importFileCommitObject(bg, repo_, id->Hex());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), filetree::ErrFolderTooLarge())) << refused.error().Message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id = ?", id->Hex()), 0);
}

TEST_F(FilesProjection, ManifestsAndSharedChunksAreRecordedOnce) {
  const std::string chunkA = hashOf('1'), chunkB = hashOf('2'), chunkC = hashOf('3');
  auto manifest = [&](std::vector<chunking::manifestChunk> chunks, int64_t size) {
    auto payload = chunking::encodeManifestPayload(size, chunks);
    EXPECT_TRUE(payload);
    auto id = repo_.objects.Put(bg, objects::ObjectTypeManifest, *payload);
    EXPECT_TRUE(id);
    return id->Hex();
  };
  const std::string m1 = manifest({{chunkA, 4, 0, 4}, {chunkB, 4, 4, 8}}, 8);
  const std::string m2 = manifest({{chunkB, 4, 0, 4}, {chunkC, 2, 4, 6}}, 6);
  auto f1 = fileVersion("one.bin", hashOf('a'), 8);
  f1.ManifestHash = m1;
  auto f2 = fileVersion("two.bin", hashOf('b'), 6);
  f2.ManifestHash = m2;
  auto f3 = fileVersion("three.bin", hashOf('c'), 8);
  f3.ManifestHash = m1;
  const std::string c0 = putCommit({}, {f1, f2, f3}, t0, /*restorable=*/true);
  ASSERT_TRUE(importFileCommitObject(bg, repo_, c0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_manifests WHERE hash <> ?", ""), 2);
  EXPECT_EQ(column("SELECT chunk_count || ' ' || file_size_bytes FROM file_manifests WHERE hash = ?", m1),
            (std::vector<std::string>{"2 8"}));
  EXPECT_EQ(column("SELECT ref_count || ' ' || storage_path FROM chunks WHERE hash = ?", chunkB),
            (std::vector<std::string>{"1 objects/22/" + chunkB}));
  EXPECT_EQ(column("SELECT manifest_hash || ' ' || chunk_order FROM file_manifest_chunks WHERE chunk_hash = ? "
                   "ORDER BY 1",
                   chunkB),
            (std::vector<std::string>{std::min(m1, m2) + (m1 < m2 ? " 1" : " 0"),
                                      std::max(m1, m2) + (m1 < m2 ? " 0" : " 1")}));

  // A manifest hash that names another kind of object.
  auto blob = repo_.objects.Put(bg, objects::ObjectTypeBlob, "data");
  ASSERT_TRUE(blob);
  auto f4 = fileVersion("four.bin", hashOf('d'), 4);
  f4.ManifestHash = blob->Hex();
  const std::string c1 = putCommit({c0}, {f1, f2, f3, f4}, t1);
  auto refused = importFileCommitObject(bg, repo_, c1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "manifest " + blob->Hex() + " has type blob");
  EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id = ?", c1), 0);  // rolled back whole
}

// A Files commit of this device: written, published as both refs or one, projected and its local rows written; a
// conflicting expected value publishes and projects nothing.
TEST_F(FilesProjection, OwnCommitIsPublishedThenProjected) {
  const std::vector<std::string> both = {"HEAD", "OBSERVED"};
  const std::vector<std::string> observed = {"OBSERVED"};
  auto writerOf = [](std::string id) { return [id]() -> Result<std::string> { return id; }; };

  auto refused = createPublishAndProjectFileCommit(
      bg, repo_, []() -> Result<std::string> { return Failf("disk full"); }, t0, {}, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disk full");
  // Text that is no id is refused before any ref is published.
  auto junk = createPublishAndProjectFileCommit(bg, repo_, writerOf("not an id"), t0, {}, both);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "invalid object hash");
  auto untouched = sharedFileRefs(repo_, both);
  ASSERT_TRUE(untouched);
  EXPECT_EQ((*untouched)["HEAD"], "");

  const std::string c0 = putCommit({}, {directoryVersion("docs")}, t0, true);
  auto first = createPublishAndProjectFileCommit(bg, repo_, writerOf(c0), t0, {}, both);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Hex(), c0);
  auto shared = sharedFileRefs(repo_, both);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["HEAD"], c0);
  EXPECT_EQ((*shared)["OBSERVED"], c0);
  EXPECT_EQ(localRef("HEAD"), c0);
  EXPECT_EQ(localRef("OBSERVED"), c0);
  EXPECT_EQ(column("SELECT path FROM file_versions WHERE commit_id = ?", c0), (std::vector<std::string>{"docs"}));

  // A soft commit moves OBSERVED alone; an outdated expected value fails in the batch and nothing is projected.
  const std::string c1 =
      putCommit({c0}, {directoryVersion("docs"), fileVersion("docs/a.txt", hashOf('b'), 1)}, t1, false, true);
  auto stale = createPublishAndProjectFileCommit(bg, repo_, writerOf(c1), t1, {{"OBSERVED", hashOf('9')}}, observed);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Message().find("version conflict for files/OBSERVED"), std::string::npos)
      << stale.error().Message();
  EXPECT_FALSE(Is(stale.error(), refs::ErrStatePublished()));
  auto known = hasProjectedCommit(bg, repo_, idOf(c1));
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known);
  EXPECT_EQ(localRef("OBSERVED"), c0);

  auto soft = createPublishAndProjectFileCommit(bg, repo_, writerOf(c1), t1, {{"OBSERVED", c0}}, observed);
  ASSERT_TRUE(soft) << soft.error().Message();
  shared = sharedFileRefs(repo_, both);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["HEAD"], c0);
  EXPECT_EQ((*shared)["OBSERVED"], c1);
  EXPECT_EQ(localRef("HEAD"), c0);
  EXPECT_EQ(localRef("OBSERVED"), c1);
  EXPECT_EQ(column("SELECT updated_at FROM refs WHERE name = ?", "OBSERVED"), (std::vector<std::string>{t1}));

  // A published commit whose tree cannot be read is public all the same: the failure says so and the refs stay.
  auto broken = filesCommit({c1}, t2);
  broken.Restorable = false;
  broken.Kind = "soft_commit";
  broken.TargetHash = hashOf('7');
  broken.FileCount = 1;
  auto brokenID = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, broken);
  ASSERT_TRUE(brokenID);
  const std::string c2 = brokenID->Hex();
  auto unprojected = createPublishAndProjectFileCommit(bg, repo_, writerOf(c2), t2, {{"OBSERVED", c1}}, observed);
  ASSERT_FALSE(unprojected);
  EXPECT_EQ(unprojected.error().Message().rfind("shared commit " + c2 + " was published but local projection failed: ",
                                                0),
            0u)
      << unprojected.error().Message();
  shared = sharedFileRefs(repo_, observed);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["OBSERVED"], c2);
  EXPECT_EQ(localRef("OBSERVED"), c1);
}

// Every row a commit's projection wrote, as text: its commits row, its file_versions rows and its change events.
std::vector<std::string> projectedRowsText(Repository& repo, const std::string& commitID) {
  const std::vector<std::string> queries = {
      "SELECT quote(id) || quote(parent_id) || quote(mode) || quote(kind) || quote(event_type) || quote(message) || "
      "quote(created_by) || quote(created_at) || quote(file_count) || quote(content_root_hash) || quote(restorable) || "
      "quote(file_rows_commit_id) || quote(file_rows_base_id) FROM commits WHERE id = ?",
      "SELECT quote(id) || quote(path) || quote(normalized_path) || quote(file_type) || quote(size_bytes) || "
      "quote(modified_at) || quote(content_hash) || quote(manifest_hash) || quote(is_deleted) || quote(is_binary) || "
      "quote(entry_type) || quote(metadata_json) FROM file_versions WHERE commit_id = ? "
      "ORDER BY normalized_path, is_deleted",
      "SELECT quote(id) || quote(path) || quote(old_path) || quote(change_type) || quote(old_file_version_id) || "
      "quote(new_file_version_id) || quote(old_content_hash) || quote(new_content_hash) || quote(size_delta) "
      "FROM change_events WHERE commit_id = ? ORDER BY id",
      "SELECT quote(id) || quote(path) || quote(modified_at) || quote(content_hash) FROM commit_file_rows "
      "WHERE commit_id = ? AND is_deleted = 0 ORDER BY normalized_path"};
  std::vector<std::string> out;
  for (const std::string& sql : queries) {
    auto rows = repo.db.QueryContext(bg, sql, commitID);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) continue;
    while (rows->Next()) {
      std::string text;
      EXPECT_TRUE(rows->Scan(text));
      out.push_back(std::move(text));
    }
    EXPECT_TRUE(rows->Close());
  }
  return out;
}

using versionList = std::vector<filetree::sharedFileVersion>;

// A commit projected from its tree's differences has exactly the rows of the projection from its whole entry list.
// Each change is made once on top of a commit with complete rows and once on top of one whose rows amend a base
// (after an unrelated edit of "Docs/a.txt" that the child keeps), the second time with the parent's rows already in
// memory as a Save hands them over. The second repository on the same shared objects projects the same commits the
// full way.
TEST_F(FilesProjection, DeltaProjectionWritesTheRowsOfTheFullProjection) {
  const auto withFile = [](versionList vs, filetree::sharedFileVersion v) {
    vs.push_back(std::move(v));
    return vs;
  };
  const auto without = [](versionList vs, std::string_view prefix) {
    std::erase_if(vs, [&](const filetree::sharedFileVersion& v) {
      return v.Path == prefix || v.Path.starts_with(std::string(prefix) + "/");
    });
    return vs;
  };
  const auto edited = [](versionList vs, std::string_view path, char hash, int64_t size) {
    for (auto& v : vs) {
      if (v.Path == path) {
        v.ContentHash = hashOf(hash);
        v.SizeBytes = size;
      }
    }
    return vs;
  };
  const auto respelled = [](versionList vs, std::string_view from, std::string_view to) {
    for (auto& v : vs) {
      if (v.Path == from || v.Path.starts_with(std::string(from) + "/")) {
        v.Path = std::string(to) + v.Path.substr(from.size());
      }
    }
    return vs;
  };

  versionList base = {directoryVersion("Docs"),           fileVersion("Docs/a.txt", hashOf('a'), 10),
                      fileVersion("Docs/b.txt", hashOf('b'), 20), directoryVersion("Docs/Sub"),
                      fileVersion("Docs/Sub/c.txt", hashOf('c'), 30), fileVersion("Docs/Sub/d.txt", hashOf('d'), 40),
                      directoryVersion("Media"),          fileVersion("Media/p.png", hashOf('e'), 50),
                      fileVersion("top.txt", hashOf('f'), 60)};
  base.push_back(directoryVersion("Bulk"));
  for (int i = 0; i < 16; ++i) {
    base.push_back(fileVersion("Bulk/f" + std::to_string(i) + ".txt", std::string(63, '1') + "0123456789abcdef"[i],
                               i + 1));
  }

  struct deltaCase {
    std::string name;
    std::function<versionList(const versionList&)> change;
    bool fromDelta;  // how the change on top of complete rows is installed
  };
  const std::vector<deltaCase> cases = {
      {"add a file", [&](const versionList& vs) { return withFile(vs, fileVersion("Docs/new.txt", hashOf('1'), 1)); },
       true},
      {"add a folder",
       [&](const versionList& vs) {
         return withFile(withFile(vs, directoryVersion("New")), fileVersion("New/x.txt", hashOf('2'), 2));
       },
       true},
      {"edit", [&](const versionList& vs) { return edited(vs, "Docs/b.txt", '3', 21); }, true},
      {"delete a file", [&](const versionList& vs) { return without(vs, "Docs/b.txt"); }, true},
      {"rename",
       [&](const versionList& vs) {
         auto out = without(vs, "Docs/Sub/c.txt");
         return withFile(out, fileVersion("Media/c.txt", hashOf('c'), 30));
       },
       true},
      {"case-only file rename", [&](const versionList& vs) { return respelled(vs, "Docs/b.txt", "Docs/B.txt"); },
       true},
      {"case-only folder rename", [&](const versionList& vs) { return respelled(vs, "Docs", "docs"); }, true},
      {"case-only folder rename and a file deleted in it",
       [&](const versionList& vs) { return respelled(without(vs, "Docs/Sub/d.txt"), "Docs", "docs"); }, true},
      {"folder delete", [&](const versionList& vs) { return without(vs, "Docs/Sub"); }, true},
      {"metadata only",
       [&](const versionList& vs) {
         auto out = vs;
         for (auto& v : out) {
           if (v.Path == "top.txt") v.Metadata = filetree::FileMetadata{"note", "{\"pinned\":true}", {}};
         }
         return out;
       },
       true},
      {"revert to the base content", [&](const versionList& vs) { return edited(vs, "Docs/a.txt", 'a', 10); }, true},
      {"nothing changed", [&](const versionList& vs) { return vs; }, true},
      {"more than half the rows change",
       [&](const versionList& vs) {
         auto out = vs;
         for (int i = 0; i < 16; ++i) out = edited(out, "Bulk/f" + std::to_string(i) + ".txt", '9', 99);
         return without(out, "Docs/Sub");
       },
       false},
  };

  int caseNumber = 0;
  for (const deltaCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++caseNumber;
    const std::string home = dir_.Path("full-" + std::to_string(caseNumber));
    auto opened = OpenRepositoryWithMode(bg, dir_.Path("doc"), home, "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    Repository full = std::move(*opened);

    // Distinct times keep the commits of each case apart.
    const auto at = [&](int step) {
      return "2026-03-" + std::string(caseNumber < 10 ? "0" : "") + std::to_string(caseNumber) + "T0" +
             std::to_string(step) + ":00:00.000000000Z";
    };
    const bool soft = tc.name == "nothing changed";  // a soft commit may equal its parent
    const std::string c0 = putCommit({}, base, at(0));
    const std::string onComplete = putCommit({c0}, tc.change(base), at(1), false, soft);
    const versionList prepared = edited(base, "Docs/a.txt", '8', 11);
    const std::string amending = putCommit({c0}, prepared, at(2));
    const std::string onDelta = putCommit({amending}, tc.change(prepared), at(3), false, soft);

    std::map<std::string, bool> ways;
    setFileProjectionHooksForTesting(
        {false, [&](std::string_view id, bool fromDelta) { ways[std::string(id)] = fromDelta; }});
    auto first = importFileCommitObject(bg, repo_, onComplete);
    ASSERT_TRUE(first) << first.error().Message();
    auto middle = importFileCommitObject(bg, repo_, amending);
    ASSERT_TRUE(middle) << middle.error().Message();
    auto amendingRows = projectedFileRows(bg, repo_, idOf(amending));
    ASSERT_TRUE(amendingRows) << amendingRows.error().Message();
    Repository saving = repo_;
    saving.knownFileRows = commitFileRows{amending, {amendingRows->begin(), amendingRows->end()}};
    auto last = importFileCommitObject(bg, saving, onDelta);
    ASSERT_TRUE(last) << last.error().Message();

    setFileProjectionHooksForTesting({true, nullptr});
    for (const std::string& id : {onComplete, onDelta}) {
      auto again = importFileCommitObject(bg, full, id);
      ASSERT_TRUE(again) << again.error().Message();
    }
    setFileProjectionHooksForTesting({});

    EXPECT_EQ(ways[onComplete], tc.fromDelta);
    EXPECT_EQ(ways[onDelta], tc.fromDelta);
    EXPECT_TRUE(ways[amending]);
    for (const std::string& id : {c0, amending, onComplete, onDelta}) {
      const auto expected = projectedRowsText(full, id);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(projectedRowsText(repo_, id), expected) << id;
    }
    ASSERT_TRUE(full.Close());
  }
}

// Where the full projection refuses a commit, the projection from differences leaves it to it: the same error.
TEST_F(FilesProjection, DeltaProjectionLeavesRefusalsToTheFullProjection) {
  const versionList unsaved = {directoryVersion("Docs"), fileVersion("Docs/a.txt", hashOf('a'), 1),
                               fileVersion("Docs/b.txt", hashOf('b'), 2), fileVersion("Docs/c.txt", hashOf('c'), 3)};
  const std::string c0 = putCommit({}, unsaved, t0);
  ASSERT_TRUE(importFileCommitObject(bg, repo_, c0));
  // A restorable child whose unchanged files have no saved copy.
  auto saved = unsaved;
  saved[1].ContentHash = hashOf('d');
  saved[1].ManifestHash = hashOf('e');
  const std::string restorable = putCommit({c0}, saved, t1, /*restorable=*/true);
  // A child whose changes object lists something other than its trees.
  auto wrong = filesCommit({c0}, t2);
  wrong.Restorable = false;
  wrong.TargetHash = putTree({directoryVersion("Docs"), fileVersion("Docs/a.txt", hashOf('a'), 1)});
  filetree::File listedFile;
  listedFile.Path = "Docs/z.txt";
  listedFile.NormalizedPath = "docs/z.txt";
  listedFile.SizeBytes = 1;
  listedFile.ContentHash = hashOf('f');
  auto changes = filetree::putFileChangesTracked<std::map<std::string, chunking::createdObject>>(
      bg, repo_.objects, filetree::buildChangeEvents({}, {{listedFile.NormalizedPath, listedFile}}), nullptr);
  ASSERT_TRUE(changes && *changes);
  wrong.Changes = (*changes)->Hex();
  wrong.FileCount = 1;
  auto wrongID = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, wrong);
  ASSERT_TRUE(wrongID);

  const std::vector<std::pair<std::string, std::string>> refused = {{restorable, "has no saved copy"},
                                                                     {wrongID->Hex(), "lists changes that differ"}};
  for (const auto& [id, says] : refused) {
    setFileProjectionHooksForTesting({true, nullptr});
    auto fullWay = importFileCommitObject(bg, repo_, id);
    setFileProjectionHooksForTesting({});
    ASSERT_FALSE(fullWay);
    auto deltaWay = importFileCommitObject(bg, repo_, id);
    ASSERT_FALSE(deltaWay);
    EXPECT_EQ(deltaWay.error().Message(), fullWay.error().Message());
    EXPECT_NE(fullWay.error().Message().find(says), std::string::npos) << fullWay.error().Message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM commits WHERE id = ?", id), 0);
  }
}

}  // namespace filesprojection_test
}  // namespace quillomar::repository
