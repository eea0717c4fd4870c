#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/staging/staging.h"
#include "core/VersionControlLib/staging/staging_testing.h"

namespace quillomar::staging {
namespace sessions_test {

using namespace staging_testing;

std::string Hex(char c) { return std::string(64, c); }

TEST(SessionIDsTest, ListsValidSessionDirectoriesInOrder) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  for (const std::string& name : std::vector<std::string>{"b-session", "a-session", Hex('f'), " spaced"}) {
    std::filesystem::create_directories(s.root + "/" + name);
  }
  WriteFile(s.root + "/file-session", "x");
  std::filesystem::create_symlink(s.root + "/a-session", s.root + "/link-session");
  std::filesystem::create_directories(s.root + "/bad\x01name");
  std::filesystem::create_directories(s.root + "/" + std::string(129, 'n'));

  auto ids = s.SessionIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{" spaced", "a-session", "b-session", Hex('f')}));
}

TEST(RemoveSessionTest, RemovesEverythingAndFlushesTheRoot) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  ASSERT_TRUE(s.PutBlob("gone", "artifacts", "a", 10));
  ASSERT_TRUE(s.PutBlob("gone", "texts", "b", 10));
  std::filesystem::create_directories(s.root + "/gone/texts/deeper/still");
  WriteFile(s.root + "/gone/texts/deeper/still/.tmp-left-over", "partial");
  // A link inside the session is removed itself; what it points at stays.
  std::filesystem::create_directories(env.Path("outside"));
  WriteFile(env.Path("outside/keep"), "keep");
  std::filesystem::create_symlink(env.Path("outside"), s.root + "/gone/artifacts/link");

  {
    FullFlushRecorder flushes;
    auto st = s.RemoveSession("gone");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(flushes.Flushed(s.root));
  }
  EXPECT_FALSE(std::filesystem::exists(s.root + "/gone"));
  EXPECT_EQ(Names(env.Path("outside")), std::vector<std::string>{"keep"});

  // A session that does not exist: success, nothing flushed.
  {
    FullFlushRecorder flushes;
    EXPECT_TRUE(s.RemoveSession("never"));
    EXPECT_TRUE(flushes.names().empty());
  }
  // The ordered form flushes nothing fully either.
  ASSERT_TRUE(s.PutBlob("pruned", "k", "a", 10));
  {
    FullFlushRecorder flushes;
    EXPECT_TRUE(s.RemovePrunedSession("pruned"));
    EXPECT_FALSE(flushes.Flushed(s.root));
  }
  EXPECT_FALSE(std::filesystem::exists(s.root + "/pruned"));
}

TEST(RemoveSessionTest, Refusals) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  EXPECT_EQ(s.RemoveSession("a/b").error().Message(), "invalid local staging identity");
  EXPECT_EQ(s.RemoveSession("..").error().Message(), "invalid local staging identity");

  std::filesystem::create_directories(env.Path("target"));
  WriteFile(env.Path("target/keep"), "keep");
  std::filesystem::create_symlink(env.Path("target"), s.root + "/linked");
  WriteFile(s.root + "/plain", "x");
  for (const std::string name : {"linked", "plain"}) {
    auto st = s.RemoveSession(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "local staging session is not a private real directory") << name;
  }
  EXPECT_TRUE(std::filesystem::exists(env.Path("target/keep")));
}

class PruneTest : public ::testing::Test {
 protected:
  static constexpr int64_t kOld = 1000000000;     // 2001
  static constexpr int64_t kCutoff = 1500000000;  // 2017

  void SetUp() override { s_ = env_.Open(); }

  // A session with one blob, every entry of it set to `when`.
  void MakeSession(const std::string& name, int64_t when) {
    ASSERT_TRUE(s_.PutBlob(name, "k", "blob of " + name, 1000));
    Age(name, when);
  }
  void Age(const std::string& name, int64_t when) {
    const std::string dir = s_.root + "/" + name;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) SetTimes(e.path().string(), when);
    SetTimes(dir, when);
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(s_.root + "/" + name); }

  StagingEnv env_;
  LocalObjectStaging s_;
};

TEST_F(PruneTest, RemovesOnlyOldUnreferencedDigestSessions) {
  MakeSession(Hex('a'), kOld);                 // removed
  MakeSession(Hex('b'), kOld);                 // referenced: kept
  MakeSession(Hex('c'), kOld);                 // one entry exactly at the cutoff: kept
  SetTimes(s_.root + "/" + Hex('c') + "/k", kCutoff);
  MakeSession(Hex('d'), kOld);                 // session directory itself recent: kept
  SetTimes(s_.root + "/" + Hex('d'), kCutoff + 1);
  MakeSession("not-a-digest", kOld);           // never pruned
  MakeSession(Hex('e').substr(1), kOld);       // 63 characters: never pruned
  MakeSession(Hex('f'), kOld - 1);             // removed

  FullFlushRecorder flushes;
  const std::set<std::string, std::less<>> referenced{Hex('b')};
  PrunedSessions pruned = s_.PruneUnreferencedSessions(Context::Background(), referenced, Time::FromUnix(kCutoff));
  ASSERT_TRUE(pruned.status) << pruned.status.error().Message();
  EXPECT_EQ(pruned.removed, (std::vector<std::string>{Hex('a'), Hex('f')}));
  EXPECT_FALSE(Exists(Hex('a')));
  EXPECT_FALSE(Exists(Hex('f')));
  for (const std::string& kept : std::vector<std::string>{Hex('b'), Hex('c'), Hex('d'), "not-a-digest", Hex('e').substr(1)}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_TRUE(flushes.Flushed(s_.root));
}

TEST_F(PruneTest, StopsAtLinksAndSpecialEntries) {
  MakeSession(Hex('1'), kOld);
  MakeSession(Hex('2'), kOld);
  MakeSession(Hex('3'), kOld);
  std::filesystem::create_directories(env_.Path("outside"));
  std::filesystem::create_symlink(env_.Path("outside"), s_.root + "/" + Hex('2') + "/k/link");

  PrunedSessions pruned = s_.PruneUnreferencedSessions(Context::Background(), {}, Time::FromUnix(kCutoff));
  ASSERT_FALSE(pruned.status);
  EXPECT_EQ(pruned.status.error().Message(), "invalid private staging entry");
  EXPECT_EQ(pruned.removed, std::vector<std::string>{Hex('1')});
  EXPECT_TRUE(Exists(Hex('2')));
  EXPECT_TRUE(Exists(Hex('3')));

  // A FIFO is neither a directory nor a staged file.
  std::filesystem::remove(s_.root + "/" + Hex('2') + "/k/link");
  ASSERT_EQ(::mkfifo((s_.root + "/" + Hex('2') + "/k/pipe").c_str(), 0600), 0);
  Age(Hex('2'), kOld);
  pruned = s_.PruneUnreferencedSessions(Context::Background(), {}, Time::FromUnix(kCutoff));
  ASSERT_FALSE(pruned.status);
  EXPECT_EQ(pruned.status.error().Message(), "invalid private staging entry");
  EXPECT_TRUE(pruned.removed.empty());

  // A link standing as a whole session.
  std::filesystem::remove(s_.root + "/" + Hex('2') + "/k/pipe");
  std::filesystem::create_symlink(env_.Path("outside"), s_.root + "/" + Hex('0'));
  pruned = s_.PruneUnreferencedSessions(Context::Background(), {}, Time::FromUnix(kCutoff));
  ASSERT_FALSE(pruned.status);
  EXPECT_EQ(pruned.status.error().Message(), "invalid private staging entry");
  EXPECT_TRUE(std::filesystem::exists(env_.Path("outside")));
}

TEST_F(PruneTest, CutoffAndCancellation) {
  MakeSession(Hex('a'), kOld);
  PrunedSessions pruned = s_.PruneUnreferencedSessions(Context::Background(), {}, Time());
  ASSERT_FALSE(pruned.status);
  EXPECT_EQ(pruned.status.error().Message(), "staging cleanup requires context and cutoff");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  pruned = s_.PruneUnreferencedSessions(ctx, {}, Time::FromUnix(kCutoff));
  ASSERT_FALSE(pruned.status);
  EXPECT_TRUE(IsCancelled(pruned.status.error()));
  EXPECT_TRUE(pruned.removed.empty());
  EXPECT_TRUE(Exists(Hex('a')));

  // An absent staging root is created and there is nothing to prune.
  std::filesystem::remove_all(s_.root);
  pruned = s_.PruneUnreferencedSessions(Context::Background(), {}, Time::FromUnix(kCutoff));
  ASSERT_TRUE(pruned.status) << pruned.status.error().Message();
  EXPECT_TRUE(pruned.removed.empty());
  EXPECT_EQ(PermOf(s_.root), 0700u);
}

}  // namespace sessions_test
}  // namespace quillomar::staging
