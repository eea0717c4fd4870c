#include "core/VersionControlLib/references/reflisting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/VersionControlLib/objects/packset.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace reflisting_test {

namespace fs = std::filesystem;

std::string H(char c) { return std::string(64, c); }

class RefListingTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void ref(const std::string& domain, const std::string& name, const std::string& content) {
    dir.WriteText("refs/" + domain + "/" + name, content);
  }
  // Moves every ref file's modification time back, out of the recent window.
  void age() {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
  }
  testing::TempDir dir{"reflisting"};
  std::string root = dir.Path("refs");
};

TEST_F(RefListingTest, ListsPortableRefsSorted) {
  ref("files", "HEAD", H('a') + "\n");
  ref("files", "OBSERVED", H('b'));
  ref("apps", "z-app", H('c'));
  ref("apps", "a-app", H('d'));
  ref("apps", ".hidden", "junk");
  ref(".transactions", "x", "junk");
  fs::create_directories(root + "/apps/nested");
  dir.WriteText("refs/.stamp", std::string(32, '0'));
  auto refs = ListRefs(root);
  ASSERT_TRUE(refs) << refs.error().Message();
  const std::vector<SyncRef> want = {{"apps", "a-app", H('d')}, {"apps", "z-app", H('c')}, {"files", "HEAD", H('a')}};
  EXPECT_EQ(*refs, want);
}

TEST_F(RefListingTest, RefusesWhatIsNotAPortableRef) {
  struct Case {
    const char* name;
    std::string domain;
    std::string ref;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"unknown files name", "files", "MAIN", H('a'), "invalid local ref files/MAIN"},
      {"bad domain", "bad domain\x01", "x", H('a'), "invalid local ref domain \"bad domain\\x01\""},
      {"bad content", "apps", "e", "nope", "Doveza history unreadable: ref apps/e is empty or invalid"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    ref(c.domain, c.ref, c.content);
    auto refs = ListRefs(root);
    ASSERT_FALSE(refs) << c.name;
    EXPECT_EQ(refs.error().Message(), c.message) << c.name;
  }
}

TEST_F(RefListingTest, FiveThousandRefsAndNoMore) {
  for (int i = 0; i < 4999; ++i) ref("apps", "e" + std::to_string(i), H('a'));
  ref("files", "OBSERVED", H('b'));  // never counted
  ref("files", "HEAD", H('c'));
  auto full = ListRefs(root);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), 5000u);
  ref("capabilities", "one-more", H('d'));
  auto over = ListRefs(root);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "local Doveza exceeds 5000 portable refs");
}

TEST_F(RefListingTest, RefHash) {
  ref("files", "HEAD", H('a'));
  ref("files", "OBSERVED", " " + H('b') + "\n");
  ref("apps", "e", "bad");
  struct Case {
    const char* domain;
    const char* name;
    std::string hash;
    bool exists;
    std::string message;
  };
  const Case cases[] = {
      {"files", "HEAD", H('a'), true, ""},
      {"files", "OBSERVED", H('b'), true, ""},
      {"apps", "missing", "", false, ""},
      {"files", "MAIN", "", false, "invalid sync ref"},
      {"nope/..", "x", "", false, "invalid sync ref"},
      {"apps", "../files/HEAD", "", false, "invalid sync ref"},
      {"apps", "e", "", true, "Doveza history unreadable: ref apps/e is empty or invalid"},
  };
  for (const Case& c : cases) {
    auto got = RefHash(root, c.domain, c.name);
    if (!c.message.empty()) {
      ASSERT_FALSE(got) << c.domain << "/" << c.name;
      EXPECT_EQ(got.error().Message(), c.message);
      continue;
    }
    ASSERT_TRUE(got) << c.domain << "/" << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->hash, c.hash);
    EXPECT_EQ(got->exists, c.exists);
  }
}

TEST_F(RefListingTest, CachedListingIsReusedOnlyWhileNothingChanged) {
  ref("files", "HEAD", H('a'));
  const std::string stamp(32, '7');
  dir.WriteText("refs/.stamp", stamp);
  age();
  auto signature = refFilesSignature(root, platform::FileTime(std::chrono::system_clock::now().time_since_epoch()));
  ASSERT_TRUE(signature);
  EXPECT_FALSE(signature->recent);
  // A sentinel listing shows whether the cache was reused.
  const refListing sentinel{{{"apps", "cached", H('f')}}, stamp, signature->signature, true};
  auto reused = listRefsReusing(root, sentinel);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->refs, sentinel.refs);

  struct Case {
    const char* name;
    std::string stampFile;  // empty: no stamp file
    bool cachedReusable;
  };
  const Case cases[] = {
      {"missing stamp", "", true},
      {"stamp of 31 bytes", stamp.substr(0, 31), true},
      {"stamp of 33 bytes", stamp + "7", true},
      {"other stamp", std::string(32, '8'), true},
      {"cached listing not reusable", stamp, false},
  };
  for (const Case& c : cases) {
    fs::remove(root + "/.stamp");
    if (!c.stampFile.empty()) dir.WriteText("refs/.stamp", c.stampFile);
    refListing cached = sentinel;
    cached.stamp = c.stampFile.size() == 32 ? stamp : c.stampFile;
    cached.reusable = c.cachedReusable;
    auto got = listRefsReusing(root, cached);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->refs, (std::vector<SyncRef>{{"files", "HEAD", H('a')}})) << c.name;
  }

  // A ref younger than 3 seconds: listed, but the listing is not reusable.
  dir.WriteText("refs/.stamp", stamp);
  ref("apps", "fresh", H('b'));
  auto fresh = listRefsReusing(root, refListing{});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reusable);
  EXPECT_EQ(fresh->refs.size(), 2u);
  age();
  auto settled = listRefsReusing(root, refListing{});
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->reusable);
  EXPECT_EQ(settled->stamp, stamp);
}

TEST_F(RefListingTest, CachedListingFollowsRefChanges) {
  ref("files", "HEAD", H('a'));
  dir.WriteText("refs/.stamp", std::string(32, '1'));
  age();
  auto first = ListRefsCached(root);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  // A ref change as the ref writer does it: stamp removed, ref written, new stamp.
  fs::remove(root + "/.stamp");
  ref("apps", "e", H('b'));
  dir.WriteText("refs/.stamp", std::string(32, '2'));
  age();
  auto second = ListRefsCached(root);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
  // The caller's copy is its own.
  second->clear();
  auto third = ListRefsCached(root);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 2u);
}

TEST_F(RefListingTest, CacheIsReusedUntilItsDirectoryIsClosed) {
  ref("files", "HEAD", H('a'));
  dir.WriteText("refs/.stamp", std::string(32, '1'));
  age();
  auto first = ListRefsCached(root);
  ASSERT_TRUE(first);
  // Rewritten behind the cache's back with the same stamp, size, time and mode: only the cached listing can say 'a'.
  const auto when = fs::last_write_time(root + "/files/HEAD");
  ref("files", "HEAD", H('b'));
  fs::last_write_time(root + "/files/HEAD", when);
  auto stale = ListRefsCached(root);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->at(0).Hash, H('a'));
  objects::CloseObjectPacksUnder(dir.Path("refs"));
  auto fresh = ListRefsCached(root);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at(0).Hash, H('b'));
}

}  // namespace reflisting_test
}  // namespace quillomar::references
