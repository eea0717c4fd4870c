#include "core/VersionControlLib/references/references.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/references/workspace.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace {

std::string H(char c) { return std::string(64, c); }
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A commit with the given members after the fixed ones.
std::string Commit(std::string_view domain, std::string_view operation, std::string_view members) {
  std::string out = R"({"formatVersion":1,"domain":")" + std::string(domain) + R"(","operation":")" +
                    std::string(operation) + R"(","createdAt":"2025-01-01T00:00:00Z")";
  if (domain != "files") out += R"(,"entityId":"e")";
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}
std::string Member(std::string_view key, std::string_view id) {
  return "\"" + std::string(key) + "\":\"" + std::string(id) + "\"";
}

filetree::directoryTreeEntry Entry(std::string name, std::string type, std::string tree, std::string manifest) {
  filetree::directoryTreeEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Tree = std::move(tree);
  if (e.Type == "file") {
    e.ContentHash = H('c');
    e.ManifestHash = std::move(manifest);
    e.SizeBytes = 5;
  }
  return e;
}

std::string DirectoryTree() {
  auto payload = filetree::encodeDirectoryTree({Entry("Docs", "dir", H('a'), ""), Entry("a.txt", "file", "", H('b'))}, true);
  EXPECT_TRUE(payload) << payload.error().Message();
  return payload.value_or("");
}

std::string BundleTree(int files, std::string_view version = "2") {
  std::string out = R"({"formatVersion":)" + std::string(version) + R"(,"files":[)";
  for (int i = 0; i < files; ++i) {
    if (i > 0) out += ",";
    out += R"({"path":"f)" + std::to_string(i) + R"(","blobHash":")" + H('d') + "\"}";
  }
  return out + "]}";
}

std::string Manifest(int64_t fileSize, const std::vector<chunking::manifestChunk>& chunks) {
  auto payload = chunking::encodeManifestPayload(fileSize, chunks);
  EXPECT_TRUE(payload);
  return payload.value_or("");
}

// Lists a payload's references and checks them against the ids, or the message, expected; true when they were listed.
bool ListsAsExpected(std::string_view type, const std::string& payload, const std::vector<std::string>& refs,
                     const std::string& err) {
  auto got = ObjectReferences(type, payload);
  if (!err.empty()) {
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().Message(), err);
    }
    return false;
  }
  EXPECT_TRUE(got) << got.error().Message();
  if (!got) return false;
  EXPECT_EQ(objects::ObjectIdsHex(*got), refs);
  return true;
}

struct refCase {
  std::string name;
  std::string type;
  std::string payload;
  std::vector<std::string> refs;  // expected when err is empty
  std::string err;
};

TEST(ObjectReferences, EveryObjectType) {
  const std::string filesCommit =
      Commit("files", "save",
             R"("objectDependencies":[")" + H('1') + R"("],"parents":[")" + Upper(H('2')) + "\"]," +
                 Member("targetHash", H('3')) + "," + Member("stateRoot", H('4')) + "," + Member("changes", H('5')) +
                 R"(,"metadataRefs":[{"domain":"notes","entityId":"n","revisionId":")" + H('6') + "\"}]");
  auto changes = filetree::encodeFileChanges({filetree::fileChange{"added", "a.txt", "", "", H('c'), 5}});
  ASSERT_TRUE(changes);
  std::string tooManyFiles = BundleTree(100001);

  const std::vector<refCase> cases = {
      {"blob of any size", "blob", std::string(17 << 20, 'x'), {}, ""},
      {"unknown type", "thing", "{}", {}, R"(unsupported object type "thing")"},
      // Commits: every field in its fixed order, upper-case ids lower-cased.
      {"files commit", "commit", filesCommit, {H('1'), H('2'), H('3'), H('4'), H('5'), H('6')}, ""},
      {"delete needs no target", "commit", Commit("notes", "delete", ""), {}, ""},
      {"other commits need a target", "commit", Commit("notes", "save", ""), {}, "invalid target object reference"},
      {"restore outside files needs its source", "commit", Commit("notes", "restore", Member("targetHash", H('3'))),
       {}, "invalid restore source object reference"},
      {"restore source of a definition", "commit",
       Commit("notes", "restore", Member("targetHash", H('3')) + "," + Member("restoreSource", H('7'))),
       {H('3'), H('7')}, ""},
      {"restore in files needs no source", "commit", Commit("files", "restore", Member("targetHash", H('3'))),
       {H('3')}, ""},
      {"state root outside files", "commit",
       Commit("notes", "save", Member("targetHash", H('3')) + "," + Member("stateRoot", H('4'))), {},
       "only Doveza commits can own a state root"},
      {"changes outside files", "commit",
       Commit("notes", "save", Member("targetHash", H('3')) + "," + Member("changes", H('5'))), {},
       "only Doveza commits can list file changes"},
      {"malformed target", "commit", Commit("files", "save", Member("targetHash", "xyz")), {},
       "invalid target object reference"},
      {"wrong format version", "commit", R"({"formatVersion":2,"domain":"files","operation":"save"})", {},
       "invalid commit object"},
      {"blank operation", "commit", Commit("files", "  ", Member("targetHash", H('3'))), {}, "invalid commit object"},
      {"not JSON", "commit", "{", {}, "invalid commit object"},
      {"bad dependency", "commit", Commit("files", "save", R"("objectDependencies":["x"])"), {},
       "invalid immutable dependency"},
      {"commit above 1 MiB", "commit", std::string(1048577, ' '), {}, "commit object exceeds metadata limit"},
      // Trees of both kinds.
      {"directory tree", "tree", DirectoryTree(), {H('b'), H('a')}, ""},
      {"non-canonical directory tree", "tree", R"({"formatVersion":3, "entries":[]})", {},
       "directory tree is not canonical"},
      {"bundle tree", "tree",
       R"({"formatVersion":1,"other":{"x":[1]},"files":[{"blobHash":")" + Upper(H('d')) + R"("},{"blobHash":")" +
           H('e') + R"(","size":3}]})",
       {H('d'), H('e')}, ""},
      {"bundle tree of 100,000 files", "tree", BundleTree(100000), std::vector<std::string>(100000, H('d')), ""},
      {"bundle tree of 100,001 files", "tree", tooManyFiles, {}, "invalid tree object"},
      {"unknown tree version", "tree", BundleTree(1, "4"), {}, "invalid tree object"},
      {"tree without version or files", "tree", "{}", {}, "invalid tree object"},
      {"bundle files null", "tree", R"({"formatVersion":1,"files":null})", {}, "invalid tree object"},
      {"bundle entry without blob", "tree", R"({"formatVersion":1,"files":[{"path":"a"}]})", {},
       "invalid blob object reference"},
      {"tree with trailing data", "tree", BundleTree(1) + "x", {}, "invalid tree object"},
      {"tree above 16 MiB", "tree", std::string((16 << 20) + 1, ' '), {}, "tree object exceeds metadata limit"},
      // State index objects.
      {"index node", "index",
       R"({"version":1,"prefix":"","children":[{"slot":0,"objectId":")" + H('8') +
           R"("},{"slot":1,"objectId":")" + H('7') + R"("}]})",
       {H('8'), H('7')}, ""},
      {"invalid index node", "index", R"({"version":2,"prefix":"","children":[]})", {}, "invalid index node"},
      {"record", "record",
       R"({"version":1,"kind":"k","id":"i","data":{},"objects":[")" + H('1') + R"(",")" + H('9') + R"("]})",
       {H('1'), H('9')}, ""},
      // Changes objects are validated and reference nothing.
      {"changes", "changes", *changes, {}, ""},
      {"non-canonical changes", "changes", " " + *changes, {}, "file changes are not canonical"},
      // Manifests.
      {"manifest", "manifest", Manifest(7, {{H('a'), 5, 0, 5}, {Upper(H('b')), 2, 5, 7}}), {H('a'), H('b')}, ""},
      {"empty manifest", "manifest", R"({"chunks":[],"fileSize":0})", {}, ""},
      {"manifest shorter than its file", "manifest", R"({"chunks":[],"fileSize":5})", {},
       "manifest chunks do not cover file size"},
      {"manifest gap", "manifest",
       R"({"chunks":[{"hash":")" + H('a') + R"(","offsetEnd":6,"offsetStart":1,"sizeBytes":5}],"fileSize":6})", {},
       "invalid manifest chunk range"},
      {"manifest chunk id", "manifest",
       R"({"chunks":[{"hash":"zz","offsetEnd":5,"offsetStart":0,"sizeBytes":5}],"fileSize":5})", {},
       "invalid chunk object reference"},
  };
  for (const refCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ListsAsExpected(c.type, c.payload, c.refs, c.err)) continue;
    // Named references give the same ids in the same order; only directory trees name them.
    auto named = ObjectNamedReferences(c.type, c.payload);
    ASSERT_TRUE(named) << named.error().Message();
    ASSERT_EQ(named->size(), c.refs.size());
    for (size_t i = 0; i < named->size(); ++i) {
      EXPECT_EQ((*named)[i].Hash.Hex(), c.refs[i]);
      if (c.name != "directory tree") {
        EXPECT_EQ((*named)[i].Name, "");
      }
    }
  }
}

TEST(ObjectReferences, SizeLimitsAreInclusive) {
  // A commit of exactly 1 MiB is read (white space after the value is allowed).
  std::string commit = Commit("files", "save", Member("targetHash", H('3')));
  commit.resize(1048576, ' ');
  auto refs = ObjectReferences("commit", commit);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(objects::ObjectIdsHex(*refs), std::vector<std::string>{H('3')});
}

// The bundle tree listing reads members as the tree's own reader binds them: names in any letter case, the last of
// repeated members winning (a null one included), a null entry as a file without a blob.
TEST(ObjectReferences, BundleTreeMembers) {
  const std::string d = H('d'), e = H('e');
  struct Case {
    std::string payload;
    std::vector<std::string> refs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"FormatVersion":2,"FILES":[{"BlobHash":")" + d + R"("}]})", {d}, ""},
      {R"({"formatVersion":1,"files":[{"blobHash":"x"}],"files":[{"blobHash":")" + e + R"("}]})", {e}, ""},
      {R"({"formatVersion":1,"files":[{"blobHash":")" + d + R"("}],"files":null})", {}, "invalid tree object"},
      {R"({"formatVersion":1,"formatVersion":null,"files":[]})", {}, "invalid tree object"},
      {R"({"formatVersion":null,"formatVersion":2,"files":[]})", {}, ""},
      {R"({"formatVersion":1,"files":[{"blobHash":")" + d + R"(","blobHash":null}]})", {},
       "invalid blob object reference"},
      {R"({"formatVersion":1,"files":[null]})", {}, "invalid blob object reference"},
      {R"({"formatVersion":1,"files":[{"blobHash":"x"},{"blobHash":")" + d + R"("}]})", {},
       "invalid blob object reference"},
      {R"({"formatVersion":1,"files":[3]})", {}, "invalid tree object"},
      {R"({"formatVersion":1,"files":[{"blobHash":3}]})", {}, "invalid tree object"},
      {R"({"formatVersion":1,"files":{}})", {}, "invalid tree object"},
      {R"({"formatVersion":"1","files":[]})", {}, "invalid tree object"},
      {R"({"formatVersion":1.0,"files":[]})", {}, "invalid tree object"},
      {R"({"formatVersion":1,"files":[{"blobHash":")" + d + R"("},]})", {}, "invalid tree object"},
      {R"({"formatVersion":1,"files":[{"blobHash":")" + d + R"(")", {}, "invalid tree object"},
      {R"({"formatVersion":1,"files":[]} {})", {}, "invalid tree object"},
      {"[]", {}, "invalid tree object"},
      {"null", {}, "invalid tree object"},
      {"", {}, "invalid tree object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ListsAsExpected("tree", c.payload, c.refs, c.err);
  }
}

TEST(ObjectNamedReferences, DirectoryTreesNameTheirEntries) {
  auto named = ObjectNamedReferences("tree", DirectoryTree());
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, (std::vector<NamedReference>{{"a.txt", objects::IdOf(H('b'))}, {"Docs/", objects::IdOf(H('a'))}}));

  auto version = isDirectoryTree(R"({"formatVersion":3,"entries":"ignored here"})");
  ASSERT_TRUE(version);
  EXPECT_TRUE(*version);
  version = isDirectoryTree(R"({"entries":[]})");
  ASSERT_TRUE(version);
  EXPECT_FALSE(*version);
  EXPECT_FALSE(isDirectoryTree("[3]"));
  // A bundle tree's failure comes back unchanged.
  auto bad = ObjectNamedReferences("tree", R"({"formatVersion":9,"files":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid tree object");
}

TEST(SyncWorkspace, ReadsThroughTheStore) {
  testing::TempDir dir;
  SyncWorkspace ws(layout::TestStorageLayout(dir));

  auto blobId = ws.Store().Put(Context::Background(), "blob", "hello");
  ASSERT_TRUE(blobId);
  const std::optional<std::string> blob = blobId->Hex();
  auto treePayload = filetree::encodeDirectoryTree({Entry("a.txt", "file", "", *blob)}, true);
  ASSERT_TRUE(treePayload);
  auto treeId = ws.Store().Put(Context::Background(), "tree", *treePayload);
  ASSERT_TRUE(treeId);
  const std::optional<std::string> tree = treeId->Hex();
  auto commitId = ws.Store().Put(Context::Background(), "commit", Commit("files", "save", Member("targetHash", *tree)));
  ASSERT_TRUE(commitId);
  const std::optional<std::string> commitID = commitId->Hex();

  auto c = ws.Commit(Context::Background(), *commitId);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->TargetHash, *tree);
  auto refs = ws.ObjectReferences(Context::Background(), *commitId);
  ASSERT_TRUE(refs);
  EXPECT_EQ(objects::ObjectIdsHex(*refs), std::vector<std::string>{*tree});
  const std::vector<objects::ObjectId> ids = {*treeId, *blobId};
  auto named = ws.NamedReferences(Context::Background(), ids);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)[*treeId], (std::vector<NamedReference>{{"a.txt", *blobId}}));
  EXPECT_TRUE((*named)[*blobId].empty());
  EXPECT_FALSE(ws.ObjectReferences(Context::Background(), objects::IdOf(H('f'))));
  EXPECT_FALSE(ws.Commit(Context::Background(), *blobId));
}

}  // namespace
}  // namespace quillomar::references
