// A merge commit published as the Files HEAD by a process that is killed part way: the refs are all old or all new
// afterwards, and the checkout recovery brings the working folder to the merged files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/merge/doveza.h"
#include "core/VersionControlLib/merge/merge_testing.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/base/sha256.h"

namespace quillomar::merge {
namespace doveza_publish_test {

// -1: killed while preparing, before the refs move; 0: killed after the refs moved, before the checkout; n > 0: killed
// at the n-th barrier of the ref batch.
class KilledMergePublication : public testing::DovezaFixture, public ::testing::WithParamInterface<int> {
 protected:
  filetree::File Write(const std::string& path, const std::string& content) {
    const std::filesystem::path full = std::filesystem::path(folder) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    filetree::File f;
    f.Path = path;
    f.NormalizedPath = pathrules::NormalizeRelativePath(path);
    f.FileType = "text";
    f.SizeBytes = static_cast<int64_t>(content.size());
    f.ContentHash = Sha256Hex(content);
    return f;
  }
  std::string OnDisk(const std::string& path) const {
    std::ifstream in(std::filesystem::path(folder) / path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string Ref(const layout::StorageLayout& l, std::string_view name) const {
    auto v = refs::readRefValue(refs::refFilePath(l, "files", name));
    EXPECT_TRUE(v) << v.error().Message();
    return v && v->present ? v->value : std::string();
  }
};

TEST_P(KilledMergePublication, LeavesRefsAllOldOrAllNewAndTheFolderRecoverable) {
  checkpoint::CommitResult first;
  ASSERT_TRUE(checkpoint::CreateInitialControlledCommit(bg, *repo, {Write("a.txt", "1\n2\n3\n"), Write("b.txt", "b")},
                                                        "local user", first));
  const std::string base = first.CommitID.Hex();
  checkpoint::CommitResult second;
  auto saved = checkpoint::createControlledCommit(bg, *repo, {Write("a.txt", "L\n2\n3\n"), Write("b.txt", "b")},
                                                  "local edit", "local user", std::nullopt, "user_commit",
                                                  "saved_version", {}, second);
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string local = second.CommitID.Hex();

  // The Team copy changed the last line and added c.txt.
  const references::SyncWorkspace ws = references::MutationWorkspace(*repo);
  auto baseTree = ws.fileTree(bg, objects::ObjectIdOfCheckedText(base));
  ASSERT_TRUE(baseTree) << baseTree.error().Message();
  filetree::SharedFileVersionMap originTree = *baseTree;
  originTree["a.txt"] = Version("a.txt", "1\n2\nO\n");
  originTree["c.txt"] = Version("c.txt", "team");
  auto put = ws.putFileTree(bg, originTree, *baseTree);
  ASSERT_TRUE(put) << put.error().Message();
  commit::SharedCommit oc;
  oc.FormatVersion = 1;
  oc.Domain = "files";
  oc.Operation = "save";
  oc.Kind = "user_commit";
  oc.EventType = "saved_version";
  oc.Mode = "controlled";
  oc.CreatedAt = "2026-01-01T00:00:00Z";
  oc.TargetHash = oc.ContentRoot = put->root.Hex();
  if (put->changes) oc.Changes = put->changes->Hex();
  oc.Restorable = true;
  oc.FileCount = 3;
  oc.Parents = {base};
  auto originID = repo->objects.PutJSON(bg, objects::ObjectTypeCommit, oc);
  ASSERT_TRUE(originID) << originID.error().Message();
  const std::string origin = originID->Hex();

  auto analysis = AnalyzeFolderMerge(bg, ws, objects::ParseObjectId(base), *objects::ParseObjectId(local),
                                     *objects::ParseObjectId(origin));
  ASSERT_FALSE(analysis.err) << analysis.err->Message();
  auto merged = PrepareFolderMerge(bg, ws, {{"a.txt", "combine"}}, "local user", "Merge Doveza changes", {},
                                   analysis.plan);
  ASSERT_TRUE(merged) << merged.error().Message();
  const std::string mergeID = merged->CommitHash.Hex();
  ASSERT_EQ(Ref(ws.Layout(), "HEAD"), local);
  ASSERT_EQ(Ref(ws.Layout(), "OBSERVED"), local);

  const auto publication = [&] {
    checkpoint::FolderCheckpointPublication p;
    p.CommitHash = mergeID;
    p.ExpectedHead = local;
    p.ExpectedObserved = local;
    p.AdvanceObserved = true;
    p.MaterializeFiles = true;
    return p;
  };
  const int killAt = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int barriers = 0;
    refs::SetRefBatchBarrierForTesting([&](std::string_view) {
      if (++barriers == killAt) ::kill(::getpid(), SIGKILL);
    });
    refs::PublishRefHooks hooks;
    hooks.Prepare = [&](refs::UndoFunc&) -> Status {
      if (killAt == -1) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
    hooks.AfterPublish = [&]() -> Status {
      if (killAt == 0) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
    auto st = checkpoint::PublishFolderCheckpoint(bg, ws, hooks, publication());
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << status;

  // Opening the Doveza again settles an interrupted ref transaction.
  auto reopened = references::OpenMutationWorkspace(folder, home);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  const std::string head = Ref(reopened->Layout(), "HEAD");
  const std::string observed = Ref(reopened->Layout(), "OBSERVED");
  ASSERT_TRUE((head == local && observed == local) || (head == mergeID && observed == mergeID))
      << "HEAD " << head << " OBSERVED " << observed;
  if (head == local) {
    EXPECT_EQ(OnDisk("a.txt"), "L\n2\n3\n");
    // Nothing was published: after the recovery the same merge can be published.
    auto recovered = checkout::RecoverPendingCheckout(bg, *reopened, local);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    auto again = checkpoint::PublishFolderCheckpoint(bg, *reopened, {}, publication());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Ref(reopened->Layout(), "HEAD"), mergeID);
  } else {
    auto recovered = checkout::RecoverPendingCheckout(bg, *reopened, mergeID);
    ASSERT_TRUE(recovered) << recovered.error().Message();
  }
  EXPECT_EQ(OnDisk("a.txt"), "L\n2\nO\n");
  EXPECT_EQ(OnDisk("b.txt"), "b");
  EXPECT_EQ(OnDisk("c.txt"), "team");
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledMergePublication, ::testing::Values(-1, 0, 1, 2, 3, 4, 5));

}  // namespace doveza_publish_test
}  // namespace quillomar::merge
