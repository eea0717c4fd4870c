#include "core/VersionControlLib/checkout/guard.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/apply.h"
#include "core/VersionControlLib/checkout/checkout_testing.h"

namespace quillomar::checkout {
namespace {

using checkout_testing::dirV;
using checkout_testing::fileV;
using checkout_testing::setOf;

class CheckoutGuard : public checkout_testing::doveza {
 protected:
  std::vector<std::string> conflicts(const VersionSet& after, const VersionSet& before, bool unsaved, int limit,
                                     const scan::ScanExcludeMatcher* exclude = nullptr) {
    auto got = checkoutWorkingTreeConflicts(repo_, after, before, unsaved, limit, exclude);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<std::string>{"<error>"};
  }
};

TEST_F(CheckoutGuard, EitherVersionIsSafeAndAnythingElseConflicts) {
  put("after.txt", "new");    // already holds what the checkout writes
  put("before.txt", "old");   // still holds what was there
  put("edited.txt", "mine");  // changed by the person
  std::filesystem::create_directories(root() + "/dirfile");
  std::filesystem::create_symlink("after.txt", root() + "/link.txt");
  const VersionSet after = setOf({fileV("after.txt", "new"), fileV("before.txt", "new"), fileV("edited.txt", "new"),
                                  fileV("dirfile", "new"), fileV("link.txt", "new"), fileV("missing.txt", "new")});
  const VersionSet before = setOf({fileV("after.txt", "old"), fileV("before.txt", "old"), fileV("edited.txt", "old"),
                                   fileV("dirfile", "old"), fileV("link.txt", "old"), fileV("missing.txt", "old")});
  EXPECT_EQ(conflicts(after, before, false, 0), (std::vector<std::string>{"dirfile", "edited.txt", "link.txt"}));
  // In unsaved mode a file the person deleted that the change would bring back counts too.
  EXPECT_EQ(conflicts(after, before, true, 0),
            (std::vector<std::string>{"dirfile", "edited.txt", "link.txt", "missing.txt"}));
  EXPECT_EQ(conflicts(after, before, false, 1), (std::vector<std::string>{"dirfile"}));
}

TEST_F(CheckoutGuard, UntrackedEntriesInARemovedDirectory) {
  put("old/kept.txt", "k");
  put("old/new.txt", "surprise");
  put("old/.DS_Store", "x");
  const VersionSet before = setOf({dirV("old"), fileV("old/kept.txt", "k")});
  EXPECT_EQ(conflicts({}, before, false, 0), (std::vector<std::string>{"old/.DS_Store", "old/new.txt"}));
  const auto os = scan::CompileScanExcludePatterns({".DS_Store"});
  EXPECT_EQ(conflicts({}, before, false, 0, &os), (std::vector<std::string>{"old/new.txt"}));

  auto st = validateCheckoutVersionsScanned(repo_, {}, before, &os);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkout paused: old/new.txt changed after publication; keep a copy outside this destination before "
            "retrying");
  const auto* c = As<CheckoutWorkingTreeConflict>(st.error());
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Unpublished);
  EXPECT_EQ(newCheckoutWorkingTreeConflict("x", true).Message(),
            "paused: x changed while its files were applied and nothing was saved; keep a copy outside this "
            "destination before retrying");
}

TEST_F(CheckoutGuard, PathsUnderFilesAreSkipped) {
  // The after set makes "a" a file: the key under it is not visited by itself, but the walk of the directory that
  // the file replaces still finds an edit there.
  put("a/x.txt", "x");
  const VersionSet after = setOf({fileV("a", "file")});
  const VersionSet before = setOf({dirV("a"), fileV("a/x.txt", "x")});
  EXPECT_TRUE(conflicts(after, before, false, 0).empty());
  put("a/x.txt", "edited");
  EXPECT_EQ(conflicts(after, before, false, 0), (std::vector<std::string>{"a/x.txt"}));
  // An unchanged file of the before set stands where a directory would be: its children cannot exist.
  put("f", "F");
  EXPECT_TRUE(conflicts(setOf({fileV("f/c.txt", "c")}), setOf({fileV("f", "F")}), false, 0).empty());
}

TEST(CheckoutGuardNames, OSMetadata) {
  for (std::string_view p : {".DS_Store", "a/._x", "b/Thumbs.db", "ehthumbs.db", "c/desktop.ini", "d/.DS_Store/"}) {
    EXPECT_TRUE(isOSMetadataFile(p)) << p;
  }
  for (std::string_view p : {"a.txt", "DS_Store", "", "/"}) EXPECT_FALSE(isOSMetadataFile(p)) << p;
}

TEST(ApplyEngineOrder, RemovalsDeepestFirstAndWritesInTheirOrder) {
  const VersionSet before = setOf({dirV("d"), fileV("d/e/f.txt", "x"), dirV("d/e"), fileV("top.txt", "x"),
                                   dirV("becomesfile"), fileV("becomesfile/in.txt", "x"), fileV("kept.txt", "x"),
                                   fileV("todir", "x")});
  const VersionSet after = setOf({fileV("becomesfile", "f"), fileV("kept.txt", "y"), dirV("todir"), fileV("b.txt", "b"),
                                  fileV("a~1.txt", "t"), dirV("z"), fileV("z/a.txt", "z"), dirV("y/deep")});
  std::vector<std::string> removals, writes;
  for (const auto& v : checkoutRemovals(after, before)) removals.push_back(v.NormalizedPath);
  for (const auto& v : checkoutWrites(after)) writes.push_back(v.NormalizedPath);
  EXPECT_EQ(removals, (std::vector<std::string>{"d/e/f.txt", "d/e", "becomesfile", "d", "todir", "top.txt"}));
  EXPECT_EQ(writes, (std::vector<std::string>{"todir", "z", "y/deep", "a~1.txt", "b.txt", "becomesfile", "kept.txt",
                                              "z/a.txt"}));
}

}  // namespace
}  // namespace quillomar::checkout
