#include "core/VersionControlLib/bundle/bundle.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/store_testing.h"

namespace quillomar::bundle {
namespace bundle_test {

using objects::store_testing::StoreEnv;

BundleFile File(std::string path, std::string content, std::string mediaType = "", bool executable = false) {
  return BundleFile{std::move(path), std::move(mediaType), executable, std::move(content)};
}

std::vector<std::string> Paths(const std::vector<BundleFile>& files) {
  std::vector<std::string> out;
  for (const BundleFile& f : files) out.push_back(f.Path);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Building a tree
// ---------------------------------------------------------------------------------------------------------------

TEST(BundleBuildTest, EdgeCases) {
  const BundleLimits small{3, 8, 20, 64};
  struct Case {
    std::string name;
    std::vector<BundleFile> files;
    BundleLimits limits = PortableBundleLimits;
    std::set<std::string> required;
    std::string wantErr;  // exact; empty for success
    std::function<void(const builtBundleTree&)> check;
  };
  const Case cases[] = {
      {"no files", {}, PortableBundleLimits, {}, "bundle file count exceeds the allowed limit", nullptr},
      {"more than MaxFiles", {File("a", ""), File("b", ""), File("c", ""), File("d", "")}, small, {},
       "bundle file count exceeds the allowed limit", nullptr},
      {"exactly MaxFiles", {File("a", ""), File("b", ""), File("c", "")}, small, {}, "", nullptr},
      {"paths differing in case", {File("docs/Guide.md", "x"), File("docs/guide.md", "y")}, PortableBundleLimits,
       {}, "bundle path conflict: docs/Guide.md and docs/guide.md", nullptr},
      {"equal after trimming", {File("a.md", "x"), File(" a.md ", "y")}, PortableBundleLimits, {},
       "bundle path conflict: a.md and a.md", nullptr},
      {"invalid path", {File("a.md", "x"), File("a//b.md", "y")}, PortableBundleLimits, {}, "bundle path is invalid",
       nullptr},
      {"file of exactly MaxFileBytes", {File("big.bin", std::string(8, 'x'))}, small, {}, "", nullptr},
      {"file one byte larger", {File("big.bin", std::string(9, 'x'))}, small, {},
       "bundle file big.bin exceeds the allowed size", nullptr},
      {"total of exactly MaxTotalBytes", {File("a", std::string(8, 'x')), File("b", std::string(8, 'x')),
                                          File("c", std::string(4, 'x'))},
       small, {}, "", nullptr},
      {"total one byte larger", {File("a", std::string(8, 'x')), File("b", std::string(8, 'x')),
                                 File("c", std::string(5, 'x'))},
       small, {}, "bundle exceeds the allowed size", nullptr},
      {"media type of 257 bytes", {File("a", "", std::string(257, 't'))}, PortableBundleLimits, {},
       "bundle file media type is invalid", nullptr},
      {"media type with a control character", {File("a", "", "text/\x01plain")}, PortableBundleLimits, {},
       "bundle file media type is invalid", nullptr},
      {"media types given, trimmed and derived",
       {File("notes.MD", ""), File("Makefile", ""), File("a.txt", "", " text/plain; charset=utf-8 "),
        File("b.txt", "", " \t")},
       PortableBundleLimits, {}, "",
       [](const builtBundleTree& b) {
         ASSERT_EQ(b.Tree.Files.size(), 4u);
         EXPECT_EQ(b.Tree.Files[0].Path, "Makefile");
         EXPECT_EQ(b.Tree.Files[0].MediaType, "application/octet-stream");
         EXPECT_EQ(b.Tree.Files[1].MediaType, "text/plain; charset=utf-8");
         EXPECT_EQ(b.Tree.Files[2].MediaType, "text/plain");
         EXPECT_EQ(b.Tree.Files[3].Path, "notes.MD");
         EXPECT_EQ(b.Tree.Files[3].MediaType, "text/markdown");
       }},
      {"required path in other letter case only", {File("skill.md", "x")}, PortableBundleLimits, {"SKILL.md"},
       "bundle is missing required files: SKILL.md", nullptr},
      {"several required paths missing", {File("a", "x")}, PortableBundleLimits, {"z/b.md", "SKILL.md", "a"},
       "bundle is missing required files: SKILL.md, z/b.md", nullptr},
      {"entries in byte order with their blobs",
       {File("b", "bee", "", true), File("C", ""), File(" a/c ", "sea")}, PortableBundleLimits, {"C"}, "",
       [](const builtBundleTree& b) {
         EXPECT_EQ(Paths(b.Files), (std::vector<std::string>{"C", "a/c", "b"}));
         EXPECT_EQ(b.Tree.FormatVersion, 2);
         ASSERT_EQ(b.Tree.Files.size(), 3u);
         EXPECT_EQ(b.Tree.Files[1],
                   (BundleTreeEntry{"a/c", objects::objectDigest("blob", "sea"), 3, "application/octet-stream", false}));
         EXPECT_EQ(b.Tree.Files[2].BlobHash, objects::objectDigest("blob", "bee"));
         EXPECT_TRUE(b.Tree.Files[2].Executable);
         EXPECT_EQ(b.Files[2].Content, "bee");
         EXPECT_EQ(b.Tree.Files[0].SizeBytes, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildBundleTree(c.files, c.limits, c.required);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      if (c.check) c.check(*got);
      // Every built tree is one that reading accepts.
      auto payload = objects::canonicalJSON(got->Tree);
      ASSERT_TRUE(payload);
      auto read = validatePortableBundleTree(*payload, c.limits, c.required);
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, got->Tree);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

TEST(BundleBuildTest, RefusedPaths) {
  for (const char* path : {"./a.md", "a//b.md", "a/../b.md", "/a.md", "a\\b.md", "a/", "", "..", "\xff"}) {
    auto got = buildBundleTree(std::vector<BundleFile>{File(path, "x")}, PortableBundleLimits, {});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "bundle path is invalid") << path;
  }
}

TEST(BundleBuildTest, KeepsItsOwnCopy) {
  std::vector<BundleFile> files{File("a", "before")};
  auto built = buildBundleTree(files, PortableBundleLimits, {});
  ASSERT_TRUE(built);
  files[0].Content = "after!";
  EXPECT_EQ(built->Files[0].Content, "before");
}

// ---------------------------------------------------------------------------------------------------------------
// The content store
// ---------------------------------------------------------------------------------------------------------------

TEST(BundleContentStoreTest, Open) {
  StoreEnv env;
  struct Case {
    std::string name;
    bool withStore;
    BundleLimits limits;
    std::vector<std::string> required;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no object store", false, PortableBundleLimits, {}, "bundle object store is unavailable"},
      {"zero limit", true, {512, 0, 1, 1}, {}, "bundle limits must be positive"},
      {"required path with spaces", true, PortableBundleLimits, {" SKILL.md"},
       R"(invalid required bundle path " SKILL.md")"},
      {"required path not clean", true, PortableBundleLimits, {"a/./b"}, R"(invalid required bundle path "a/./b")"},
      {"required path over MaxPathBytes", true, {512, 1, 1, 4}, {"abcde"}, R"(invalid required bundle path "abcde")"},
      {"required paths differing in case", true, PortableBundleLimits, {"SKILL.md", "a", "skill.md"},
       R"(duplicate required bundle path "skill.md")"},
      {"required path twice", true, PortableBundleLimits, {"a", "a"}, R"(duplicate required bundle path "a")"},
      {"fine", true, PortableBundleLimits, {"SKILL.md", "lock.json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenBundleContentStore(c.withStore ? &env.store() : nullptr, c.limits, c.required);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->RequiredPaths(), std::set<std::string>(c.required.begin(), c.required.end()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

class BundleStoreFixture : public ::testing::Test {
 protected:
  BundleContentStore Open(std::vector<std::string> required = {}) {
    auto s = OpenBundleContentStore(&env_.store(), PortableBundleLimits, required);
    EXPECT_TRUE(s);
    return *s;
  }
  // Stores an object directly, as a device with other software might have.
  std::string Put(std::string_view type, std::string_view payload) {
    auto id = env_.store().Put(Context::Background(), type, payload);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : std::string();
  }
  bool Has(std::string_view id) { return *env_.store().Has(Context::Background(), objects::IdOf(id)); }

  StoreEnv env_;
};

TEST_F(BundleStoreFixture, CandidateHashThenPrepare) {
  BundleContentStore store = Open({"SKILL.md"});
  const std::vector<BundleFile> files{File("SKILL.md", "# Skill\n"), File("scripts/run.sh", "#!/bin/sh\n", "", true)};

  auto candidate = store.CandidateHash(files);
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_FALSE(Has(candidate->Hash)) << "a candidate stores nothing";
  EXPECT_FALSE(Has(objects::objectDigest("blob", "# Skill\n")));

  auto prepared = store.Prepare(Context::Background(), files);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Hash, candidate->Hash);
  EXPECT_EQ(prepared->Tree, candidate->Tree);
  for (const BundleTreeEntry& e : prepared->Tree.Files) EXPECT_TRUE(Has(e.BlobHash)) << e.Path;

  // The stored payload is exactly the canonical JSON.
  auto stored = env_.store().Get(Context::Background(), objects::IdOf(prepared->Hash));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "tree");
  EXPECT_EQ(stored->payload,
            R"({"files":[{"blobHash":")" + objects::objectDigest("blob", "# Skill\n") +
                R"(","mediaType":"text/markdown","path":"SKILL.md","sizeBytes":8},{"blobHash":")" +
                objects::objectDigest("blob", "#!/bin/sh\n") +
                R"(","executable":true,"mediaType":"text/x-sh","path":"scripts/run.sh","sizeBytes":10}],)"
                R"("formatVersion":2})");

  auto again = store.Prepare(Context::Background(), files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Hash, prepared->Hash);

  auto tree = store.Get(Context::Background(), prepared->Hash);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(*tree, prepared->Tree);
  auto file = store.ReadFile(Context::Background(), prepared->Hash, "scripts/run.sh");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Content, "#!/bin/sh\n");
  EXPECT_EQ(file->MediaType, "text/x-sh");
}

TEST_F(BundleStoreFixture, PrepareStoresNothingForABadBundle) {
  BundleContentStore store = Open({"SKILL.md"});
  auto got = store.Prepare(Context::Background(), std::vector<BundleFile>{File("skill.md", "x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bundle is missing required files: SKILL.md");
  EXPECT_TRUE(env_.Files().empty());
}

TEST_F(BundleStoreFixture, Get) {
  BundleContentStore store = Open();
  const std::string blob = Put("blob", "hello");
  const std::string entry = R"({"path":"a.md","blobHash":")" + blob + R"(","sizeBytes":5,"mediaType":"text/markdown"})";
  // Keys in declaration order and white space: not canonical, still a bundle tree.
  const std::string loose = Put("tree", "{\"formatVersion\": 2, \"files\": [" + entry + "]}");
  const std::string noSkill = loose;
  const std::string directoryTree = Put("tree", R"({"entries":[],"formatVersion":3})");

  struct Case {
    std::string name;
    std::string id;
    std::vector<std::string> required;
    std::string wantErr;  // exact; empty for success
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const Case cases[] = {
      {"not canonical", loose, {}, ""},
      {"upper-case id", upper(loose), {}, ""},
      {"a blob", blob, {}, "bundle content is not a tree"},
      {"a directory tree", directoryTree, {}, "decode bundle tree: *"},
      {"missing required file", noSkill, {"SKILL.md"}, "bundle tree is missing required files: SKILL.md"},
      {"invalid id", "xyz", {}, "invalid object hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Open(c.required).Get(Context::Background(), c.id);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->Files.size(), 1u);
      EXPECT_EQ(got->Files[0].BlobHash, blob);
    } else if (c.wantErr.ends_with("*")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.wantErr.substr(0, c.wantErr.size() - 1)))
          << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }

  // Absence stays testable.
  auto absent = store.Get(Context::Background(), objects::objectDigest("tree", "never stored"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsNotFound(absent.error())) << absent.error().Message();
}

TEST_F(BundleStoreFixture, ReadFile) {
  BundleContentStore store = Open();
  const std::string eleven = Put("blob", "eleven byte");
  const std::string hello = Put("blob", "hello");
  const std::string notBlob = Put("record", "hello");
  const std::string absent = objects::objectDigest("blob", "absent");
  auto entry = [](std::string_view path, std::string_view hash, int size) {
    return R"({"blobHash":")" + std::string(hash) + R"(","mediaType":"text/plain","path":")" + std::string(path) +
           R"(","sizeBytes":)" + std::to_string(size) + "}";
  };
  std::string upperHello = hello;
  for (char& c : upperHello) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string tree =
      Put("tree", R"({"files":[)" + entry("Docs/Notes.md", hello, 5) + "," + entry("absent.txt", absent, 6) + "," +
                      entry("long.txt", eleven, 10) + "," + entry("record.txt", notBlob, 5) + "," +
                      entry("upper.txt", upperHello, 5) + R"(],"formatVersion":2})");

  struct Case {
    std::string name;
    std::string path;
    std::string wantErr;  // exact; empty for success
    std::string wantContent;
  };
  const Case cases[] = {
      {"exact path", "Docs/Notes.md", "", "hello"},
      {"path with surrounding spaces", "  Docs/Notes.md ", "", "hello"},
      {"upper-case blob id in the tree", "upper.txt", "", "hello"},
      {"other letter case", "docs/notes.md", "file does not exist", ""},
      {"no such file", "nothing.md", "file does not exist", ""},
      {"invalid path", "./Docs/Notes.md", "bundle path is invalid", ""},
      {"blob larger than listed", "long.txt", "bundle file failed integrity validation", ""},
      {"not a blob", "record.txt", "bundle file failed integrity validation", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store.ReadFile(Context::Background(), tree, c.path);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Content, c.wantContent);
      EXPECT_EQ(got->MediaType, "text/plain");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
  auto missing = store.ReadFile(Context::Background(), tree, "other.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  // A listed blob that is not stored: the store's own absence.
  auto gone = store.ReadFile(Context::Background(), tree, "absent.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();
  // The tree's own failure comes first.
  auto noTree = store.ReadFile(Context::Background(), objects::objectDigest("tree", "none"), "Docs/Notes.md");
  ASSERT_FALSE(noTree);
  EXPECT_TRUE(IsNotFound(noTree.error()));
}

}  // namespace bundle_test
}  // namespace quillomar::bundle
