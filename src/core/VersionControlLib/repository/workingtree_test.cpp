#include "core/VersionControlLib/repository/workingtree.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/base/sha256.h"
#include "platform/fs.h"
#include "platform/ioseam.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace {

namespace fs = std::filesystem;

// Fails renames from or over one path and its removal with EBUSY, as a system does for an entry held open.
class HeldOpen final : public platform::IoSeam {
 public:
  explicit HeldOpen(std::string path) : path_(std::move(path)) { platform::SetIoSeam(this); }
  ~HeldOpen() override { platform::SetIoSeam(nullptr); }
  int Before(const platform::IoCall& call) override {
    if (call.op != platform::IoOp::kRename && call.op != platform::IoOp::kRemove && call.op != platform::IoOp::kOpen) {
      return 0;
    }
    if (call.op == platform::IoOp::kRename && call.target == path_) return EBUSY;
    return call.path == path_ ? EBUSY : 0;
  }
  void After(const platform::IoCall&) override {}

 private:
  std::string path_;
};

class WorkingTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    auto opened = OpenRepositoryWithMode(bg, folder, home, "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo = std::move(*opened);
  }
  void TearDown() override {
    if (repo) (void)repo->Close();
  }
  filetree::FileVersion stored(const std::string& path, const std::string& content) {
    objects::MemoryReader reader(content);
    auto id = repo->StoreFileObject(bg, &reader, static_cast<int64_t>(content.size()), Sha256Hex(content));
    EXPECT_TRUE(id) << id.error().Message();
    filetree::FileVersion v;
    v.Path = path;
    v.SizeBytes = static_cast<int64_t>(content.size());
    v.ContentHash = Sha256Hex(content);
    v.ManifestHash = id ? *id : "";
    return v;
  }
  static filetree::FileVersion folderVersion(const std::string& path) {
    filetree::FileVersion v;
    v.Path = path;
    v.IsDirectory = true;
    return v;
  }
  // Names in a directory that a write left behind.
  std::vector<std::string> scratchLeft(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder + (rel.empty() ? "" : "/" + rel))) {
      const std::string name = e.path().filename().string();
      if (name.find(".quillomar-restore-") != std::string::npos || name.find(".quillomar-backup-") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }

  const Context bg = Context::Background();
  testing::TempDir dir{"workingtree"};
  std::string folder = dir.Path("doc");
  std::string home = dir.Path("home");
  std::optional<Repository> repo;
};

TEST_F(WorkingTreeTest, WorkingTreePathRefusesUnsafePathsBeforeTouchingTheDisk) {
  for (const char* path : {"a/../b", "./a", "a/", "/a", "..", "a\\b", "a\x01z", ".quillomar/objects", "",
                           ".QUILLOMAR/x"}) {
    auto got = workingTreePath(*repo, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "invalid portable file path") << path;
  }
}

TEST_F(WorkingTreeTest, WorkingTreePathWalksTheDiskSpelling) {
  const std::string real = fs::canonical(folder).string();
  auto fresh = workingTreePath(*repo, "new/sub/file.txt");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, real + "/new/sub/file.txt");

  // A root reached through a link resolves to its real location.
  fs::create_directory_symlink(folder, dir.Path("via"));
  auto viaLink = workingTreePath(dir.Path("via"), "x.txt");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, real + "/x.txt");

  // A decomposed last component finds the composed spelling on disk; a decomposed parent too.
  dir.WriteText("doc/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", "x");
  auto spelled = workingTreePath(*repo, "cafe\xcc\x81/re\xcc\x81sume\xcc\x81.txt");
  ASSERT_TRUE(spelled) << spelled.error().Message();
  EXPECT_EQ(*spelled, real + "/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt");

  // Both compositions as different files, asked for in a third (mixed) spelling: the clash is refused.
  dir.WriteText("doc/caf\xc3\xa9/\xc3\xa9\xc3\xaf.txt", "1");
  dir.WriteText("doc/caf\xc3\xa9/e\xcc\x81i\xcc\x88.txt", "2");
  auto clash = workingTreePath(*repo, "caf\xc3\xa9/e\xcc\x81\xc3\xaf.txt");
  ASSERT_FALSE(clash);
  EXPECT_NE(As<pathrules::spellingClashError>(clash.error()), nullptr) << clash.error().Message();
}

TEST_F(WorkingTreeTest, WorkingTreePathRefusesLinksAndFilesInTheMiddle) {
  dir.WriteText("doc/plain", "x");
  dir.WriteText("outside/report.txt", "x");
  fs::create_directory_symlink(dir.Path("outside"), folder + "/linked");
  for (const char* path : {"plain/report.txt", "linked/report.txt", "linked/deeper/report.txt"}) {
    auto got = workingTreePath(*repo, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "file path crosses a symlink or non-directory") << path;
  }
  // The last component itself may be a link: each caller decides what to do with it.
  EXPECT_TRUE(workingTreePath(*repo, "linked"));
}

TEST_F(WorkingTreeTest, ControlledModeIsExact) {
  EXPECT_TRUE(requireControlledMode(*repo));
  Repository other = *repo;
  other.config.Mode = "Controlled";
  auto st = requireControlledMode(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "repository mode \"Controlled\" is not controlled");
}

TEST_F(WorkingTreeTest, ScratchNames) {
  const checkoutScratch withId{"0123456789abcdef"};
  EXPECT_EQ(withId.tempPath("/d/sub/report.txt"),
            "/d/sub/.quillomar-restore-0123456789abcdef-" + Sha256Hex("report.txt").substr(0, 16));
  const std::string random = checkoutScratch{}.tempPath("/d/report.txt");
  EXPECT_TRUE(random.starts_with("/d/.quillomar-restore-")) << random;
  EXPECT_EQ(random.size(), std::string("/d/.quillomar-restore-").size() + 36);
}

TEST_F(WorkingTreeTest, RestoreReplacesFilesAndFolders) {
  dir.WriteText("doc/a.txt", "old");
  ASSERT_TRUE(restoreFileVersion(bg, *repo, stored("a.txt", "new content")));
  EXPECT_EQ(dir.ReadText("doc/a.txt"), "new content");
  EXPECT_EQ(fs::status(folder + "/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A folder where the file goes is removed with its content; a link inside it is removed, not followed.
  dir.WriteText("outside/keep.txt", "keep");
  dir.WriteText("doc/b/inner/c.txt", "x");
  fs::create_directory_symlink(dir.Path("outside"), folder + "/b/inner/link");
  ASSERT_TRUE(restoreFileVersion(bg, *repo, stored("b", "now a file")));
  EXPECT_EQ(dir.ReadText("doc/b"), "now a file");
  EXPECT_EQ(dir.ReadText("outside/keep.txt"), "keep");

  // A folder version replaces a file; missing ancestors are created.
  ASSERT_TRUE(restoreFileVersion(bg, *repo, folderVersion("b")));
  EXPECT_TRUE(fs::is_directory(folder + "/b"));
  ASSERT_TRUE(restoreFileVersion(bg, *repo, folderVersion("x/y/z")));
  EXPECT_TRUE(fs::is_directory(folder + "/x/y/z"));

  // Empty content with no chunks makes an empty file.
  ASSERT_TRUE(restoreFileVersion(bg, *repo, stored("deep/empty.txt", "")));
  EXPECT_EQ(dir.ReadText("doc/deep/empty.txt"), "");

  // With a batch and a scratch identity the same swap happens, flushes deferred to the caller.
  auto batch = objects::newDurabilityBatch();
  ASSERT_TRUE(restoreFileVersionIn(bg, *repo, batch.get(), "feedfacefeedface", stored("a.txt", "batched")));
  ASSERT_TRUE(batch->flush());
  EXPECT_EQ(dir.ReadText("doc/a.txt"), "batched");
  EXPECT_TRUE(scratchLeft().empty());
  EXPECT_TRUE(scratchLeft("deep").empty());
}

TEST_F(WorkingTreeTest, ChunkChecksLeaveNoTemporaryFile) {
  const auto version = stored("a.txt", "hello");
  auto chunks = repo->manifestChunks(bg, version.ManifestHash);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  const std::string target = folder + "/a.txt";
  dir.WriteText("doc/a.txt", "untouched");

  struct Case {
    const char* name;
    int64_t sizeBytes;
    std::vector<chunking::manifestChunk> chunks;
    std::string message;
  };
  auto wrongRecorded = *chunks;
  wrongRecorded[0].sizeBytes = 4;
  auto manifestAsChunk = *chunks;
  manifestAsChunk[0].hash = version.ManifestHash;
  const Case cases[] = {
      {"one byte short", 6, *chunks, "restored file size does not match its manifest"},
      {"one byte over", 4, *chunks, "chunk " + (*chunks)[0].hash + " size does not match its manifest"},
      {"recorded size differs", 5, wrongRecorded, "chunk " + (*chunks)[0].hash + " size does not match its manifest"},
      {"no chunks for content", 5, {}, "restored file size does not match its manifest"},
      {"not a blob", 5, manifestAsChunk, "chunk " + version.ManifestHash + " is not a blob"},
  };
  for (const Case& c : cases) {
    auto v = version;
    v.SizeBytes = c.sizeBytes;
    auto st = writeFileChunksToPathIn(bg, *repo, target, c.chunks, nullptr, "", v);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_EQ(dir.ReadText("doc/a.txt"), "untouched") << c.name;
    EXPECT_TRUE(scratchLeft().empty()) << c.name;
  }
  auto asFolder = writeFileChunksToTemp(bg, *repo, target, *chunks, nullptr, "", folderVersion("a.txt"));
  ASSERT_FALSE(asFolder);
  EXPECT_EQ(asFolder.error().Message(), "cannot write a directory as file content");
}

TEST_F(WorkingTreeTest, HeldOpenFileGivesInUseErrorAndKeepsTheOldFile) {
  dir.WriteText("doc/open.txt", "old");
  const auto version = stored("open.txt", "new");
  const std::string target = fs::canonical(folder).string() + "/open.txt";
  Status st = Ok();
  {
    HeldOpen held(target);
    st = restoreFileVersion(bg, *repo, version);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "\"open.txt\" is open in another program; close it there, then try again");
  const auto* inUse = As<FileInUseError>(st.error());
  ASSERT_NE(inUse, nullptr);
  EXPECT_FALSE(inUse->Directory);
  EXPECT_EQ(FindErrno(st.error()), EBUSY);
  EXPECT_EQ(dir.ReadText("doc/open.txt"), "old");
  EXPECT_TRUE(scratchLeft().empty());

  // Already translated: passes through unchanged.
  const Error again = fileInUse("other", st.error());
  EXPECT_TRUE(again.SameAs(st.error()));
  // Other failures are not in-use failures.
  const Error denied = PathErrno("open", target, EACCES);
  EXPECT_TRUE(fileInUse("open.txt", denied).SameAs(denied));
  EXPECT_TRUE(isFileInUse(PathErrno("open", target, ETXTBSY)));

  // A folder that fails names itself as a folder; backslashes become slashes.
  dir.WriteText("doc/busy/x.txt", "x");
  const Error onFolder = fileInUse("sub\\busy", LinkError("rename", folder + "/busy", folder + "/b2", ErrnoError(EBUSY)));
  EXPECT_EQ(onFolder.Message(),
            "the folder \"sub/busy\" is in use by another program, such as a terminal open in it; cd out of it in the "
            "terminal or close that program, then try again");

  // The probe reports what the open says.
  EXPECT_TRUE(probeReplaceable(target));
  fs::create_symlink(dir.Path("nowhere"), folder + "/dangling");
  EXPECT_TRUE(probeReplaceable(folder + "/dangling"));
  {
    HeldOpen held(target);
    auto probe = probeReplaceable(target);
    ASSERT_FALSE(probe);
    EXPECT_TRUE(isFileInUse(probe.error()));
  }
}

TEST_F(WorkingTreeTest, RestoreIfAbsentNeverReplaces) {
  ASSERT_TRUE(restoreFileVersionIfAbsent(bg, *repo, stored("sub/gone.txt", "saved")));
  EXPECT_EQ(dir.ReadText("doc/sub/gone.txt"), "saved");

  dir.WriteText("doc/newcomer.txt", "mine");
  auto st = restoreFileVersionIfAbsent(bg, *repo, stored("newcomer.txt", "saved"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot restore newcomer.txt because an item already exists there");
  EXPECT_EQ(dir.ReadText("doc/newcomer.txt"), "mine");
  EXPECT_TRUE(scratchLeft().empty());

  ASSERT_TRUE(restoreFileVersionIfAbsent(bg, *repo, folderVersion("f/g")));
  auto folderAgain = restoreFileVersionIfAbsent(bg, *repo, folderVersion("f/g"));
  ASSERT_FALSE(folderAgain);
  EXPECT_EQ(folderAgain.error().Message(), "cannot restore f/g because an item already exists there");
}

TEST_F(WorkingTreeTest, RestorableFileOfACommit) {
  const auto saved = stored("Docs/Report.txt", "report");
  sqlitepool::DB db = repo->db;
  const auto exec = [&](std::string_view sql, auto... args) {
    auto r = db.ExecContext(bg, sql, args...);
    ASSERT_TRUE(r) << r.error().Message();
  };
  const char* insertCommit =
      "INSERT INTO commits (id, mode, kind, created_at, restorable) VALUES (?, ?, 'user_commit', 'now', ?)";
  // Real ids for the rows; a test that names a commit by text goes through namedCommitID below.
  const objects::ObjectId c1(Sha256Digest{0xc1}), c0(Sha256Digest{0xc0}), a1(Sha256Digest{0xa1}), nope(Sha256Digest{0xee});
  exec(insertCommit, c1.Hex(), "controlled", 1);
  exec(insertCommit, c0.Hex(), "controlled", 0);
  exec(insertCommit, a1.Hex(), "adapted", 1);
  const char* insertRow =
      "INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, content_hash, "
      "manifest_hash, is_deleted, is_binary, entry_type, metadata_json) VALUES (?, ?, ?, ?, 'text', ?, ?, ?, ?, 0, "
      "?, '{}')";
  exec(insertRow, "v1", c1.Hex(), "Docs/Report.txt", "docs/report.txt", saved.SizeBytes, saved.ContentHash,
       saved.ManifestHash, 0, "file");
  exec(insertRow, "v2", c1.Hex(), "Docs/Old.txt", "docs/old.txt", 1, "x", saved.ManifestHash, 1, "file");
  exec(insertRow, "v3", c1.Hex(), "Docs", "docs", 0, "", "", 0, "directory");
  exec(insertRow, "v4", c1.Hex(), "Docs/Lost.txt", "docs/lost.txt", 1, "x", std::string(64, 'a'), 0, "file");

  // Looked up by the comparison key: another spelling of the path finds the saved one.
  auto found = fileVersionForRestorableCommit(bg, *repo, c1, "docs/REPORT.txt");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, "Docs/Report.txt");
  EXPECT_EQ(found->ManifestHash, saved.ManifestHash);
  EXPECT_FALSE(found->Metadata.has_value());
  ASSERT_TRUE(restoreFileVersion(bg, *repo, *found));
  EXPECT_EQ(dir.ReadText("doc/Docs/Report.txt"), "report");

  struct Case {
    objects::ObjectId commit;
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {nope, "Docs/Report.txt", "commit " + nope.Hex() + " not found"},
      {c0, "Docs/Report.txt", "commit " + c0.Hex() + " is not restorable"},
      {a1, "Docs/Report.txt", "commit " + a1.Hex() + " is not restorable"},
      {c1, "Docs/Old.txt", "file Docs/Old.txt was not present in commit " + c1.Hex()},
      {c1, "Docs/none.txt", "file Docs/none.txt was not present in commit " + c1.Hex()},
      {c1, "docs", "docs is a directory, not a saved file"},
  };
  for (const Case& c : cases) {
    auto got = fileVersionForRestorableCommit(bg, *repo, c.commit, c.path);
    ASSERT_FALSE(got) << c.commit.Hex() << " " << c.path;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  auto lost = fileVersionForRestorableCommit(bg, *repo, c1, "Docs/Lost.txt");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("file Docs/Lost.txt is not restorable: ")) << lost.error().Message();

  auto meta = lookupCommitMeta(bg, *repo, a1);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Mode, "adapted");
  EXPECT_TRUE(meta->Restorable);

  Repository adapted = *repo;
  adapted.config.Mode = "adapted";
  auto refused = fileVersionForRestorableCommit(bg, adapted, c1, "Docs/Report.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "repository mode \"adapted\" is not controlled");

  // A commit named by text: only the stored spelling names a row, so another spelling of c1 names nothing, as a
  // lookup by that text finds nothing.
  ASSERT_TRUE(namedCommitID(c1.Hex()));
  EXPECT_EQ(*namedCommitID(c1.Hex()), c1);
  std::string upper = c1.Hex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& text : {std::string("nope"), std::string("c1"), upper, std::string(), c1.Hex() + "0"}) {
    auto named = namedCommitID(text);
    ASSERT_FALSE(named) << text;
    EXPECT_EQ(named.error().Message(), "commit " + text + " not found");
  }
}

TEST_F(WorkingTreeTest, RemoveWorkingFile) {
  EXPECT_TRUE(removeWorkingFile(folder + "/missing.txt"));

  dir.WriteText("doc/.quillomar-keep/x", "x");
  auto refused = removeWorkingFile(folder + "/.quillomar-keep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refusing to remove version store file " + folder + "/.quillomar-keep");
  EXPECT_TRUE(fs::exists(folder + "/.quillomar-keep/x"));

  dir.WriteText("outside/keep.txt", "keep");
  dir.WriteText("doc/tree/a/b.txt", "x");
  fs::create_directory_symlink(dir.Path("outside"), folder + "/tree/a/link");
  fs::create_directory_symlink(dir.Path("outside"), folder + "/toplink");
  ASSERT_TRUE(removeWorkingFile(folder + "/tree"));
  ASSERT_TRUE(removeWorkingFile(folder + "/toplink"));
  EXPECT_FALSE(fs::exists(folder + "/tree"));
  EXPECT_FALSE(fs::is_symlink(folder + "/toplink"));
  EXPECT_EQ(dir.ReadText("outside/keep.txt"), "keep");
}

}  // namespace
}  // namespace quillomar::repository

namespace quillomar::repository {
namespace {

// Records what the target held at the moment the new content was renamed over it.
class RenameWatch final : public platform::IoSeam {
 public:
  explicit RenameWatch(std::string target) : target_(std::move(target)) { platform::SetIoSeam(this); }
  ~RenameWatch() override { platform::SetIoSeam(nullptr); }
  int Before(const platform::IoCall& call) override {
    if (call.op == platform::IoOp::kRename && call.target == target_) {
      std::ifstream in(target_, std::ios::binary);
      seen = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return 0;
  }
  void After(const platform::IoCall&) override {}
  std::string seen = "<no rename>";

 private:
  std::string target_;
};

TEST_F(WorkingTreeTest, ReplacingKeepsThePersonsFileUnderItsOwnNameUntilTheRename) {
  dir.WriteText("doc/keep.txt", "old");
  const auto version = stored("keep.txt", "new");
  const std::string target = fs::canonical(folder).string() + "/keep.txt";
  {
    RenameWatch watch(target);
    ASSERT_TRUE(restoreFileVersionIn(bg, *repo, nullptr, "0123456789abcdef", version));
    // One rename replaces the live name: until then it held the old content, so a crash leaves it there.
    EXPECT_EQ(watch.seen, "old");
  }
  EXPECT_EQ(dir.ReadText("doc/keep.txt"), "new");
  EXPECT_TRUE(scratchLeft().empty());
}

}  // namespace
}  // namespace quillomar::repository
