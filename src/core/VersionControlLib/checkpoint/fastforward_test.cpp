#include "core/VersionControlLib/checkpoint/fastforward.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/base/sha256.h"

extern char** environ;

namespace quillomar::checkpoint {
namespace fastforward_test {

using namespace checkpoint_testing;
namespace fs = std::filesystem;

const Context bg = Context::Background();

// The fixture names commits by the hex the refs hold; the fast-forward takes their ids (none for "").
std::optional<objects::ObjectId> idOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto id = objects::ParseObjectId(text);
  EXPECT_TRUE(id) << text;
  return id;
}

// Two devices of one Doveza: this one (the fixture's) and another that saved a commit on top of the shared first
// commit; the other's objects are then copied in, as a sync would fetch them, while this HEAD stays behind.
class FileFastForward : public checkpointFixture {
 public:
  void SetUp() override {
    checkpointFixture::SetUp();
    CommitResult r;
    ASSERT_TRUE(CreateInitialControlledCommit(bg, repo_, {write(repo_, "a.txt", "alpha"), write(repo_, "b.txt", "bravo")},
                                              "me", r));
    c0_ = r.CommitID.Hex();

    fs::copy(repo_.folderPath, dir_.Path("other"), fs::copy_options::recursive);
    auto other = repository::OpenRepositoryWithMode(bg, dir_.Path("other"), dir_.Path("home-other"), "controlled");
    ASSERT_TRUE(other) << other.error().Message();
    const std::vector<filetree::File> files = {write(*other, "a.txt", "alpha 2"), write(*other, "b.txt", "bravo"),
                                               write(*other, "c.txt", "charlie")};
    Status st = createControlledCommit(bg, *other, files, "their save", "them", std::nullopt,
                                       std::string(CommitKindUser), std::string(EventSavedVersion), {}, r);
    ASSERT_TRUE(st) << st.error().Message();
    c1_ = r.CommitID.Hex();
    ASSERT_TRUE(other->Close());
    fs::copy(fs::path(dir_.Path("other")) / ".quillomar" / "objects", repo_.layout.ObjectsRoot,
             fs::copy_options::recursive | fs::copy_options::skip_existing);
  }

  static filetree::File write(const Repository& repo, const std::string& path, const std::string& content) {
    std::ofstream(fs::path(repo.folderPath) / path, std::ios::binary | std::ios::trunc) << content;
    filetree::File f;
    f.Path = path;
    f.NormalizedPath = pathrules::NormalizeRelativePath(path);
    f.FileType = std::string(pathrules::FileType(path));
    f.SizeBytes = static_cast<int64_t>(content.size());
    f.ContentHash = Sha256Hex(content);
    return f;
  }
  std::string read(const std::string& path) {
    std::ifstream in(fs::path(repo_.folderPath) / path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t filesIn(const std::string& localDir) {
    const fs::path p = fs::path(repo_.layout.LocalRoot) / localDir;
    if (!fs::exists(p)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
  }
  references::SyncWorkspace workspace() {
    auto ws = references::OpenMutationWorkspace(repo_.folderPath, repo_.localHome());
    EXPECT_TRUE(ws) << ws.error().Message();
    return std::move(*ws);
  }

  std::string c0_, c1_;
};

TEST_F(FileFastForward, UnsavedWorkInTheWayRefusesBeforeAnythingIsWritten) {
  InstallFileFastForward();
  write(repo_, "a.txt", "my edit");
  references::SyncWorkspace ws = workspace();
  Status st = ws.FastForwardFiles(bg, idOf(c0_), *idOf(c1_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsaved_files_block_incoming: {\"paths\":[\"a.txt\"],\"total\":1}");
  EXPECT_EQ(sharedRef("HEAD"), c0_);
  EXPECT_EQ(read("a.txt"), "my edit");
  EXPECT_FALSE(fs::exists(fs::path(repo_.folderPath) / "c.txt"));
  EXPECT_EQ(filesIn("sync-snapshots"), 0u);

  // Backwards is no fast-forward.
  EXPECT_EQ(ws.FastForwardFiles(bg, idOf(c1_), *idOf(c0_)).error().Message(), "file ref update is not a fast-forward");
}

TEST_F(FileFastForward, PublishesTheCommitAndChecksTheWorkingFolderOut) {
  InstallFileFastForward();
  // An unsaved edit of a file the incoming commit leaves alone does not stand in the way and is kept.
  write(repo_, "b.txt", "bravo, edited here");
  references::SyncWorkspace ws = workspace();
  Status st = ws.FastForwardFiles(bg, idOf(c0_), *idOf(c1_));
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_EQ(sharedRef("HEAD"), c1_);
  EXPECT_EQ(sharedRef("OBSERVED"), c0_);
  EXPECT_EQ(read("a.txt"), "alpha 2");
  EXPECT_EQ(read("c.txt"), "charlie");
  EXPECT_EQ(read("b.txt"), "bravo, edited here");
  EXPECT_EQ(filesIn("checkout-transactions"), 0u);
  ASSERT_EQ(filesIn("sync-snapshots"), 1u);
  const fs::path snapshot = fs::directory_iterator(fs::path(repo_.layout.LocalRoot) / "sync-snapshots")->path();
  std::ifstream in(snapshot);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"head\":\"" + c0_ + "\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"origin\":\"" + c1_ + "\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"sourceDevice\":\"sync-fast-forward\""), std::string::npos) << text.str();

  // The local projection follows the new HEAD, and repairing it for the current HEAD is a no-op that succeeds.
  ASSERT_TRUE(ws.RepairFileProjection(bg, *idOf(c1_)));
  auto row = repository::refCommitID(bg, repo_, "HEAD");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(repository::optionalObjectIdHex(row->commitID), c1_);
}

// The environment variable that hands the child below its Doveza: folder, local home, expected HEAD and commit, one
// per line.
constexpr const char* kFirstActionEnv = "QUILLOMAR_TEST_FAST_FORWARD_FIRST";

// A fresh process whose very first Doveza action is the fast-forward: nothing of this process published a
// checkpoint before, so the seams are filled only if the library fills them by itself. Disabled: it runs only when
// FirstActionOfAFreshProcess starts this program again for it.
TEST(FileFastForwardChild, DISABLED_FastForwardsAsItsFirstAction) {
  const char* given = std::getenv(kFirstActionEnv);
  ASSERT_NE(given, nullptr) << "run only by FirstActionOfAFreshProcess";
  std::istringstream in(given);
  std::string folder, home, expected, commit;
  ASSERT_TRUE(std::getline(in, folder) && std::getline(in, home) && std::getline(in, expected) &&
              std::getline(in, commit));
  auto ws = references::OpenMutationWorkspace(folder, home);
  ASSERT_TRUE(ws) << ws.error().Message();
  Status st = ws->FastForwardFiles(bg, idOf(expected), *idOf(commit));
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(FileFastForward, FirstActionOfAFreshProcess) {
  const std::string out = dir_.Path("child-output.txt");
  const std::string env = std::string(kFirstActionEnv) + "=" + repo_.folderPath + "\n" + repo_.localHome() + "\n" +
                          c0_ + "\n" + c1_;
  std::vector<std::string> envText = {env};
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=FileFastForwardChild.DISABLED_FastForwardsAsItsFirstAction",
              disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream log(out);
  std::stringstream text;
  text << log.rdbuf();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  ASSERT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();

  EXPECT_EQ(sharedRef("HEAD"), c1_);
  EXPECT_EQ(read("a.txt"), "alpha 2");
  EXPECT_EQ(read("c.txt"), "charlie");
  EXPECT_EQ(filesIn("checkout-transactions"), 0u);
}

}  // namespace fastforward_test
}  // namespace quillomar::checkpoint
