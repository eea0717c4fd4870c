#include "core/VersionControlLib/checkpoint/save.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/sha256.h"

namespace quillomar::checkpoint {
namespace save_test {

using namespace checkpoint_testing;

class SaveTest : public checkpointFixture {
 public:
  commit::SharedCommit read(const std::string& id) {
    commit::SharedCommit c;
    auto st = commit::ReadCommit(bg, repo_.objects, *objects::ParseObjectIdToRead(id), c);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }
  // The first commit of a.txt and b.txt; gives its id.
  std::string initial() {
    CommitResult r;
    Status st = CreateInitialControlledCommit(bg, repo_, {write("a.txt", "alpha"), write("b.txt", "bravo")}, "me", r);
    EXPECT_TRUE(st) << st.error().Message();
    return r.CommitID.Hex();
  }
  // The listed changes of `files` against HEAD, by path.
  std::map<std::string, workingstatus::HistoryChange> listed(const std::vector<filetree::File>& files) {
    auto status = workingstatus::GetWorkingTreeStatus(bg, repo_, files);
    EXPECT_TRUE(status) << status.error().Message();
    std::map<std::string, workingstatus::HistoryChange> out;
    if (status) {
      for (const auto& c : status->Changes) out[c.Path] = c;
    }
    return out;
  }
  ControlledCommitHooks hooks() {
    ControlledCommitHooks h;
    h.ResolveFileMetadata = PreserveFileMetadata;
    return h;
  }
  Status save(const std::vector<filetree::File>& files, const std::string& head, const std::vector<std::string>& keys,
              CommitResult& r, std::string_view message = "note") {
    return PublishFolderCheckpointSelection(bg, repo_, files, head, keys, message, "me", hooks(), r);
  }
  std::vector<std::string> keysOf(const std::map<std::string, workingstatus::HistoryChange>& changes,
                                  const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
      auto found = changes.find(p);
      EXPECT_TRUE(found != changes.end()) << p;
      if (found != changes.end()) out.push_back(found->second.SelectionKey);
    }
    return out;
  }
};

TEST_F(SaveTest, PartialSaveMovesHeadOnlyAndSavingEverythingMovesBoth) {
  const std::string first = initial();
  ASSERT_EQ(sharedRef(refs::ObservedRef), first);
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo 2")};
  auto changes = listed(files);
  ASSERT_EQ(changes.size(), 2u);

  CommitResult r;
  Status st = save(files, first, {changes["a.txt"].SelectionKey}, r, "  ");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.ChangedFileCount, 1);
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
  EXPECT_EQ(sharedRef(refs::ObservedRef), first);
  const commit::SharedCommit c = read(r.CommitID.Hex());
  EXPECT_EQ(c.Message, "Update folder");
  EXPECT_EQ(c.EventType, EventSavedVersion);
  EXPECT_EQ(c.Kind, CommitKindUser);

  // b.txt is still an unsaved change; saving it (the whole remaining list) moves OBSERVED along.
  changes = listed(files);
  ASSERT_EQ(changes.size(), 1u);
  CommitResult second;
  st = save(files, r.CommitID.Hex(), {changes["b.txt"].SelectionKey}, second, " kept as typed ");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sharedRef(refs::HeadRef), second.CommitID.Hex());
  EXPECT_EQ(sharedRef(refs::ObservedRef), second.CommitID.Hex());
  EXPECT_EQ(read(second.CommitID.Hex()).Message, " kept as typed ");
  EXPECT_TRUE(listed(files).empty());
}

TEST_F(SaveTest, RefusesBadSelections) {
  const std::string first = initial();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo")};
  const std::string key = listed(files)["a.txt"].SelectionKey;
  ASSERT_FALSE(key.empty());
  struct testCase {
    const char* name;
    std::string head;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<testCase> cases = {
      {"empty selection", first, {}, "select at least one change"},
      {"blank key", first, {"  "}, "the selected change is invalid"},
      {"twice, padded", first, {key, " " + key + "\t"}, "the same change was selected more than once"},
      {"unknown key", first, {std::string(64, 'a')},
       "the Doveza changed while Save changes was open; review the refreshed changes and try again"},
      {"older head", "", {key},
       "the Doveza changed before this save finished; review the refreshed changes and try again"},
  };
  const size_t before = objectFiles();
  for (const testCase& tc : cases) {
    CommitResult r;
    Status st = save(files, tc.head, tc.keys, r);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Message(), tc.want) << tc.name;
    EXPECT_FALSE(r.Changed) << tc.name;
  }
  CommitResult r;
  Status st = save(files, "", {key}, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFolderChangedBeforeSave()));

  ControlledCommitHooks none;
  st = PublishFolderCheckpointSelection(bg, repo_, files, first, {key}, "", "me", none, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Doveza checkpoint requires a file metadata resolver");
  EXPECT_EQ(sharedRef(refs::HeadRef), first);
  EXPECT_EQ(objectFiles(), before);
}

TEST_F(SaveTest, FileEditedAfterListingIsRefused) {
  const std::string first = initial();
  const std::string key = listed({write("a.txt", "alpha 2"), write("b.txt", "bravo")})["a.txt"].SelectionKey;
  // The person edits a.txt again before pressing Save: the rescanned entry no longer has that change.
  const std::vector<filetree::File> files = {write("a.txt", "alpha 3"), write("b.txt", "bravo")};
  CommitResult r;
  Status st = save(files, first, {key}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the Doveza changed while Save changes was open; review the refreshed changes and try again");
}

TEST_F(SaveTest, FileEditedWhileStoredLeavesNothingReferenced) {
  const std::string first = initial();
  const size_t before = objectFiles();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo")};
  const std::string key = listed(files)["a.txt"].SelectionKey;
  repo_.beforeStoreSelectedManifest = [&](const filetree::File& f) -> Status {
    // Storing reads the new content, so the stored manifest is of a version that was never listed.
    write(f.Path, "edited meanwhile!");
    return Ok();
  };
  std::vector<filetree::File> stored = files;
  stored[0] = write("a.txt", "alpha 2");
  CommitResult r;
  Status st = save(stored, first, {key}, r);
  repo_.beforeStoreSelectedManifest = nullptr;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("a.txt changed while Save changes was running; review the refreshed changes"),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(sharedRef(refs::HeadRef), first);
  EXPECT_EQ(objectFiles(), before);
}

TEST_F(SaveTest, NewFileInNewFolderSavesTheFolderToo) {
  const std::string first = initial();
  const std::vector<filetree::File> files = {write("a.txt", "alpha"), write("b.txt", "bravo"),
                                             write("docs/new.txt", "new"), write("other.txt", "unselected")};
  auto changes = listed(files);
  ASSERT_EQ(changes.count("docs/new.txt"), 1u);
  CommitResult r;
  Status st = save(files, first, {changes["docs/new.txt"].SelectionKey}, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.FileCount, 3);
  changes = listed(files);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.count("other.txt"), 1u);
  EXPECT_EQ(sharedRef(refs::ObservedRef), first);
}

TEST_F(SaveTest, FolderRenamedByCaseOnlyKeepsTheSavedName) {
  CommitResult r;
  ASSERT_TRUE(CreateInitialControlledCommit(bg, repo_, {write("Docs/a.txt", "alpha")}, "me", r));
  const std::filesystem::path root(repo_.folderPath);
  std::filesystem::rename(root / "Docs", root / "DOCS");
  const std::vector<filetree::File> files = {write("DOCS/a.txt", "alpha 2")};
  auto changes = listed(files);
  ASSERT_FALSE(changes.empty());
  std::vector<std::string> keys;
  for (const auto& c : changes) keys.push_back(c.second.SelectionKey);
  CommitResult saved;
  Status st = save(files, r.CommitID.Hex(), keys, saved);
  if (std::filesystem::exists(root / "Docs")) GTEST_SKIP() << "the file system ignores letter case";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "\"DOCS\" is saved as \"Docs\", and Quillomar keeps the saved name of a folder renamed only by case or "
            "accents; rename \"DOCS\" back to \"Docs\", then try again");
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
}

TEST_F(SaveTest, DeletedFolderGoesOnlyWithEveryChangedFileBelowIt) {
  CommitResult r;
  ASSERT_TRUE(CreateInitialControlledCommit(
      bg, repo_, {write("a.txt", "alpha"), write("d/x.txt", "x"), write("d/y.txt", "y")}, "me", r));
  std::filesystem::remove_all(std::filesystem::path(repo_.folderPath) / "d");
  const std::vector<filetree::File> files = {write("a.txt", "alpha")};
  auto changes = listed(files);
  ASSERT_EQ(changes.size(), 3u);

  CommitResult first;
  Status st = save(files, r.CommitID.Hex(), keysOf(changes, {"d/x.txt"}), first);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first.FileCount, 2);  // a.txt and d/y.txt; the folder stays with its unselected file
  changes = listed(files);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.count("d"), 1u);
  EXPECT_EQ(changes.count("d/y.txt"), 1u);

  CommitResult second;
  st = save(files, first.CommitID.Hex(), keysOf(changes, {"d/y.txt"}), second);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(second.FileCount, 1);
  EXPECT_TRUE(listed(files).empty());
  // The folder's own change came along without being selected: OBSERVED moves only with a full selection.
  EXPECT_EQ(sharedRef(refs::ObservedRef), r.CommitID.Hex());
}

TEST_F(SaveTest, StaleSelectionRebasesOntoTheSharedHeadWithTheHook) {
  const std::string first = initial();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo 2")};
  auto changes = listed(files);
  CommitResult moved;
  ASSERT_TRUE(save(files, first, keysOf(changes, {"a.txt"}), moved));

  // The list was shown against the first commit; b.txt's change has the same key against the new HEAD.
  std::string rebasedOnto;
  ControlledCommitHooks h = hooks();
  h.RebaseOntoHead = [&](const std::optional<objects::ObjectId>& id) -> Status {
    rebasedOnto = id ? id->Hex() : std::string();
    return Ok();
  };
  CommitResult r;
  Status st = PublishFolderCheckpointSelection(bg, repo_, files, first, keysOf(changes, {"b.txt"}), "", "me", h, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rebasedOnto, moved.CommitID.Hex());
  EXPECT_EQ(read(r.CommitID.Hex()).Parents.at(0), moved.CommitID.Hex());
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
}

TEST_F(SaveTest, FailingAfterPublishStillGivesTheCommit) {
  const std::string first = initial();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo")};
  ControlledCommitHooks h = hooks();
  h.AfterPublish = [](const PreparedControlledCommit&) -> Status { return Failf("caller's own work failed"); };
  CommitResult r;
  Status st =
      PublishFolderCheckpointSelection(bg, repo_, files, first, keysOf(listed(files), {"a.txt"}), "", "me", h, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refs::ErrStatePublished())) << st.error().Message();
  EXPECT_NE(r.CommitID, objects::ObjectId{});
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
}

TEST_F(SaveTest, RepeatedContentIsPutOncePerOperation) {
  // 16 MiB of zero bytes cut into 32 identical chunks.
  const std::string zeros(16u << 20, '\0');
  const filetree::File big = write("zeros.bin", zeros);
  Repository store = repo_;
  auto scratch = std::make_shared<chunking::chunkScratch>();
  store.chunking = scratch;
  auto stored = store.storeFileManifestTracked(bg, nullptr, big);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ChunkList.size(), 32u);
  EXPECT_EQ(scratch->chunkPutsForTesting(), 1);

  // In a Save, a copy of a file shares the manifest stored for the first.
  CommitResult r;
  const std::vector<filetree::File> files = {big, write("copy.bin", zeros)};
  ASSERT_TRUE(CreateInitialControlledCommit(bg, repo_, {write("a.txt", "alpha")}, "me", r));
  std::vector<filetree::File> all = files;
  all.push_back(write("a.txt", "alpha"));
  auto changes = listed(all);
  CommitResult saved;
  Status st = save(all, r.CommitID.Hex(), keysOf(changes, {"copy.bin", "zeros.bin"}), saved);
  ASSERT_TRUE(st) << st.error().Message();
  auto rows = repository::fileVersionsForCommit(bg, repo_, saved.CommitID);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->at("copy.bin").ManifestHash, rows->at("zeros.bin").ManifestHash);
  EXPECT_EQ(rows->at("zeros.bin").ManifestHash, stored->Hash.Hex());
}

TEST_F(SaveTest, FailureAfterObjectsWereWrittenRemovesThemAndMovesNoRef) {
  const std::string first = initial();
  const std::vector<filetree::File> files = {write("a.txt", "alpha 2"), write("b.txt", "bravo")};
  const std::vector<std::string> keys = keysOf(listed(files), {"a.txt"});
  const size_t before = objectFiles();
  struct testCase {
    const char* name;
    std::function<void()> arm;
    std::string want;
  };
  // Directory flushes run on the batch's workers in parallel.
  std::mutex mu;
  std::vector<std::string> flushed;
  const std::vector<testCase> cases = {
      {"before the commit object",
       [&] { repo_.beforePublishSelectedCommit = [] { return Failf("stopped before the commit"); }; },
       "stopped before the commit"},
      {"directory flush",
       [&] {
         repo_.durabilityBarrier = [&](std::string_view dir) -> Status {
           std::lock_guard<std::mutex> lock(mu);
           flushed.emplace_back(dir);
           return Failf("disk went away");
         };
       },
       "make Doveza checkpoint objects durable: disk went away"},
      // Every object waits for one flush of the file system, which fails.
      {"file system flush",
       [&] {
         objects::setFileSystemFlushThresholdForTesting(0);
         storagefile::SetFileSystemFlushHook([](std::string_view) -> Status { return Failf("journal aborted"); });
       },
       "make Doveza checkpoint objects durable: journal aborted"},
  };
  for (const testCase& tc : cases) {
    tc.arm();
    CommitResult r;
    Status st = save(files, first, keys, r);
    repo_.beforePublishSelectedCommit = nullptr;
    repo_.durabilityBarrier = nullptr;
    objects::setFileSystemFlushThresholdForTesting(objects::defaultFileSystemFlushThreshold);
    storagefile::SetFileSystemFlushHook(nullptr);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Message(), tc.want) << tc.name;
    EXPECT_FALSE(r.Changed) << tc.name;
    EXPECT_EQ(sharedRef(refs::HeadRef), first) << tc.name;
    EXPECT_EQ(objectFiles(), before) << tc.name;
  }
  // The batch flushes the directories its objects went into, through the barrier hook.
  EXPECT_FALSE(flushed.empty());

  CommitResult r;
  Status st = save(files, first, keys, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
}

TEST_F(SaveTest, RenamedFileReusesItsVerifiedManifest) {
  const std::string first = initial();
  auto before = repository::fileVersionsForCommit(bg, repo_, objects::ObjectIdOfCheckedText(first));
  ASSERT_TRUE(before);
  const std::filesystem::path root(repo_.folderPath);
  std::filesystem::rename(root / "a.txt", root / "c.txt");
  const std::vector<filetree::File> files = {write("b.txt", "bravo"), write("c.txt", "alpha")};
  auto changes = listed(files);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.begin()->second.ChangeType, "renamed");
  const size_t objects = objectFiles();
  CommitResult r;
  Status st = save(files, first, keysOf(changes, {"c.txt"}), r);
  ASSERT_TRUE(st) << st.error().Message();
  auto rows = repository::fileVersionsForCommit(bg, repo_, r.CommitID);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->count("a.txt"), 0u);
  EXPECT_EQ(rows->at("c.txt").ManifestHash, before->at("a.txt").ManifestHash);
  // Only the commit, its changes and the root tree are new: no chunk or manifest was written again.
  EXPECT_EQ(objectFiles(), objects + 3);
  EXPECT_EQ(sharedRef(refs::ObservedRef), r.CommitID.Hex());
}


// The rows a Save leaves on its handle for the next one. They stand in for a read of the index, so they must be the
// index's rows for that commit in every field, and whatever the next Save builds from them must be what it would have
// built from a read.
class SaveRowsCacheTest : public SaveTest {
 public:
  void put(const std::string& path, const std::string& content) { working_[path] = write(path, content); }
  // Removes a working file and the folders it leaves empty.
  void remove(const std::string& path) {
    const std::filesystem::path root(repo_.folderPath);
    std::filesystem::path p = root / path;
    std::filesystem::remove(p);
    for (p = p.parent_path(); p != root && std::filesystem::is_empty(p); p = p.parent_path()) {
      std::filesystem::remove(p);
    }
    working_.erase(path);
  }
  std::vector<filetree::File> files() const {
    std::vector<filetree::File> out;
    for (const auto& w : working_) out.push_back(w.second);
    return out;
  }
  // Saves the listed changes of `paths` (every change when empty) on the current HEAD through `handle`.
  Status saveOn(Repository& handle, const std::vector<std::string>& paths, CommitResult& r,
                ControlledCommitHooks h = {}) {
    if (!h.ResolveFileMetadata) h.ResolveFileMetadata = metadataResolver();
    auto status = workingstatus::GetWorkingTreeStatus(bg, handle, files());
    if (!status) return Fail(status.error());
    std::vector<std::string> keys;
    for (const auto& c : status->Changes) {
      if (paths.empty() || std::find(paths.begin(), paths.end(), c.Path) != paths.end()) {
        keys.push_back(c.SelectionKey);
      }
    }
    return PublishFolderCheckpointSelection(bg, handle, files(), sharedRef(refs::HeadRef), keys, "", "me", h, r);
  }
  // Files under "meta/" carry metadata whose data keeps its own spacing, so the rows hold text that only a decode
  // turns into the record.
  FileMetadataResolver metadataResolver() {
    return [](const std::vector<PreparedCommitFile>& prepared) -> Result<std::map<std::string, filetree::FileMetadata>> {
      std::map<std::string, filetree::FileMetadata> out;
      for (const PreparedCommitFile& f : prepared) {
        if (f.IsDirectory) continue;
        filetree::FileMetadata m;
        if (f.Path.starts_with("meta/")) {
          m.Schema = "note";
          m.Data = "{ \"for\" : \"" + f.ContentHash.substr(0, 8) + "\" }";
        }
        out[pathrules::NormalizeRelativePath(f.Path)] = m;
      }
      return out;
    };
  }
  // Each row in every field, one line per row, in key order.
  template <class Rows>
  static std::vector<std::string> text(const Rows& rows) {
    std::map<std::string, const filetree::FileVersion*> sorted;
    for (const auto& r : rows) sorted[r.first] = &r.second;
    std::vector<std::string> out;
    for (const auto& r : sorted) {
      const filetree::FileVersion& v = *r.second;
      std::string line = r.first + " | " + v.ID + " | " + v.Path + " | " + v.NormalizedPath + " | " + v.FileType + " | " +
                         std::to_string(v.SizeBytes) + " | " + v.ModifiedAt + " | " + v.ContentHash + " | " +
                         v.ManifestHash + " | " + (v.IsBinary ? "binary" : "text") + " | " +
                         (v.IsDirectory ? "directory" : "file");
      if (v.Metadata) {
        line += " | metadata " + v.Metadata->Schema + " " + v.Metadata->Data;
        for (const std::string& o : v.Metadata->Objects) line += " " + o;
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // The commit's rows as a handle without any kept rows reads them from the index at `home`.
  std::vector<std::string> indexRows(const std::string& commitID, const std::string& home) {
    auto fresh = repository::OpenRepository(bg, repo_.folderPath, home);
    EXPECT_TRUE(fresh) << fresh.error().Message();
    if (!fresh) return {};
    std::vector<std::string> out;
    if (Status synced = repository::syncFileProjectionFromShared(bg, *fresh); !synced) {
      ADD_FAILURE() << synced.error().Message();
    } else if (auto rows =
                   repository::fileVersionsForCommit(bg, *fresh, objects::ObjectIdOfCheckedText(commitID));
               !rows) {
      ADD_FAILURE() << rows.error().Message();
    } else {
      out = text(*rows);
    }
    EXPECT_TRUE(fresh->Close());
    return out;
  }
  std::string home() const { return dir_.Path("home"); }

  std::map<std::string, filetree::File> working_;
};

TEST_F(SaveRowsCacheTest, KeptRowsAreTheIndexRowsOfEachSavedCommit) {
  struct step {
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> paths;  // empty: every change
  };
  const std::vector<step> steps = {
      {"first Save of a new Doveza",
       [&] {
         for (const char* p : {"a.txt", "b.txt", "d/c.txt", "d/e.txt", "f/g.txt", "meta/m.txt", "k/1.txt",
                               "k/2.txt", "k/3.txt", "k/4.txt", "k/5.txt", "k/6.txt"}) {
           put(p, std::string("first ") + p);
         }
       },
       {}},
      {"one file edited", [&] { put("a.txt", "second a"); }, {}},
      {"another file edited: the last Save's row is owned again", [&] { put("b.txt", "second b"); }, {}},
      {"a file back to its first content", [&] { put("a.txt", "first a.txt"); }, {}},
      {"metadata follows new content", [&] { put("meta/m.txt", "second m"); }, {}},
      {"a file removed and one added in a new folder",
       [&] {
         remove("d/e.txt");
         put("h/new.txt", "new");
       },
       {}},
      {"a rename", [&] {
         remove("f/g.txt");
         put("f/g2.txt", "first f/g.txt");
       },
       {}},
      {"only part of the changes selected",
       [&] {
         put("k/1.txt", "second 1");
         put("k/2.txt", "second 2");
       },
       {"k/1.txt"}},
      {"most files changed: complete rows again",
       [&] {
         for (const char* p : {"a.txt", "b.txt", "d/c.txt", "k/3.txt", "k/4.txt", "k/5.txt", "k/6.txt", "h/new.txt"}) {
           put(p, std::string("third ") + p);
         }
       },
       {}},
      {"one file edited on complete rows", [&] { put("k/6.txt", "fourth"); }, {}},
      {"a folder removed", [&] { remove("h/new.txt"); }, {}},
  };
  std::vector<std::string> commits;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit();
    CommitResult r;
    Status st = saveOn(repo_, s.paths, r);
    ASSERT_TRUE(st) << st.error().Message();
    commits.push_back(r.CommitID.Hex());
    ASSERT_TRUE(repo_.knownFileRows.holds(r.CommitID.Hex()));
    EXPECT_FALSE(repo_.knownFileRows.followProjection);
    EXPECT_EQ(text(repo_.knownFileRows.rows), indexRows(r.CommitID.Hex(), home()));
  }
  // Every commit projected from kept rows has the rows a projection from the shared history alone gives it.
  const std::string other = dir_.Path("other-home");
  for (size_t i = 0; i < commits.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(indexRows(commits[i], other), indexRows(commits[i], home()));
  }
}

TEST_F(SaveRowsCacheTest, NoRowsAreKeptFromAFailedSaveOrForAnotherWritersCommit) {
  struct testCase {
    const char* name;
    // Runs the failing or foreign Save after the handle kept the rows of the last commit.
    std::function<void()> interfere;
  };
  const std::vector<testCase> cases = {
      {"refused before publishing",
       [&] {
         put("a.txt", "refused");
         repo_.beforePublishSelectedCommit = []() -> Status { return Failf("refused for the test"); };
         CommitResult r;
         Status st = saveOn(repo_, {}, r);
         repo_.beforePublishSelectedCommit = nullptr;
         ASSERT_FALSE(st);
         EXPECT_TRUE(repo_.knownFileRows.commitID.empty());
         EXPECT_TRUE(repo_.knownFileRows.rows.empty());
       }},
      {"refused by the publication's own check",
       [&] {
         put("a.txt", "refused by validate");
         ControlledCommitHooks h;
         h.Validate = []() -> Status { return Failf("not now"); };
         CommitResult r;
         ASSERT_FALSE(saveOn(repo_, {}, r, h));
         EXPECT_TRUE(repo_.knownFileRows.commitID.empty());
       }},
      {"published, then the caller's own step failed",
       [&] {
         put("a.txt", "published anyway");
         ControlledCommitHooks h;
         h.AfterPublish = [](const PreparedControlledCommit&) -> Status { return Failf("caller's own work failed"); };
         CommitResult r;
         Status st = saveOn(repo_, {}, r, h);
         ASSERT_FALSE(st);
         ASSERT_TRUE(Is(st.error(), refs::ErrStatePublished())) << st.error().Message();
         EXPECT_TRUE(repo_.knownFileRows.commitID.empty());
       }},
      {"another handle saved meanwhile",
       [&] {
         auto other = repository::OpenRepository(bg, repo_.folderPath, home());
         ASSERT_TRUE(other) << other.error().Message();
         put("b.txt", "from the other handle " + std::to_string(working_.size()));
         CommitResult r;
         Status st = saveOn(*other, {}, r);
         EXPECT_TRUE(other->Close());
         ASSERT_TRUE(st) << st.error().Message();
         // This handle still holds the rows of the commit before: they name that commit, not the new HEAD.
         EXPECT_NE(repo_.knownFileRows.commitID, r.CommitID.Hex());
       }},
  };
  put("a.txt", "first");
  put("b.txt", "first");
  put("d/c.txt", "first");
  CommitResult r;
  ASSERT_TRUE(saveOn(repo_, {}, r));
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A Save that keeps rows, the interference, then a Save on the same handle: its commit must have the rows a
    // fresh read gives, and the handle must keep exactly those.
    put("d/c.txt", std::string("before ") + c.name);
    ASSERT_TRUE(saveOn(repo_, {}, r));
    ASSERT_TRUE(repo_.knownFileRows.holds(r.CommitID.Hex()));
    c.interfere();
    put("d/c.txt", std::string("after ") + c.name);
    ASSERT_TRUE(saveOn(repo_, {}, r));
    ASSERT_TRUE(repo_.knownFileRows.holds(r.CommitID.Hex()));
    EXPECT_EQ(text(repo_.knownFileRows.rows), indexRows(r.CommitID.Hex(), home()));
    EXPECT_EQ(indexRows(r.CommitID.Hex(), dir_.Path("other-home")), indexRows(r.CommitID.Hex(), home()));
  }
}

}  // namespace save_test
}  // namespace quillomar::checkpoint
