#include "core/PortableContractLib/model/filescope.h"

#include <gtest/gtest.h>

namespace quillomar::portable {
namespace filescope_test {

ScopeRef R(std::string kind, std::string ref, std::string id = "id", std::string label = "") {
  return {std::move(id), std::move(kind), std::move(ref), std::move(label), ""};
}

std::string Show(const std::vector<ScopeRef>& refs) {
  std::string out;
  for (const ScopeRef& r : refs) out += (out.empty() ? "" : ", ") + r.Kind + " " + r.Ref + " (" + r.ID + ")";
  return out;
}

}  // namespace filescope_test

using namespace filescope_test;

TEST(FileScopes, RelativePaths) {
  for (std::string_view good : {".", "docs/a.md", "a", "docs/.github/x"}) EXPECT_TRUE(validRelativePath(good)) << good;
  for (std::string_view bad : {".git/config", ".GIT/x", "/etc/x", "docs\\a.md", "docs/../a.md", "", "docs/", "..",
                               "../a", ".quillomar/x"}) {
    EXPECT_FALSE(validRelativePath(bad)) << bad;
  }
  EXPECT_TRUE(ValidDeliveryFilePath("folder/file.md"));
  for (std::string_view bad : {".", " a.md", "a\\b.md", "C:/a.md", ".Quillomar/x", ".git/x", ".Git/x"}) {
    EXPECT_FALSE(ValidDeliveryFilePath(bad)) << bad;
  }
}

TEST(FileScopes, ContextRefs) {
  EXPECT_TRUE(ValidContextRef("", "mcp", "server-1", "", ""));
  EXPECT_FALSE(ValidContextRef("", "mcp", "a/b", "", ""));
  EXPECT_TRUE(ValidContextRef("", "folder", ".", "", ""));
  EXPECT_FALSE(ValidContextRef("", "file", "../a", "", ""));
  EXPECT_FALSE(ValidContextRef("", "url", "x", "", ""));
}

TEST(FileScopes, Covering) {
  struct Case {
    std::string_view outerKind, outerRef, innerKind, innerRef;
    bool want;
  };
  const Case cases[] = {
      {"folder", ".", "file", "docs/a.md", true},   {"folder", ".", "folder", "docs", true},
      {"folder", "docs", "folder", "docs", true},   {"folder", "docs", "file", "docs/a.md", true},
      {"folder", "docs", "file", "docs2/a.md", false}, {"folder", "Docs", "file", "docs/a.md", false},
      {"folder", "docs/", "file", "docs/a.md", true},  {"file", "docs", "folder", "docs", false},
      {"file", "docs/a.md", "file", "docs/a.md", true}, {"folder", "", "file", "x", true},
      {"mcp", "docs", "file", "docs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileScopeRelationCovers(c.outerKind, c.outerRef, c.innerKind, c.innerRef), c.want)
        << c.outerKind << " " << c.outerRef << " / " << c.innerKind << " " << c.innerRef;
  }
  EXPECT_TRUE(ScopeContainsPath({R("file", "docs/a.md")}, "  docs\\a.md "));
  EXPECT_FALSE(ScopeContainsPath({R("folder", ".")}, "."));
  EXPECT_FALSE(ScopeContainsPath({R("folder", ".")}, "../x"));
  EXPECT_TRUE(ScopeContainsPath({R("mcp", "m"), R("folder", "docs")}, "docs/sub/../b.md"));
}

TEST(FileScopes, Subsets) {
  EXPECT_TRUE(ScopeIsSubset({}, {}));
  EXPECT_TRUE(ScopeIsSubset({R("mcp", "server")}, {R("mcp", " server ")}));
  EXPECT_FALSE(ScopeIsSubset({R("mcp", "server")}, {R("folder", ".")}));
  EXPECT_FALSE(ScopeIsSubset({R("mcp", "server")}, {R("mcp", "other")}));
  EXPECT_FALSE(ScopeIsSubset({R("file", "a.md", "a/b")}, {R("folder", ".")}));
  EXPECT_TRUE(ScopeIsSubset({R("file", "docs/a.md")}, {R("folder", "docs")}));
}

TEST(FileScopes, Intersections) {
  EXPECT_EQ(Show(IntersectFileScopes({R("folder", "docs")}, {R("file", "docs/a.md", "f1"), R("file", "other.md")})),
            "file docs/a.md (f1)");
  EXPECT_EQ(Show(IntersectFileScopes({R("folder", "a", "left")}, {R("folder", "a/b", "r1"), R("folder", "a", "r2")})),
            "folder a (r2), folder a/b (r1)");
  // The first taken copy of a (kind, ref) pair keeps its identity.
  EXPECT_EQ(Show(IntersectFileScopes({R("file", "x.md", "l1"), R("folder", ".", "l2")}, {R("file", "x.md", "r1")})),
            "file x.md (r1)");
  EXPECT_EQ(Show(IntersectFileScopes({R("folder", "a")}, {R("folder", "b")})), "");
  EXPECT_EQ(Show(IntersectFileScopes({R("mcp", "m")}, {R("mcp", "m")})), "");
}

}  // namespace quillomar::portable
