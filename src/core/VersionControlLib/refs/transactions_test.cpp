#include "core/VersionControlLib/refs/transactions.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/refs/publish.h"
#include "testing/tempdir.h"

namespace quillomar::refs {
namespace {

using namespace std::chrono_literals;

// A real Doveza (manifest, shared and local directories) with three stored Files commits.
class RefBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallRefTransactionSettler();
    std::filesystem::create_directories(dir.Path("folder"));
    auto init = layout::InitializeStorageLayout(dir.Path("folder"), dir.Path("home"), "controlled");
    ASSERT_TRUE(init) << init.error().Message();
    l = init->layout;
    const objects::ObjectStore store = objects::NewFolderObjectStore(l);
    for (int i = 0; i < 3; ++i) {
      commit::SharedCommit c;
      c.FormatVersion = 1;
      c.Domain = "files";
      c.Operation = "user_commit";
      c.Kind = "user_commit";
      c.TargetHash = std::string(64, 'a');
      c.ContentRoot = std::string(64, 'a');
      c.CreatedAt = "2025-03-01T09:3" + std::to_string(i) + ":00.000000000Z";
      c.Restorable = true;
      auto id = store.PutJSON(Context::Background(), objects::ObjectTypeCommit, c);
      ASSERT_TRUE(id) << id.error().Message();
      commits.push_back(id->Hex());
    }
    c0 = commits[0];
    c1 = commits[1];
    c2 = commits[2];
  }
  void TearDown() override {
    SetRefBatchBarrierForTesting(nullptr);
    SetDomainLockObserverForTesting(nullptr);
    SetWorkspaceMutationLockWaitForTesting(0ms);
  }

  std::string read(std::string_view name) const {
    auto v = readRefValue(refFilePath(l, FilesDomain, name));
    return v && v->present ? v->value : "";
  }
  void plant(std::string_view name, std::string_view value) const {
    ASSERT_TRUE(compareAndSwapRef(refFilePath(l, FilesDomain, name), refLockPath(l.LocalRoot, FilesDomain, name),
                                  read(name), value));
  }
  std::vector<std::string> journals() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(l.RefTransactionsRoot)) {
      if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
    }
    return names;
  }
  Status resolve() const {
    auto r = layout::ResolveStorageLayout(dir.Path("folder"), dir.Path("home"));
    if (!r) return Fail(r.error());
    return Ok();
  }
  std::vector<BatchRefMutation> both() const {
    return {{"files", "HEAD", c0, c2}, {"files", "OBSERVED", c0, c1}};
  }
  Status publishLocked(const std::vector<BatchRefMutation>& m, const PublishRefHooks& hooks = {}) const {
    auto lock = acquireBoundedWorkspaceMutationLock(Context::Background(), l.LocalRoot);
    if (!lock) return Fail(lock.error());
    Status st = publishRefMutationsAtomicLocked(l, m, hooks);
    (void)(*lock)();
    return st;
  }
  void writeJournal(const refTransaction& tx) const {
    auto text = refTransactionJSON(tx);
    ASSERT_TRUE(text);
    dir.WriteText("folder/.quillomar/ref-transactions/" + tx.ID + ".json", *text);
  }

  testing::TempDir dir{"refbatch"};
  layout::StorageLayout l;
  std::vector<std::string> commits;
  std::string c0, c1, c2;
};

// A child process runs a two-ref batch and is killed at one barrier; the next resolution settles what it left.
TEST_F(RefBatchTest, CrashAtEachBarrierSettlesAllOrNothing) {
  struct Case {
    std::string barrier;
    bool headLockHeld;  // makes the HEAD swap fail, so the batch aborts
    bool allNew;
  } cases[] = {
      {"journal written", false, true},   {"ref applied OBSERVED", false, true}, {"refs applied", false, true},
      {"journal removed", false, true},   {"abort written", true, false},        {"none", true, false},
  };
  for (const auto& c : cases) {
    plant("HEAD", c0);
    plant("OBSERVED", c0);
    dir.WriteText("folder/.quillomar/ref-transactions/.tmp-leftover", "{");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string at = c.barrier;
      SetRefBatchBarrierForTesting([at](std::string_view b) {
        if (b == at) raise(SIGKILL);
      });
      filelock::ReleaseFunc held;
      if (c.headLockHeld) held = *filelock::Try(refLockPath(l.LocalRoot, FilesDomain, HeadRef));
      (void)publishLocked(both());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(resolve()) << c.barrier;
    EXPECT_TRUE(journals().empty()) << c.barrier;
    EXPECT_EQ(read("OBSERVED"), c.allNew ? c1 : c0) << c.barrier;
    EXPECT_EQ(read("HEAD"), c.allNew ? c2 : c0) << c.barrier;
  }
}

TEST_F(RefBatchTest, JournalFormatAndSettlingRules) {
  plant("HEAD", c0);
  auto tx = beginRefTransaction(l, orderRefMutations(both()));
  ASSERT_TRUE(tx) << tx.error().Message();
  const std::string text = dir.ReadText("folder/.quillomar/ref-transactions/" + tx->ID + ".json");
  EXPECT_EQ(text, "{\n  \"formatVersion\": 1,\n  \"id\": \"" + tx->ID +
                      "\",\n  \"mutations\": [\n    {\n      \"domain\": \"files\",\n      \"name\": \"OBSERVED\",\n"
                      "      \"expectedHash\": \"" + c0 + "\",\n      \"newHash\": \"" + c1 +
                      "\"\n    },\n    {\n      \"domain\": \"files\",\n      \"name\": \"HEAD\",\n"
                      "      \"expectedHash\": \"" + c0 + "\",\n      \"newHash\": \"" + c2 + "\"\n    }\n  ]\n}\n");
  auto loaded = loadRefTransaction(l.RefTransactionsRoot + "/" + tx->ID + ".json");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_FALSE(loaded->Aborted);

  // A ref holding a third value stops the settling before anything changes, and the file stays.
  auto st = resolve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ref transaction " + tx->ID + " diverged at files/OBSERVED: current ");
  EXPECT_EQ(journals().size(), 1u);
  plant("OBSERVED", c0);
  ASSERT_TRUE(resolve());
  EXPECT_EQ(read("OBSERVED"), c1);
  EXPECT_EQ(read("HEAD"), c2);
  EXPECT_TRUE(journals().empty());

  // An aborted journal whose target is not a stored commit still settles (back); a prepared one is refused.
  refTransaction bad{1, "3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e", {{"files", "HEAD", c2, std::string(64, 'f')}}, true};
  writeJournal(bad);
  ASSERT_TRUE(resolve());
  EXPECT_EQ(read("HEAD"), c2);
  bad.Aborted = false;
  writeJournal(bad);
  st = resolve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid ref transaction " + bad.ID +
                                      ": ref batch target identity mismatch for files/HEAD");
  std::filesystem::remove(l.RefTransactionsRoot + "/" + bad.ID + ".json");

  // A stray file stops every resolution; a directory too.
  dir.WriteText("folder/.quillomar/ref-transactions/x.txt", "");
  st = resolve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid ref transaction file \"x.txt\"");
  std::filesystem::remove(l.RefTransactionsRoot + "/x.txt");
  std::filesystem::create_directories(l.RefTransactionsRoot + "/d.json");
  st = resolve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid ref transaction file \"d.json\"");
  std::filesystem::remove(l.RefTransactionsRoot + "/d.json");
  EXPECT_TRUE(resolve());
}

TEST_F(RefBatchTest, SettlingTakesTheLockOnlyForPendingFiles) {
  SetWorkspaceMutationLockWaitForTesting(50ms);
  plant("OBSERVED", c0);
  // Held outside the ref layer's bookkeeping, as another process would hold it.
  auto other = filelock::Acquire(Context::Background(), workspaceMutationLockPath(l.LocalRoot));
  ASSERT_TRUE(other);
  EXPECT_TRUE(resolve());  // empty directory: no lock needed
  writeJournal({1, "3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e", {{"files", "OBSERVED", c0, c1}}, false});
  auto st = resolve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "another Doveza change is already in progress");
  ASSERT_TRUE((*other)());

  // A resolution nested in this process's own held change does not wait for itself; the file waits.
  auto own = tryWorkspaceMutationLock(l.LocalRoot);
  ASSERT_TRUE(own);
  EXPECT_TRUE(resolve());
  EXPECT_EQ(journals().size(), 1u);
  ASSERT_TRUE((*own)());
  EXPECT_TRUE(resolve());
  EXPECT_TRUE(journals().empty());
  EXPECT_EQ(read("OBSERVED"), c1);
}

TEST_F(RefBatchTest, PublicationOutcomes) {
  plant("HEAD", c0);
  plant("OBSERVED", c0);
  struct Case {
    std::string name;
    std::vector<BatchRefMutation> m;
    std::string message;
  } invalid[] = {
      {"empty", {}, "ref batch size is invalid"},
      {"HEAD twice", {{"files", "HEAD", c0, c1}, {"files", "HEAD", c0, c2}}, "invalid ref batch mutation"},
      {"definition domain", {{"apps", "HEAD", c0, c1}}, "invalid ref batch mutation"},
      {"empty new", {{"files", "HEAD", c0, ""}}, "invalid ref batch mutation"},
      {"missing target", {{"files", "HEAD", c0, std::string(64, 'f')}},
       "ref batch target identity mismatch for files/HEAD"},
      {"stale HEAD", {{"files", "OBSERVED", c0, c1}, {"files", "HEAD", c1, c2}},
       "version conflict for files/HEAD: expected " + c1 + ", current " + c0},
  };
  for (const auto& c : invalid) {
    bool undone = false;
    PublishRefHooks hooks;
    hooks.Prepare = [&](UndoFunc& undo) {
      undo = [&] {
        undone = true;
        return Ok();
      };
      return Ok();
    };
    auto st = publishLocked(c.m, hooks);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(read("HEAD"), c0);
    EXPECT_EQ(read("OBSERVED"), c0);
  }

  // HEAD's per-ref lock held: OBSERVED moves and is moved back, the journal goes, Prepare's undo runs.
  {
    auto held = filelock::Try(refLockPath(l.LocalRoot, FilesDomain, HeadRef));
    ASSERT_TRUE(held);
    bool undone = false;
    PublishRefHooks hooks;
    hooks.Prepare = [&](UndoFunc& undo) {
      undo = [&] {
        undone = true;
        return Ok();
      };
      return Ok();
    };
    auto st = publishLocked(both(), hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "version conflict for HEAD: ref is being updated");
    EXPECT_FALSE(Is(st.error(), ErrStatePublished()));
    EXPECT_TRUE(undone);
    EXPECT_EQ(read("OBSERVED"), c0);
    EXPECT_TRUE(journals().empty());
    ASSERT_TRUE((*held)());
  }

  // A one-ref batch that fails still writes an aborted journal and settles it at once.
  {
    auto held = filelock::Try(refLockPath(l.LocalRoot, FilesDomain, HeadRef));
    ASSERT_TRUE(held);
    std::vector<std::string> barriers;
    SetRefBatchBarrierForTesting([&](std::string_view b) { barriers.emplace_back(b); });
    auto st = publishLocked({{"files", "HEAD", c0, c2}});
    SetRefBatchBarrierForTesting(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "version conflict for HEAD: ref is being updated");
    EXPECT_EQ(barriers, std::vector<std::string>{"abort written"});
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(read("HEAD"), c0);
    ASSERT_TRUE((*held)());
  }

  // AfterPublish failing: the refs have moved, so the failure carries ErrStatePublished.
  const Error late("projection failed");
  PublishRefHooks hooks;
  hooks.AfterPublish = [&]() -> Status { return Fail(late); };
  auto st = publishLocked(both(), hooks);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStatePublished()));
  EXPECT_TRUE(Is(st.error(), late));
  EXPECT_EQ(read("OBSERVED"), c1);
  EXPECT_EQ(read("HEAD"), c2);

  // A one-ref batch on OBSERVED can be undone; one holding HEAD cannot.
  auto lock = acquireBoundedWorkspaceMutationLock(Context::Background(), l.LocalRoot);
  ASSERT_TRUE(lock);
  auto undo = applyBatchCompareAndSwapRefsLocked(l, {{"files", "OBSERVED", c1, c0}});
  ASSERT_TRUE(undo) << undo.error().Message();
  EXPECT_EQ(read("OBSERVED"), c0);
  ASSERT_TRUE((*undo)());
  EXPECT_EQ(read("OBSERVED"), c1);
  auto refused = refBatchRollback(l, {{"files", "HEAD", c1, c2}})();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refusing to roll back published Files HEAD");
  ASSERT_TRUE((*lock)());
}

TEST_F(RefBatchTest, DomainLocksInByteOrder) {
  std::vector<std::string> seen;
  SetDomainLockObserverForTesting(
      [&](std::string_view domain, bool taken) { seen.push_back((taken ? "+" : "-") + std::string(domain)); });
  auto release = AcquireDomainLocks(l, {"apps", "files", "apps"});
  ASSERT_TRUE(release) << release.error().Message();
  ASSERT_TRUE((*release)());
  EXPECT_EQ(seen, (std::vector<std::string>{"+apps", "+files", "-files", "-apps"}));

  seen.clear();
  auto held = filelock::Try(l.LocalRoot + "/locks/refs/files/.domain.lock");
  ASSERT_TRUE(held);
  auto busy = AcquireDomainLocks(l, {"files", "apps"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "lock domain files: file lock is held");
  EXPECT_EQ(seen, (std::vector<std::string>{"+apps", "-apps"}));
  ASSERT_TRUE((*held)());

  auto bad = AcquireDomainLocks(l, {"apps", "a/b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid mutation domain \"a/b\"");
  auto none = AcquireDomainLocks(l, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)());
}

}  // namespace
}  // namespace quillomar::refs
