#include "core/VersionControlLib/repository/repair.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace repair_test {

const Context& bg = Context::Background();

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

template <class R>
std::string Msg(const R& r) {
  return r ? "<ok>" : r.error().Message();
}

const std::string kDamaged = std::string(63, 'a') + "\n";

// A Doveza with one saved Files commit: a.txt chunked into two blobs through a manifest, and docs/b.md in one blob.
// Every stored object is remembered so that a test can move the history into a pack.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = OpenRepositoryWithMode(bg, folder_, home_, "controlled");
    ASSERT_TRUE(repo) << repo.error().Message();
    layout_ = repo->Layout();
    (void)repo->Close();
    store_ = objects::NewFolderObjectStore(layout_);

    std::vector<filetree::directoryTreeItem> items;
    for (const auto& [path, pieces] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a.txt", {"hello ", "world"}}, {"docs/b.md", {"notes"}}}) {
      std::vector<chunking::manifestChunk> chunks;
      int64_t offset = 0;
      std::string whole;
      for (const std::string& piece : pieces) {
        const std::string id = Put("blob", piece);
        blobs_.push_back(id);
        const auto size = static_cast<int64_t>(piece.size());
        chunks.push_back({id, size, offset, offset + size});
        offset += size;
        whole += piece;
      }
      auto manifest = chunking::encodeManifestPayload(offset, chunks);
      ASSERT_TRUE(manifest) << manifest.error().Message();
      filetree::directoryTreeItem item;
      item.Path = path;
      item.Entry.Type = "file";
      item.Entry.ContentHash = objects::objectDigest("blob", whole);
      item.Entry.SizeBytes = offset;
      item.Entry.ManifestHash = Put("manifest", *manifest);
      items.push_back(std::move(item));
    }
    auto root = filetree::buildDirectoryTrees(
        items, [&](std::string_view payload) -> Result<objects::ObjectId> {
          return objects::ParseObjectIdToRead(Put("tree", payload));
        });
    ASSERT_TRUE(root) << root.error().Message();
    // A first commit lists every entry as added.
    auto versions = filetree::readFileTreeObjects(
        [&](const objects::ObjectId& id) { return store_.Get(bg, id); }, *root, true);
    ASSERT_TRUE(versions) << versions.error().Message();
    filetree::SharedFileVersionMap now;
    for (const auto& v : *versions) now.emplace(v.NormalizedPath, v);
    auto changes = filetree::putFileChanges(bg, store_, filetree::changeEventsBetweenTrees({}, now));
    ASSERT_TRUE(changes && *changes) << Msg(changes);
    commit::SharedCommit c;
    c.Changes = (*changes)->Hash.Hex();
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "user_commit";
    c.Kind = "user_commit";
    c.Mode = "controlled";
    c.EventType = "saved_version";
    c.CreatedAt = "2025-03-01T10:00:00.000000000Z";
    c.TargetHash = root->Hex();
    c.ContentRoot = root->Hex();
    c.Restorable = true;
    auto payload = objects::canonicalJSON(c);
    ASSERT_TRUE(payload);
    commit_ = Put("commit", *payload);
  }
  void TearDown() override {
    refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(0));
    sqlitepool::CloseUnder(dir_.Path(""));
  }

  std::string Put(std::string_view type, std::string_view payload) {
    auto id = store_.Put(bg, type, payload);
    EXPECT_TRUE(id) << id.error().Message();
    stored_.emplace_back(std::string(type), std::string(payload));
    return id ? id->Hex() : "";
  }
  std::string RefPath(std::string_view name) const { return refs::refFilePath(layout_, "files", name); }
  // This device's record of HEAD: the commits row and the refs row the projection writes.
  void Record(std::string_view commitID) {
    auto db = sqlitepool::OpenDirect(bg, "file:" + sqlitepool::URIPath(layout_.VersionIndexDB) + "?_foreign_keys=1");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->ExecContext(bg,
                                "INSERT OR IGNORE INTO commits (id, mode, kind, created_at) "
                                "VALUES (?, 'controlled', 'user_commit', '2025-03-01T10:00:00.000000000Z')",
                                commitID));
    ASSERT_TRUE(db->ExecContext(
        bg, "INSERT OR REPLACE INTO refs (name, commit_id, updated_at) VALUES ('HEAD', ?, '2025-03-01T10:00:00Z')",
        commitID));
    (void)db->Close();
  }
  // Moves every stored object into one pack and removes the loose files, as a repack leaves a history.
  void PackEverything() {
    std::vector<objects::pack_testing::Frame> frames;
    std::set<std::string> ids;
    for (const auto& [type, payload] : stored_) {
      auto frame = objects::pack_testing::ObjectFrame(type, payload);
      if (ids.insert(frame.id).second) frames.push_back(std::move(frame));
    }
    objects::pack_testing::WritePack(layout_.ObjectsRoot, objects::pack_testing::BuildPack(std::move(frames)));
    for (const std::string& id : ids) std::filesystem::remove(store_.path(objects::ObjectIdOfCheckedText(id)));
  }
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    const std::string dir = layout_.LocalRoot + "/damaged-refs";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }

  testing::TempDir dir_;
  std::string folder_ = dir_.Path("doc");
  std::string home_ = dir_.Path("home");
  layout::StorageLayout layout_;
  objects::ObjectStore store_;
  std::vector<std::pair<std::string, std::string>> stored_;
  std::vector<std::string> blobs_;
  std::string commit_;
};

TEST_F(RepairTest, IntactHistoryChangesNothing) {
  WriteAll(RefPath("HEAD"), commit_ + "\n");
  FolderHistoryRepair result;
  auto st = RepairFolderHistory(bg, folder_, home_, result);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrHistoryIntact()));
  EXPECT_EQ(st.error().Message(), "Doveza history is intact; nothing was changed");
  EXPECT_EQ(ReadAll(RefPath("HEAD")), commit_ + "\n");
  EXPECT_FALSE(std::filesystem::exists(RefPath("OBSERVED")));
  EXPECT_TRUE(Kept().empty());
}

TEST_F(RepairTest, DamagedHeadIsRebuiltFromTheRecordAndKeptAside) {
  WriteAll(RefPath("HEAD"), kDamaged);
  WriteAll(RefPath("OBSERVED"), "garbage");
  Record(commit_);
  FolderHistoryRepair result;
  auto st = RepairFolderHistory(bg, folder_, home_, result);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result.RestoredHead, commit_);
  EXPECT_TRUE(result.RebuiltObserved);
  EXPECT_EQ(ReadAll(RefPath("HEAD")), commit_ + "\n");
  EXPECT_EQ(ReadAll(RefPath("OBSERVED")), commit_ + "\n");
  // Only HEAD is kept aside, byte for byte, owner-only, named by the UTC time and the ref.
  const auto kept = Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], result.KeptDamagedHead);
  EXPECT_TRUE(kept[0].ends_with("Z-HEAD")) << kept[0];
  EXPECT_EQ(ReadAll(kept[0]), kDamaged);
  struct stat info {};
  ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string name = std::filesystem::path(kept[0]).filename().string();
  EXPECT_EQ(name.size(), std::string("20250314T101530.123456789Z-HEAD").size()) << name;
}

// A history that a repack moved entirely into packs has no loose objects: verification reads them from the pack.
TEST_F(RepairTest, PackedHistoryIsVerifiedThroughThePackRead) {
  PackEverything();
  ASSERT_FALSE(std::filesystem::exists(store_.path(objects::ObjectIdOfCheckedText(commit_))));
  WriteAll(RefPath("HEAD"), kDamaged);
  Record(commit_);
  FolderHistoryRepair result;
  auto st = RepairFolderHistory(bg, folder_, home_, result);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result.RestoredHead, commit_);
  EXPECT_EQ(ReadAll(RefPath("HEAD")), commit_ + "\n");
}

TEST_F(RepairTest, RefusalsLeaveTheRefsAsTheyAre) {
  struct refusal {
    std::string name;
    std::function<void()> setup;
    std::string message;  // the start of the message
  };
  const std::vector<refusal> cases = {
      {"no record", [&] { WriteAll(RefPath("HEAD"), kDamaged); },
       "HEAD is damaged and this device has no record of the Doveza's last saved version, so HEAD was left as it is"},
      {"record is no commit id",
       [&] {
         WriteAll(RefPath("HEAD"), kDamaged);
         Record("xyz");
       },
       "HEAD is damaged and this device's record of the last saved version could not be read, so HEAD was left as "
       "it is: the recorded HEAD \"xyz\" is not a commit id"},
      {"missing blob",
       [&] {
         WriteAll(RefPath("HEAD"), kDamaged);
         Record(commit_);
         std::filesystem::remove(store_.path(objects::ObjectIdOfCheckedText(blobs_[1])));
       },
       "HEAD is damaged and the last saved version this device recorded (" + commit_ +
           ") does not verify against local storage, so HEAD was left as it is: file tree object " + blobs_[1] + ": "},
      {"no HEAD for OBSERVED", [&] { WriteAll(RefPath("OBSERVED"), "x"); },
       "OBSERVED is damaged and the Doveza has no HEAD to rebuild it from, so it was left as it is: "},
      {"HEAD does not verify",
       [&] {
         WriteAll(RefPath("HEAD"), std::string(64, 'b') + "\n");
         WriteAll(RefPath("OBSERVED"), "x");
       },
       "OBSERVED is damaged and HEAD " + std::string(64, 'b') +
           " does not verify against local storage, so OBSERVED was left as it is: "},
      {"no database",
       [&] {
         WriteAll(RefPath("HEAD"), kDamaged);
         std::filesystem::remove(layout_.VersionIndexDB);
       },
       "HEAD is damaged and this device's record of the last saved version could not be read, so HEAD was left as "
       "it is: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(RefPath("HEAD"));
    std::filesystem::remove(RefPath("OBSERVED"));
    c.setup();
    const std::string head = ReadAll(RefPath("HEAD"));
    const std::string observed = ReadAll(RefPath("OBSERVED"));
    FolderHistoryRepair result;
    auto st = RepairFolderHistory(bg, folder_, home_, result);
    EXPECT_TRUE(Msg(st).starts_with(c.message)) << Msg(st);
    EXPECT_EQ(ReadAll(RefPath("HEAD")), head);
    EXPECT_EQ(ReadAll(RefPath("OBSERVED")), observed);
    EXPECT_TRUE(Kept().empty());
    EXPECT_EQ(result.RestoredHead, "");
  }
}

TEST_F(RepairTest, ObservedIsRebuiltQuietlyOnlyWhenTheLockIsFree) {
  WriteAll(RefPath("HEAD"), commit_ + "\n");
  WriteAll(RefPath("OBSERVED"), "x");
  // The quiet rebuild uses only the handle's layout and object store.
  std::optional<Repository> repo(std::in_place);
  repo->layout = layout_;
  repo->localPath = layout_.LocalRoot;
  repo->objects = store_;
  const Error readErr = refs::readRefValue(RefPath("OBSERVED")).error();
  ASSERT_TRUE(IsFolderHistoryUnreadable(readErr));

  {
    auto held = refs::tryWorkspaceMutationLock(layout_.LocalRoot);
    ASSERT_TRUE(held) << held.error().Message();
    auto busy = rebuildDamagedObservedRef(bg, *repo, readErr);
    EXPECT_EQ(Msg(busy), readErr.Message());
    EXPECT_EQ(ReadAll(RefPath("OBSERVED")), "x");
    refs::SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds(50));
    FolderHistoryRepair result;
    EXPECT_EQ(Msg(RepairFolderHistory(bg, folder_, home_, result)), "another Doveza change is already in progress");
    ASSERT_TRUE((*held)());
  }

  auto rebuilt = rebuildDamagedObservedRef(bg, *repo, readErr);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_EQ(*rebuilt, commit_);
  EXPECT_EQ(ReadAll(RefPath("OBSERVED")), commit_ + "\n");
  // Valid now: read again and given back.
  auto again = rebuildDamagedObservedRef(bg, *repo, readErr);
  EXPECT_EQ(again.value_or(""), commit_);

  // A HEAD that does not verify joins its reason to the read error.
  WriteAll(RefPath("HEAD"), std::string(64, 'c') + "\n");
  WriteAll(RefPath("OBSERVED"), "x");
  auto refused = rebuildDamagedObservedRef(bg, *repo, readErr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsFolderHistoryUnreadable(refused.error()));
  EXPECT_NE(refused.error().Message().find("HEAD " + std::string(64, 'c') + " does not verify, so OBSERVED was not "
                                           "rebuilt: "),
            std::string::npos)
      << refused.error().Message();
}

// Opening the Doveza brings its projection up to the shared refs; a damaged OBSERVED is rebuilt from HEAD on the way.
TEST_F(RepairTest, OpeningTheRepositoryRebuildsADamagedObserved) {
  // Opening installs the repair once per process; other tests may have replaced it since, so it is set again here.
  setDamagedObservedRebuilder([](const Context& ctx, Repository& repo, const Error& readFailure) {
    return rebuildDamagedObservedRef(ctx, repo, readFailure);
  });
  WriteAll(RefPath("HEAD"), commit_ + "\n");
  WriteAll(RefPath("OBSERVED"), std::string(10, 'f'));
  auto repo = OpenRepository(bg, folder_, home_);
  ASSERT_TRUE(repo) << repo.error().Message() << " OBSERVED now: " << ReadAll(RefPath("OBSERVED"));
  EXPECT_EQ(ReadAll(RefPath("OBSERVED")), commit_ + "\n");
  std::string observed;
  EXPECT_TRUE(repo->db.QueryRowContext(bg, "SELECT commit_id FROM refs WHERE name = 'OBSERVED'").Scan(observed));
  EXPECT_EQ(observed, commit_);
  (void)repo->Close();
}

TEST_F(RepairTest, RepairedRefIsWrittenOnlyWhileStillDamaged) {
  WriteAll(RefPath("OBSERVED"), commit_ + "\n");
  EXPECT_EQ(Msg(writeRepairedRef(layout_.LocalRoot, RefPath("OBSERVED"), commit_)),
            "repair OBSERVED: the ref changed while it was being repaired; nothing was changed");
  std::filesystem::remove(RefPath("OBSERVED"));
  EXPECT_EQ(Msg(writeRepairedRef(layout_.LocalRoot, RefPath("OBSERVED"), commit_)),
            "repair OBSERVED: the ref changed while it was being repaired; nothing was changed");
  EXPECT_FALSE(std::filesystem::exists(RefPath("OBSERVED")));
  WriteAll(RefPath("OBSERVED"), "");
  ASSERT_TRUE(writeRepairedRef(layout_.LocalRoot, RefPath("OBSERVED"), commit_));
  EXPECT_EQ(ReadAll(RefPath("OBSERVED")), commit_ + "\n");
}

}  // namespace repair_test
}  // namespace quillomar::repository
