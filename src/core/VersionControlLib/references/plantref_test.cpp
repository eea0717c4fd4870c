#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/references/workspace.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace plantref_test {

TEST(PlantNamedRefForTests, PlantsReplacesAndRemoves) {
  testing::TempDir dir;
  layout::StorageLayout l = layout::TestStorageLayout(dir);
  SyncWorkspace ws(l);
  std::vector<std::string> failures;
  const SyncWorkspace::TestFailure test = [&](const Error& err) { failures.push_back(err.Message()); };
  const std::string first(64, 'a'), second(64, 'b');

  ws.PlantNamedRefForTests(test, "apps", "app-1", first);
  ASSERT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(ws.RefHash("apps", "app-1")->hash, first);
  struct stat st {};
  ASSERT_EQ(::stat((l.RefsRoot + "/apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ws.PlantNamedRefForTests(test, "apps", "app-1", second);  // from whatever it holds now
  EXPECT_EQ(ws.RefHash("apps", "app-1")->hash, second);
  ws.PlantNamedRefForTests(test, "apps", "app-1", " ");
  EXPECT_FALSE(ws.RefHash("apps", "app-1")->exists);
  EXPECT_FALSE(std::filesystem::exists(l.RefsRoot + "/apps/app-1"));
  ws.PlantNamedRefForTests(test, "apps", "app-1", "");  // already missing: nothing to do
  EXPECT_TRUE(failures.empty());

  struct Case {
    const char* domain;
    const char* name;
    const char* hash;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"files", "HEAD", "", "invalid named ref files/HEAD"},
      {"apps", "a/b", "", "invalid named ref apps/a/b"},
      {"apps", "..", "", "invalid named ref apps/.."},
      {"", "x", "", "invalid named ref /x"},
      // The definition rules admit a dot name, but no ref beginning with "." is ever published.
      {"apps", ".env", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "invalid ref name \".env\""},
      {"apps", "app-2", "not a hash", "invalid ref value \"not a hash\" for app-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    failures.clear();
    ws.PlantNamedRefForTests(test, c.domain, c.name, c.hash);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(l.RefsRoot + "/apps/.env"));
  EXPECT_FALSE(std::filesystem::exists(l.RefsRoot + "/apps/app-2"));
}

TEST(PlantNamedRefForTestsDeathTest, OutsideATestStopsBeforeAnyChange) {
  testing::TempDir dir;
  layout::StorageLayout l = layout::TestStorageLayout(dir);
  SyncWorkspace ws(l);
  EXPECT_DEATH(ws.PlantNamedRefForTests(nullptr, "apps", "app-1", std::string(64, 'a')), "outside a test");
  EXPECT_FALSE(std::filesystem::exists(l.RefsRoot + "/apps"));
}

}  // namespace plantref_test
}  // namespace quillomar::references
