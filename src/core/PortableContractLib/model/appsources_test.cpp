#include "core/PortableContractLib/model/appsources.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillomar::portable {
namespace appsources_test {

const std::string kDigest(64, 'a');
const std::string kDigestB(64, 'b');

AppSourceRef FileRef(std::string id, std::string locator = "", std::string purpose = "") {
  AppSourceRef r;
  r.ID = std::move(id);
  r.Kind = "file";
  r.Path = "docs/a.md";
  r.CommitID = kDigest;
  r.ContentHash = kDigestB;
  r.Locator = std::move(locator);
  r.Purpose = std::move(purpose);
  return r;
}
AppSourceRef Draft(std::string revision) {
  AppSourceRef r;
  r.ID = "draft-1";
  r.Kind = "draft";
  r.Path = "out/report.md";
  r.ContentHash = kDigest;
  r.RevisionID = std::move(revision);
  return r;
}
AppSourceRef Delivery() {
  AppSourceRef r;
  r.ID = "delivery-1";
  r.Kind = "delivery";
  r.RevisionID = kDigest;
  r.Title = "Q3 report";
  return r;
}
AppSourceRef External() {
  AppSourceRef r;
  r.ID = kDigest;
  r.Kind = "external";
  r.ContentHash = kDigest;
  r.Title = "Search";
  return r;
}

TEST(AppSourceRefTest, KindRules) {
  struct Case {
    const char* name;
    std::function<AppSourceRef()> make;
    bool valid;
  };
  const Case cases[] = {
      {"file", [] { return FileRef("f1"); }, true},
      {"file with title", [] { auto r = FileRef("f1"); r.Title = "t"; return r; }, false},
      {"missing id", [] { return FileRef(""); }, false},
      {"upper-case commit", [] { auto r = FileRef("f1"); r.CommitID = std::string(64, 'A'); return r; }, false},
      {"bad time", [] { auto r = FileRef("f1"); r.At = "yesterday"; return r; }, false},
      {"time", [] { auto r = FileRef("f1"); r.At = "2024-01-02T03:04:05Z"; return r; }, true},
      {"purpose 401 bytes", [] { return FileRef("f1", "", std::string(401, 'p')); }, false},
      {"draft 1", [] { return Draft("1"); }, true},
      {"draft 18 digits", [] { return Draft("999999999999999999"); }, true},
      {"draft 19 digits", [] { return Draft("1000000000000000000"); }, false},
      {"draft lone zero", [] { return Draft("0"); }, false},
      {"draft leading zero", [] { return Draft("012"); }, false},
      {"draft without content", [] { auto r = Draft("5"); r.ContentHash.clear(); return r; }, false},
      {"draft .git path", [] { auto r = Draft("5"); r.Path = ".git/config"; return r; }, false},
      {"whole delivery", [] { return Delivery(); }, true},
      {"delivery file", [] { auto r = Delivery(); r.Path = "a.md"; r.ContentHash = kDigestB; return r; }, true},
      {"delivery path without content", [] { auto r = Delivery(); r.Path = "a.md"; return r; }, false},
      {"delivery without title", [] { auto r = Delivery(); r.Title = " "; return r; }, false},
      {"external", [] { return External(); }, true},
      {"external content differs", [] { auto r = External(); r.ContentHash = kDigestB; return r; }, false},
      {"external with path", [] { auto r = External(); r.Path = "a"; return r; }, false},
      {"chat", [] { AppSourceRef r; r.ID = "chat-1"; r.Kind = "chat"; return r; }, true},
      {"chat with title", [] { AppSourceRef r; r.ID = "chat-1"; r.Kind = "chat"; r.Title = "t"; return r; }, false},
      {"chat with slash", [] { AppSourceRef r; r.ID = "a/b"; r.Kind = "chat"; return r; }, false},
      {"datasource", [] { AppSourceRef r; r.ID = "db"; r.Kind = "datasource"; r.Title = "Sales"; return r; }, true},
      {"datasource revision", [] { AppSourceRef r; r.ID = "db"; r.Kind = "datasource"; r.RevisionID = "1"; return r; },
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAppSourceRef(c.make()), c.valid) << c.name;
}

TEST(AppSourcesTest, FileSourcesMergeKeepingFirstIdentity) {
  AppSources s;
  s.Add(FileRef("first", "line 1", "read totals"));
  s.Add(FileRef("second", "line 9", "check dates"));
  ASSERT_EQ(s.Kept().size(), 1u);
  EXPECT_EQ(s.Kept()[0].ID, "first");
  EXPECT_EQ(s.Kept()[0].Locator, "");
  EXPECT_EQ(s.Kept()[0].Purpose, "read totals; check dates");

  AppSourceRef titled = Delivery();
  titled.Title = "Other title";
  s.Add(Delivery());
  s.Add(titled);
  EXPECT_EQ(s.Kept().size(), 3u);
}

TEST(AppSourcesTest, PurposesJoinAtMostThree) {
  AppSources s;
  s.Add(FileRef("f", "", "a"));
  s.Add(FileRef("f", "", "b"));
  s.Add(FileRef("f", "", "a"));
  s.Add(FileRef("f", "", "b"));
  EXPECT_EQ(s.Kept()[0].Purpose, "a; b");
  s.Add(FileRef("f", "", "c"));
  s.Add(FileRef("f", "", "d"));
  EXPECT_EQ(s.Kept()[0].Purpose, "a; b; c");

  AppSourceRef timed = FileRef("f");
  timed.At = "2024-01-02T03:04:05Z";
  s.Add(timed);
  EXPECT_EQ(s.Kept()[0].At, timed.At);
}

TEST(AppSourcesTest, ClipSourcePurpose) {
  EXPECT_EQ(ClipSourcePurpose("  read \t the\n totals  "), "read the totals");
  EXPECT_EQ(ClipSourcePurpose(std::string(500, 'x')), std::string(400, 'x'));
  // "é" is two bytes, occupying bytes 399 and 400: it is dropped whole.
  EXPECT_EQ(ClipSourcePurpose(std::string(399, 'x') + "\xC3\xA9" + "tail"), std::string(399, 'x'));
  // A cut right after a space loses the space too.
  EXPECT_EQ(ClipSourcePurpose(std::string(399, 'x') + " yy"), std::string(399, 'x'));
}

TEST(AppSourcesTest, CapCountsDistinctOmittedSources) {
  AppSources one;
  one.Limit = 1;
  one.Add(Delivery());
  one.Add(External());
  one.Add(External());
  EXPECT_EQ(one.Kept().size(), 1u);
  EXPECT_EQ(one.Omitted(), 1u);

  std::vector<AppSourceRef> many;
  for (int i = 0; i < 2001; ++i) {
    AppSourceRef r;
    r.ID = "db" + std::to_string(i);
    r.Kind = "datasource";
    many.push_back(r);
  }
  auto capped = CapAppSources(many);
  EXPECT_EQ(capped.first.size(), 2000u);
  EXPECT_EQ(capped.second, 1u);

  AppSources zero;  // Limit 0 means the default cap
  for (const AppSourceRef& r : many) zero.Add(r);
  EXPECT_EQ(zero.Kept().size(), 2000u);
}

TEST(AppSourcesTest, AddAllKeepsOnlyValidStrippedSources) {
  AppSources full;
  full.Limit = 1;
  full.Add(Delivery());
  full.Add(FileRef("f1", "loc", "why"));  // omitted; its merge key has no identity
  AppSourceRef ext = External();
  ext.Purpose = "search";
  full.Add(ext);  // omitted; its merge key is still a valid reference

  AppSources roomy;
  roomy.AddAll(full);
  ASSERT_EQ(roomy.Kept().size(), 2u);
  EXPECT_EQ(roomy.Kept()[0].Kind, "delivery");
  EXPECT_EQ(roomy.Kept()[1].Kind, "external");
  EXPECT_EQ(roomy.Kept()[1].Purpose, "");
  EXPECT_EQ(roomy.Omitted(), 1u);
  for (const AppSourceRef& r : roomy.Kept()) EXPECT_TRUE(ValidAppSourceRef(r));

  // The stripped file source merges into a kept entry for the same file.
  AppSources withFile;
  withFile.Add(FileRef("kept", "", "why"));
  withFile.AddAll(full);
  EXPECT_EQ(withFile.Kept().size(), 3u);
  EXPECT_EQ(withFile.Kept()[0].ID, "kept");
  EXPECT_EQ(withFile.Omitted(), 0u);
}

TEST(AppSourcesTest, AppendAppSourceMergesIntoFirstMatch) {
  std::vector<AppSourceRef> list = {Delivery(), FileRef("a", "", "x")};
  list = AppendAppSource(std::move(list), FileRef("b", "", "y"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Purpose, "x; y");
  list = AppendAppSource(std::move(list), External());
  EXPECT_EQ(list.size(), 3u);
}

}  // namespace appsources_test
}  // namespace quillomar::portable
