#include "core/VersionControlLib/checkpoint/prospective.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"

namespace quillomar::checkpoint {
namespace prospective_test {

using namespace checkpoint_testing;
namespace fs = std::filesystem;

class ProspectiveTest : public checkpointFixture {
 public:
  const Context bg = Context::Background();

  static void put(const fs::path& full, const std::string& content) {
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  static std::string contentOf(const fs::path& full) {
    std::ifstream in(full, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  filetree::File write(const std::string& path, const std::string& content) {
    put(fs::path(repo_.folderPath) / path, content);
    filetree::File f;
    f.Path = path;
    f.NormalizedPath = pathrules::NormalizeRelativePath(path);
    f.FileType = std::string(pathrules::FileType(path));
    f.SizeBytes = static_cast<int64_t>(content.size());
    f.ContentHash = Sha256Hex(content);
    return f;
  }
  // The first commit: a.txt, b.txt and docs/c.md; gives its id.
  std::string initial() {
    CommitResult r;
    Status st = CreateInitialControlledCommit(
        bg, repo_, {write("a.txt", "alpha"), write("b.txt", "bravo"), write("docs/c.md", "charlie")}, "me", r);
    EXPECT_TRUE(st) << st.error().Message();
    return r.CommitID.Hex();
  }
  ControlledCommitHooks hooks(bool updateWorkingTree) {
    ControlledCommitHooks h;
    h.ResolveFileMetadata = PreserveFileMetadata;
    h.UpdateWorkingTree = updateWorkingTree;
    return h;
  }
  // Comparison key -> content hash of the files (not directories) of a commit.
  std::map<std::string, std::string> filesOf(const std::string& commitID) {
    auto rows = repository::fileVersionsForCommit(bg, repo_, objects::ObjectIdOfCheckedText(commitID));
    EXPECT_TRUE(rows) << rows.error().Message();
    std::map<std::string, std::string> out;
    if (rows) {
      for (const auto& r : *rows) {
        if (!r.second.IsDirectory) out[r.first] = r.second.ContentHash;
      }
    }
    return out;
  }
  static void expectFolderChanged(const Status& st) {
    ASSERT_FALSE(st);
    expectFolderChangedError(st.error());
  }
  static void expectFolderChanged(const Result<std::vector<filetree::File>>& r) {
    ASSERT_FALSE(r);
    expectFolderChangedError(r.error());
  }
  static void expectFolderChangedError(const Error& e) {
    EXPECT_TRUE(Is(e, ErrFolderChangedBeforeSave()));
    // Returned as it is: callers compare the message too.
    EXPECT_EQ(e.Message(), ErrFolderChangedBeforeSave().Message());
  }
  std::string root(const std::string& name) { return dir_.Path(name); }
};

TEST_F(ProspectiveTest, BuildFillsAMissingRootPrivatelyAndRefusesAFilledOne) {
  const std::string head = initial();
  const std::string target = root("candidates/one");
  Status st = BuildCheckpointCandidate(bg, repo_, "  " + head + "\n", target);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(contentOf(fs::path(target) / "a.txt"), "alpha");
  EXPECT_EQ(contentOf(fs::path(target) / "docs/c.md"), "charlie");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(sharedRef(refs::HeadRef), head);

  st = BuildCheckpointCandidate(bg, repo_, head, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "prospective checkpoint root must be empty");

  // An existing empty root is filled as well.
  fs::create_directories(root("empty"));
  st = BuildCheckpointCandidate(bg, repo_, head, root("empty"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(contentOf(fs::path(root("empty")) / "b.txt"), "bravo");
}

TEST_F(ProspectiveTest, PreparationRefusesAStaleHeadAndBadRoots) {
  // Without any commit there is no HEAD to prepare from.
  expectFolderChanged(BuildCheckpointCandidate(bg, repo_, "", root("r0")));
  expectFolderChanged(SparseCheckpointFiles(bg, repo_, "", root("r0"), {}));
  EXPECT_FALSE(fs::exists(root("r0")));

  const std::string head = initial();
  const std::string other(64, 'a');
  expectFolderChanged(BuildCheckpointCandidate(bg, repo_, other, root("r1")));
  expectFolderChanged(SparseCheckpointFiles(bg, repo_, other, root("r1"), {}));

  for (const char* bad : {"", "   ", "\\"}) {
    Status st = BuildCheckpointCandidate(bg, repo_, head, bad);
    ASSERT_FALSE(st) << "root " << bad;
    EXPECT_EQ(st.error().Message(), "prospective checkpoint root is invalid") << "root " << bad;
  }
}

TEST_F(ProspectiveTest, PublishingAFullRootSavesItWithoutClutterAndChecksItOut) {
  const std::string head = initial();
  const fs::path target = root("full");
  ASSERT_TRUE(BuildCheckpointCandidate(bg, repo_, head, target.string()));
  put(target / "a.txt", "alpha edited");
  fs::remove(target / "b.txt");
  put(target / "docs/new.md", "delta");
  put(target / "Thumbs.db", "clutter");
  put(target / "docs/desktop.ini", "clutter");

  CommitResult r;
  Status st = PublishFolderCheckpointCandidate(bg, repo_, "  " + target.string() + "/ ", head, "accepted", "me",
                                               hooks(true), r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.FileCount, 3);
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
  EXPECT_EQ(sharedRef(refs::ObservedRef), head);  // never moves for a prospective root

  const std::map<std::string, std::string> want = {
      {"a.txt", Sha256Hex("alpha edited")}, {"docs/c.md", Sha256Hex("charlie")}, {"docs/new.md", Sha256Hex("delta")}};
  EXPECT_EQ(filesOf(r.CommitID.Hex()), want);

  // The working tree followed the new commit.
  const fs::path doc = repo_.folderPath;
  EXPECT_EQ(contentOf(doc / "a.txt"), "alpha edited");
  EXPECT_EQ(contentOf(doc / "docs/new.md"), "delta");
  EXPECT_FALSE(fs::exists(doc / "b.txt"));
  EXPECT_FALSE(fs::exists(doc / "Thumbs.db"));
}

TEST_F(ProspectiveTest, PublishRefusesRelativeRootsAndUnchangedRoots) {
  const std::string head = initial();
  for (const char* bad : {"relative/root", ".", "  ", ""}) {
    CommitResult r;
    Status st = PublishFolderCheckpointCandidate(bg, repo_, bad, head, "m", "me", hooks(true), r);
    ASSERT_FALSE(st) << "root " << bad;
    EXPECT_EQ(st.error().Message(), "prospective checkpoint root must be absolute") << "root " << bad;
    st = PublishFolderCheckpointCandidateFiles(bg, repo_, bad, {}, head, "m", "me", hooks(true), r);
    ASSERT_FALSE(st) << "root " << bad;
    EXPECT_EQ(st.error().Message(), "prospective checkpoint root must be absolute") << "root " << bad;
  }

  const fs::path target = root("same");
  ASSERT_TRUE(BuildCheckpointCandidate(bg, repo_, head, target.string()));
  put(target / ".DS_Store", "clutter only");
  CommitResult r;
  Status st = PublishFolderCheckpointCandidate(bg, repo_, target.string(), head, "m", "me", hooks(true), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "prospective checkpoint has no file changes");
  EXPECT_EQ(sharedRef(refs::HeadRef), head);
}

TEST_F(ProspectiveTest, SparseListTakesTheRestFromHead) {
  const std::string head = initial();
  const fs::path target = root("sparse");
  put(target / "a.txt", "alpha sparse");
  put(target / "docs/d.md", "new one");

  // b.txt is listed but absent: deleted. A later duplicate spelling replaces the earlier one.
  auto files = SparseCheckpointFiles(bg, repo_, " " + head + " ", target.string(),
                                     {"A.TXT", "a.txt", "b.txt", "docs/d.md"});
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> keys;
  for (const filetree::File& f : *files) keys.push_back(f.NormalizedPath);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "docs", "docs/c.md", "docs/d.md"}));
  const filetree::File& a = (*files)[0];
  EXPECT_EQ(a.Path, "a.txt");
  EXPECT_EQ(a.ContentHash, Sha256Hex("alpha sparse"));
  EXPECT_EQ(a.SizeBytes, 12);
  EXPECT_EQ(a.FileType, std::string(pathrules::FileType("a.txt")));
  EXPECT_FALSE(a.IsDirectory);
  EXPECT_EQ((*files)[2].ContentHash, Sha256Hex("charlie"));  // from HEAD, not read from the root

  // The HEAD given with spaces passes the listing but not the publication, which compares it as given.
  CommitResult r;
  expectFolderChanged(PublishFolderCheckpointCandidateFiles(bg, repo_, target.string(), *files, " " + head, "m",
                                                            "me", hooks(false), r));
  EXPECT_EQ(sharedRef(refs::HeadRef), head);

  // Under the Doveza's story clock the commit takes the story time, although its files come from another root.
  folderclock::SetFolderClock(repo_.folderPath, *ParseRFC3339("2025-06-01T12:00:00+02:00"));
  Status st = PublishFolderCheckpointCandidateFiles(bg, repo_, target.string(), *files, head, "m", "me", hooks(true),
                                                    r);
  folderclock::ReleaseFolderClock(repo_.folderPath);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(FormatDBTime(r.CommittedAt), "2025-06-01T10:00:00.000000000Z");
  const std::map<std::string, std::string> want = {
      {"a.txt", Sha256Hex("alpha sparse")}, {"docs/c.md", Sha256Hex("charlie")}, {"docs/d.md", Sha256Hex("new one")}};
  EXPECT_EQ(filesOf(r.CommitID.Hex()), want);
  EXPECT_EQ(sharedRef(refs::ObservedRef), head);
  EXPECT_EQ(contentOf(fs::path(repo_.folderPath) / "docs/d.md"), "new one");
  EXPECT_FALSE(fs::exists(fs::path(repo_.folderPath) / "b.txt"));
}

TEST_F(ProspectiveTest, SparseListRefusesPathsOutsideTheRootAndNonFiles) {
  const std::string head = initial();
  const fs::path target = root("sparse");
  fs::create_directories(target / "folder");
  put(target / "ok.txt", "fine");
  fs::create_symlink("ok.txt", target / "link.txt");

  struct testCase {
    std::string path;
    std::string want;
  };
  const std::vector<testCase> cases = {
      {"", "prospective checkpoint path is invalid"},
      {"..", "prospective checkpoint path is invalid"},
      {"../outside.txt", "prospective checkpoint path is invalid"},
      {"a/../../outside.txt", "prospective checkpoint path is invalid"},
      {"a\\..\\..\\outside.txt", "prospective checkpoint path is invalid"},
      {"/etc/passwd", "prospective checkpoint path is invalid"},
      {"folder", "prospective checkpoint entry is not a regular file: folder"},
      {"link.txt", "prospective checkpoint entry is not a regular file: link.txt"},
  };
  for (const testCase& c : cases) {
    auto files = SparseCheckpointFiles(bg, repo_, head, target.string(), {"ok.txt", c.path});
    ASSERT_FALSE(files) << c.path;
    EXPECT_EQ(files.error().Message(), c.want) << c.path;
  }
}

TEST_F(ProspectiveTest, WithoutAWorkingTreeUpdateTheCheckoutStaysPendingUntilRecovered) {
  const std::string head = initial();
  const fs::path target = root("pending");
  put(target / "a.txt", "alpha pending");
  auto files = SparseCheckpointFiles(bg, repo_, head, target.string(), {"a.txt"});
  ASSERT_TRUE(files) << files.error().Message();
  CommitResult r;
  Status st = PublishFolderCheckpointCandidateFiles(bg, repo_, target.string(), *files, head, "m", "me", hooks(false),
                                                    r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());
  EXPECT_EQ(contentOf(fs::path(repo_.folderPath) / "a.txt"), "alpha");

  // Another publication on top is refused while the checkout is pending.
  put(target / "b.txt", "bravo pending");
  auto next = SparseCheckpointFiles(bg, repo_, r.CommitID.Hex(), target.string(), {"b.txt"});
  ASSERT_TRUE(next) << next.error().Message();
  CommitResult refused;
  st = PublishFolderCheckpointCandidateFiles(bg, repo_, target.string(), *next, r.CommitID.Hex(), "m", "me", hooks(true),
                                             refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCheckoutPending())) << st.error().Message();
  EXPECT_EQ(sharedRef(refs::HeadRef), r.CommitID.Hex());

  references::SyncWorkspace ws(repo_.layout, repo_.objects, repo_.localHome());
  st = checkout::RecoverPendingCheckout(bg, ws, r.CommitID.Hex());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(contentOf(fs::path(repo_.folderPath) / "a.txt"), "alpha pending");
  st = PublishFolderCheckpointCandidateFiles(bg, repo_, target.string(), *next, r.CommitID.Hex(), "m", "me", hooks(true),
                                             refused);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(contentOf(fs::path(repo_.folderPath) / "b.txt"), "bravo pending");
}

}  // namespace prospective_test
}  // namespace quillomar::checkpoint
