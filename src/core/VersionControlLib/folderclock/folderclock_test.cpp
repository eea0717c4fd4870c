#include "core/VersionControlLib/folderclock/folderclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace quillomar::folderclock {
namespace folderclock_test {

using std::chrono::milliseconds;

Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Releases the clocks a test started, so that every test begins with an empty registry.
class Clocks {
 public:
  Clocks() { EXPECT_EQ(folderClockPathCountForTest(), 0) << "a clock of an earlier test is still registered"; }
  ~Clocks() {
    for (const std::string& p : started_) ReleaseFolderClock(p);
  }
  void Start(const std::string& path, const Time& story, const Time& setAt) {
    StartFolderClock(path, story, setAt);
    started_.push_back(path);
  }
  void Set(const std::string& path, const Time& story) {
    SetFolderClock(path, story);
    started_.push_back(path);
  }

 private:
  std::vector<std::string> started_;
};

bool IsVersion7(const std::string& id) {
  auto u = ParseUuid(id);
  return u && u->Version() == 7 && u->IsRfcVariant() && u->String() == id;
}

TEST(StoryIDTest, WorkedExamplesAndBits) {
  struct Case {
    std::string name;
    std::string time;
    std::vector<std::string_view> parts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one part", "2025-01-01T00:00:00Z", {"abc"}, "01941f29-7c00-7fea-8141-40de5dae2223"},
      {"two parts joined by NUL", "2025-01-01T00:00:00Z", {"a", "bc"}, "01941f29-7c00-7d31-b18e-e37ac8799e7e"},
      // The same instant written in another zone is the same time.
      {"offset", "2025-01-01T01:00:00+01:00", {"abc"}, "01941f29-7c00-7fea-8141-40de5dae2223"},
      // Milliseconds truncate: 999,999 nanoseconds do not reach the next millisecond.
      {"sub-millisecond", "2025-01-01T00:00:00.000999999Z", {"abc"}, "01941f29-7c00-7fea-8141-40de5dae2223"},
      {"one millisecond on", "2025-01-01T00:00:00.001Z", {"abc"}, "01941f29-7c01-7fea-8141-40de5dae2223"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = storyID(At(c.time), c.parts);
    EXPECT_EQ(id, c.want);
    EXPECT_TRUE(IsVersion7(id));
  }
  // The joining byte keeps the split of the parts in the identity.
  EXPECT_NE(storyID(At("2025-01-01T00:00:00Z"), {"ab", "c"}), storyID(At("2025-01-01T00:00:00Z"), {"a", "bc"}));
  EXPECT_NE(storyID(At("2025-01-01T00:00:00Z"), {"abc", ""}), storyID(At("2025-01-01T00:00:00Z"), {"abc"}));
}

TEST(FolderClockTest, WithoutAClockTheWallClockAndIncreasingIDs) {
  Clocks clocks;
  const Time before = Time::Now();
  const Time now = FolderNow("/story/doc");
  const Time after = Time::Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const Time wall = At("2001-02-03T04:05:06.789Z");
  EXPECT_EQ(FolderTime("/story/doc", wall), wall);
  EXPECT_FALSE(FolderStoryTime("/story/doc").has_value());
  EXPECT_FALSE(FolderStorySince("/story/doc").has_value());

  std::string last;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = FolderNewID("/story/doc", {"change", "x"});
    ASSERT_TRUE(IsVersion7(id)) << id;
    ASSERT_GT(id, last) << "identities of one process strictly increase";
    last = id;
  }
}

TEST(FolderClockTest, StoryTimeBySetting) {
  Clocks clocks;
  const Time w1 = At("2020-01-01T00:00:10Z"), w2 = At("2020-01-01T00:00:20Z");
  const Time s1 = At("2025-01-01T00:00:00Z"), s2 = At("2025-06-01T12:00:00.5Z");
  clocks.Start("/story/doc", s1, w1);
  clocks.Start("/story/doc", s2, w2);
  struct Case {
    std::string name;
    std::string path;
    Time wall;
    std::optional<Time> want;
  };
  const std::vector<Case> cases = {
      {"before the first setting", "/story/doc", w1.Add(-milliseconds(1)), std::nullopt},
      {"at the first setting", "/story/doc", w1, s1},
      {"between the settings: the story time stands still", "/story/doc", w2.Add(-milliseconds(1)), s1},
      {"at the second setting", "/story/doc", w2, s2},
      {"long after", "/story/doc", At("2099-01-01T00:00:00Z"), s2},
      {"a nested file", "/story/doc/a/b/c.txt", w2, s2},
      {"spelled uncleanly", "/story//doc/./a/../b.txt", w2, s2},
      {"the parent", "/story", w2, std::nullopt},
      {"a sibling sharing the prefix", "/story/doc2/a.txt", w2, std::nullopt},
      {"another case", "/story/DOC/a.txt", w2, std::nullopt},
      {"elsewhere", "/other", w2, std::nullopt},
      {"blank", " \t", w2, std::nullopt},
      {"empty", "", w2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folderStoryTime(c.path, c.wall), c.want);
    EXPECT_EQ(FolderTime(c.path, c.wall), c.want.value_or(c.wall));
  }
  EXPECT_EQ(FolderStorySince("/story/doc/a.txt"), w1);
  EXPECT_EQ(FolderStoryTime("/story/doc/a.txt"), s2) << "both settings apply by now";
  EXPECT_EQ(FolderNow("/story/doc/a.txt"), s2);
}

TEST(FolderClockTest, SettingsAreNeverSortedAndTheNearestClockDecides) {
  Clocks clocks;
  const Time early = At("2030-01-01T00:00:00Z"), late = At("2030-01-01T00:01:00Z");
  // A later call with an earlier set-at time is still scanned first.
  clocks.Start("/story/doc", At("2025-01-02T00:00:00Z"), late);
  clocks.Start("/story/doc", At("2025-01-01T00:00:00Z"), early);
  EXPECT_EQ(folderStoryTime("/story/doc", late), At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(FolderStorySince("/story/doc"), late) << "the first setting added, not the earliest";

  // A clock below another: the inner one answers for its paths, even when none of its settings applies yet.
  clocks.Start("/story/doc/inner", At("2026-01-01T00:00:00Z"), late);
  EXPECT_EQ(folderStoryTime("/story/doc/inner/x", late), At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(folderStoryTime("/story/doc/inner/x", early), std::nullopt);
  EXPECT_EQ(folderStoryTime("/story/doc/other", early), At("2025-01-01T00:00:00Z"));
}

TEST(FolderClockTest, NewIDsUnderAStoryClock) {
  Clocks clocks;
  clocks.Set("/story/doc", At("2025-01-01T00:00:00Z"));
  const std::string first = FolderNewID("/story/doc/a.txt", {"abc"});
  EXPECT_EQ(first, "01941f29-7c00-7fea-8141-40de5dae2223");
  EXPECT_EQ(FolderNewID("/story/doc", {"abc"}), first) << "the Doveza path is not an input";
  EXPECT_NE(FolderNewID("/story/doc", {"abd"}), first);

  clocks.Set("/story/doc", At("2025-01-01T00:00:00.001Z"));
  const std::string later = FolderNewID("/story/doc", {"abc"});
  EXPECT_NE(later, first);
  EXPECT_EQ(later.substr(14), first.substr(14)) << "only the first 48 bits change";
  EXPECT_EQ(later.substr(0, 13), "01941f29-7c01");

  // Outside the Doveza: random identities.
  EXPECT_NE(FolderNewID("/story/elsewhere", {"abc"}), FolderNewID("/story/elsewhere", {"abc"}));
}

TEST(FolderClockTest, SymbolicLinksAreFoundBothWays) {
  Clocks clocks;
  quillomar::testing::TempDir dir("quillomar-folderclock");
  const std::string real = std::filesystem::canonical(dir.path()).string() + "/real";
  std::filesystem::create_directories(real + "/sub");
  const std::string link = std::filesystem::canonical(dir.path()).string() + "/link";
  std::filesystem::create_directory_symlink(real, link);

  EXPECT_EQ(folderClockPaths(link + "/./sub/"), (std::vector<std::string>{link + "/sub", real + "/sub"}));
  EXPECT_EQ(folderClockPaths(real + "/sub"), (std::vector<std::string>{real + "/sub"}));
  EXPECT_EQ(folderClockPaths("/story/missing/../doc/"), (std::vector<std::string>{"/story/doc"}));

  const Time story = At("2025-01-01T00:00:00Z");
  StartFolderClock(link, story, At("2000-01-01T00:00:00Z"));
  EXPECT_EQ(folderClockPathCountForTest(), 2);
  EXPECT_EQ(FolderStoryTime(link + "/sub/a.txt"), story);
  EXPECT_EQ(FolderStoryTime(real + "/sub/a.txt"), story);
  ReleaseFolderClock(link);
  EXPECT_EQ(folderClockPathCountForTest(), 0);
  EXPECT_FALSE(FolderStoryTime(real + "/sub/a.txt").has_value());
}

TEST(FolderClockTest, ReleaseRestoresTheFastPath) {
  Clocks clocks;
  ReleaseFolderClock("/story/never-started");
  EXPECT_EQ(folderClockPathCountForTest(), 0);
  StartFolderClock("/story/a", At("2025-01-01T00:00:00Z"), At("2000-01-01T00:00:00Z"));
  StartFolderClock("/story/a", At("2025-01-02T00:00:00Z"), At("2000-01-02T00:00:00Z"));
  StartFolderClock("/story/b", At("2025-01-01T00:00:00Z"), At("2000-01-01T00:00:00Z"));
  EXPECT_EQ(folderClockPathCountForTest(), 2) << "a path counts once however often it is set";
  ReleaseFolderClock("/story/a/");
  EXPECT_EQ(folderClockPathCountForTest(), 1);
  EXPECT_FALSE(FolderStoryTime("/story/a").has_value());
  EXPECT_TRUE(FolderStoryTime("/story/b").has_value());
  ReleaseFolderClock("/story/b");
  ReleaseFolderClock("/story/b");
  EXPECT_EQ(folderClockPathCountForTest(), 0);
  const Time before = Time::Now();
  const Time now = FolderNow("/story/b");
  EXPECT_LE(before, now);
  // A restarted path begins afresh: the settings of its earlier clock are gone.
  StartFolderClock("/story/b", At("2025-03-01T00:00:00Z"), At("2000-03-01T00:00:00Z"));
  EXPECT_EQ(FolderStorySince("/story/b"), At("2000-03-01T00:00:00Z"));
  EXPECT_EQ(folderStoryTime("/story/b", At("2000-02-01T00:00:00Z")), std::nullopt);
  ReleaseFolderClock("/story/b");
}

Result<Uuid> NoRandomSource() { return Fail(Error("read random bytes: no random source available")); }

TEST(FolderClockTest, IdentitiesWithoutARandomSourceStayDistinct) {
  Clocks clocks;
  SetFolderIDGeneratorForTest(&NoRandomSource);
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = FolderNewID("/story/doc", {"same", "parts"});
    EXPECT_TRUE(IsVersion7(id)) << id;
    ids.insert(id);
  }
  SetFolderIDGeneratorForTest(nullptr);
  EXPECT_EQ(ids.size(), 100u);
}

TEST(FolderClockTest, ConcurrentSettingAndReading) {
  Clocks clocks;
  const Time s1 = At("2025-01-01T00:00:00Z"), s2 = At("2025-01-02T00:00:00Z");
  clocks.Start("/story/doc", s1, At("2000-01-01T00:00:00Z"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto got = FolderStoryTime("/story/doc/a.txt");
        if (!got || (*got != s1 && *got != s2)) wrong.fetch_add(1);
        (void)FolderNow("/story/other");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    StartFolderClock("/story/doc", i % 2 == 0 ? s2 : s1, At("2000-01-01T00:00:00Z"));
    StartFolderClock("/story/scratch" + std::to_string(i % 7), s1, s1);
    ReleaseFolderClock("/story/scratch" + std::to_string((i + 3) % 7));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  for (int i = 0; i < 7; ++i) ReleaseFolderClock("/story/scratch" + std::to_string(i));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(folderClockPathCountForTest(), 1);
}


TEST(FolderClockTest, StoryActorCoversTheDovezaOnly) {
  EXPECT_EQ(StoryActorID(), "243925ea-d9c6-5124-841e-ceace940a4d5");
  EXPECT_EQ(FolderActor("/story/doc", "install-1"), "install-1");
  Clocks clocks;
  clocks.Set("/story/doc", At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(FolderActor("/story/doc", "install-1"), StoryActorID());
  EXPECT_EQ(FolderActor("/story/doc/nested/dir/a.txt", "install-1"), StoryActorID());
  EXPECT_EQ(FolderActor("/story/other", "install-1"), "install-1");
}

TEST(CommitAuthorTest, RequestThenResolverThenLocalUser) {
  struct Case {
    std::string requested;
    bool withResolver;
    std::string answer;  // the resolver's answer
    std::string want;
  };
  const Case cases[] = {
      {" Ann ", false, "", "Ann"},
      {" Ann ", true, "Bo", "Ann"},
      {"LOCAL USER", false, "", "LOCAL USER"},
      {"", false, "", "local user"},
      {"", true, "  ", "local user"},
      {"  ", true, " Bo ", "Bo"},
      {"local user", true, "Bo", "Bo"},
      {"Local User ", true, "", "Local User"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " / " + c.answer);
    std::string askedFor;
    if (c.withResolver) {
      SetFolderAuthorResolver([&](std::string_view folder) {
        askedFor = std::string(folder);
        return c.answer;
      });
    }
    EXPECT_EQ(commitAuthor("/story/doc", c.requested), c.want);
    SetFolderAuthorResolver(nullptr);
    if (c.withResolver && c.want != "Ann") EXPECT_EQ(askedFor, "/story/doc");
  }
}

}  // namespace folderclock_test
}  // namespace quillomar::folderclock
