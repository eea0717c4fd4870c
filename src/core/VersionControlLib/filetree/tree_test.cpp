#include "core/VersionControlLib/filetree/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/format.h"

namespace quillomar::filetree {
namespace tree_test {

using filetree_testing::DirEntry;
using filetree_testing::FileEntry;
using filetree_testing::ID;
using filetree_testing::MemoryObjects;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The canonical JSON of a tree by the general writer: objects with their members in declaration order, sorted by
// the writer.
std::string GeneralCanonical(const std::vector<directoryTreeEntry>& entries) {
  json::Value list = json::Value::Array();
  for (const directoryTreeEntry& e : entries) {
    json::Value o = json::Value::Object();
    o.Add("name", json::Value::String(e.Name));
    o.Add("type", json::Value::String(e.Type));
    if (!e.Tree.empty()) o.Add("tree", json::Value::String(e.Tree));
    if (!e.ContentHash.empty()) o.Add("contentHash", json::Value::String(e.ContentHash));
    if (!e.ManifestHash.empty()) o.Add("manifestHash", json::Value::String(e.ManifestHash));
    if (e.SizeBytes != 0) o.Add("sizeBytes", json::Value::Int(e.SizeBytes));
    if (e.Metadata) {
      json::Value m = json::Value::Object();
      if (!e.Metadata->Schema.empty()) m.Add("schema", json::Value::String(e.Metadata->Schema));
      if (!e.Metadata->Data.empty()) m.Add("data", *json::Parse(e.Metadata->Data));
      if (!e.Metadata->Objects.empty()) {
        json::Value ids = json::Value::Array();
        for (const std::string& id : e.Metadata->Objects) ids.Append(json::Value::String(id));
        m.Add("objects", ids);
      }
      o.Add("metadata", m);
    }
    list.Append(o);
  }
  json::Value tree = json::Value::Object();
  tree.Add("formatVersion", json::Value::Int(3));
  tree.Add("entries", list);
  return *objects::canonicalJSON(tree);
}

std::vector<directoryTreeEntry> SampleEntries() {
  directoryTreeEntry doc = FileEntry("Notes & Plans.md", "notes", 1234);
  doc.ManifestHash = ID("manifest");
  std::vector<std::string> objs = {ID("o1"), ID("o2")};
  std::sort(objs.begin(), objs.end());
  doc.Metadata = FileMetadata{"doc/v1", R"( {"z": "\u00e9 & <x>", "a": [1, 2.50, {"y": null, "b": true}]} )", objs};
  return {
      doc,
      FileEntry("empty.txt", "empty"),
      DirEntry("Éclair", ID("sub")),
      FileEntry(" leading space below root", "lead", 7),
      FileEntry("straße.txt", "strasse", 9),
  };
}

TEST(DirectoryTreeTest, EncodingIsTheCanonicalJSON) {
  auto entries = SampleEntries();
  auto payload = encodeDirectoryTree(entries, false);
  ASSERT_TRUE(payload.has_value()) << payload.error().Message();

  // Sorted by comparison key, with the members of each object in key order.
  std::vector<directoryTreeEntry> sorted = entries;
  for (auto& e : sorted) e.normalized = pathrules::NormalizeRelativePath(e.Name);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.normalized < b.normalized; });
  EXPECT_EQ(*payload, GeneralCanonical(sorted));
  EXPECT_EQ(entries[0].normalized, "") << "the caller's entries were changed";

  auto empty = encodeDirectoryTree({}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"entries":[],"formatVersion":3})");

  // A file of size 0 has no "sizeBytes"; a directory exactly "name", "tree" and "type".
  auto small = encodeDirectoryTree({FileEntry("a", "a"), DirEntry("d", ID("t"))}, true);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, Format(R"({"entries":[{"contentHash":"%s","name":"a","type":"file"},)"
                           R"({"name":"d","tree":"%s","type":"dir"}],"formatVersion":3})",
                           ID("a"), ID("t")));
}

TEST(DirectoryTreeTest, DecodingReadsBackWhatWasEncoded) {
  auto entries = SampleEntries();
  auto payload = encodeDirectoryTree(entries, false);
  ASSERT_TRUE(payload.has_value());
  auto tree = decodeDirectoryTree(*payload);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(tree->FormatVersion, 3);
  ASSERT_EQ(tree->Entries.size(), entries.size());
  for (size_t i = 1; i < tree->Entries.size(); ++i)
    EXPECT_LT(tree->Entries[i - 1].normalized, tree->Entries[i].normalized);
  for (const directoryTreeEntry& want : entries) {
    const directoryTreeEntry* got = tree->find(pathrules::NormalizeRelativePath(want.Name));
    ASSERT_NE(got, nullptr) << want.Name;
    EXPECT_TRUE(sameDirectoryTreeEntry(*got, want)) << want.Name;
    EXPECT_EQ(got->Tree, want.Tree);
    // A directory's subtree id is the id its text spells.
    if (got->isDirectory()) EXPECT_EQ(got->subtreeID(), objects::IdOf(want.Tree)) << want.Name;
    EXPECT_EQ(got->normalized, pathrules::NormalizeRelativePath(want.Name));
  }
  EXPECT_EQ(tree->find("ÉCLAIR"), nullptr) << "find takes keys";
  EXPECT_NE(tree->find("éclair"), nullptr);
  EXPECT_NE(tree->find("strasse.txt"), nullptr);
  EXPECT_EQ(tree->find("zzz"), nullptr);

  // Re-encoding a decoded tree gives the same bytes.
  auto again = encodeDirectoryTree(tree->Entries, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *payload);
}

TEST(DirectoryTreeTest, EntryValidation) {
  struct Case {
    const char* name;
    directoryTreeEntry entry;
    std::string error;
  };
  const std::string h = ID("h");
  auto file = [&](auto&& change) {
    directoryTreeEntry e = FileEntry("f.txt", "f", 3);
    change(e);
    return e;
  };
  auto dir = [&](auto&& change) {
    directoryTreeEntry e = DirEntry("d", h);
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"valid file", file([](auto&) {}), ""},
      {"valid directory", dir([](auto&) {}), ""},
      {"file with manifest", file([&](auto& e) { e.ManifestHash = h; }), ""},
      {"shared directory name below the root", file([](auto& e) { e.Name = ".quillomar"; }), ""},
      {"name with slash", file([](auto& e) { e.Name = "a/b"; }), R"(invalid directory tree entry name "a/b")"},
      {"empty name", file([](auto& e) { e.Name = ""; }), R"(invalid directory tree entry name "")"},
      {"dot dot", file([](auto& e) { e.Name = ".."; }), R"(invalid directory tree entry name "..")"},
      {"device name", file([](auto& e) { e.Name = "con.txt"; }), R"(invalid directory tree entry name "con.txt")"},
      {"trailing dot", file([](auto& e) { e.Name = "a."; }), R"(invalid directory tree entry name "a.")"},
      {"colon", file([](auto& e) { e.Name = "a:b"; }), R"(invalid directory tree entry name "a:b")"},
      {"backslash", file([](auto& e) { e.Name = "a\\b"; }), R"(invalid directory tree entry name "a\\b")"},
      {"directory without tree", dir([](auto& e) { e.Tree = ""; }), R"(invalid directory entry "d")"},
      {"directory with upper-case tree", dir([&](auto& e) { e.Tree = Upper(h); }), R"(invalid directory entry "d")"},
      {"directory with size", dir([](auto& e) { e.SizeBytes = 1; }), R"(invalid directory entry "d")"},
      {"directory with content", dir([&](auto& e) { e.ContentHash = h; }), R"(invalid directory entry "d")"},
      {"directory with metadata", dir([](auto& e) { e.Metadata = FileMetadata{}; }), R"(invalid directory entry "d")"},
      {"file with tree", file([&](auto& e) { e.Tree = h; }), R"(invalid file entry "f.txt")"},
      {"file without content", file([](auto& e) { e.ContentHash = ""; }), R"(invalid file entry "f.txt")"},
      {"file with upper-case content", file([&](auto& e) { e.ContentHash = Upper(h); }),
       R"(invalid file entry "f.txt")"},
      {"file with bad manifest", file([&](auto& e) { e.ManifestHash = Upper(h); }), R"(invalid file entry "f.txt")"},
      {"negative size", file([](auto& e) { e.SizeBytes = -1; }), R"(invalid file entry "f.txt")"},
      {"empty metadata", file([](auto& e) { e.Metadata = FileMetadata{}; }), R"(empty file metadata for "f.txt")"},
      {"invalid metadata", file([](auto& e) {
         e.Metadata = FileMetadata{"s", "", {}};
       }),
       R"(invalid file metadata for "f.txt": invalid file metadata payload)"},
      {"upper-case metadata object", file([&](auto& e) {
         e.Metadata = FileMetadata{"s", "1", {Upper(h)}};
       }),
       R"(invalid file metadata for "f.txt")"},
      {"unknown type", file([](auto& e) { e.Type = "link"; }), R"(invalid directory tree entry type for "f.txt")"},
  };
  for (const Case& c : cases) {
    directoryTreeEntry e = c.entry;
    auto st = validateDirectoryTreeEntry(e);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(e.normalized, pathrules::NormalizeRelativePath(e.Name)) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(DirectoryTreeTest, ListAndRootChecks) {
  struct Case {
    const char* name;
    std::vector<directoryTreeEntry> entries;
    bool root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"same key twice",
       {FileEntry("a.txt", "1"), FileEntry("A.TXT", "2")},
       false,
       R"(directory tree entries "a.txt" and "A.TXT" are duplicate or out of order)"},
      {"same key in two compositions",
       {FileEntry("E\u0301", "1"), FileEntry("\u00c9", "2")},
       false,
       "directory tree entries \"E\u0301\" and \"\u00c9\" are duplicate or out of order"},
      {"leading space at the root", {FileEntry(" a", "1")}, true, R"(invalid top-level name " a")"},
      {"leading space below", {FileEntry(" a", "1")}, false, ""},
      {"shared directory at the root",
       {DirEntry(".QUILLOMAR", ID("t"))},
       true,
       R"(invalid top-level name ".QUILLOMAR")"},
      {"shared directory below", {DirEntry(".QUILLOMAR", ID("t"))}, false, ""},
  };
  for (const Case& c : cases) {
    auto payload = encodeDirectoryTree(c.entries, c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(payload.has_value()) << c.name << ": " << payload.error().Message();
    } else {
      ASSERT_FALSE(payload.has_value()) << c.name;
      EXPECT_EQ(payload.error().Message(), c.error) << c.name;
    }
  }
}

// A payload of `count` file entries with short sorted names, written directly (the encoder refuses too many).
std::string ManyEntries(size_t count, size_t objectsEach = 0) {
  std::vector<std::string> objs;
  for (size_t i = 0; i < objectsEach; ++i) objs.push_back(ID("o" + std::to_string(i)));
  std::sort(objs.begin(), objs.end());
  std::string out = "{\"entries\":[";
  const std::string hash = ID("c");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += "{\"contentHash\":\"" + hash + "\",";
    if (objectsEach > 0) {
      out += "\"metadata\":{\"data\":1,\"objects\":[";
      for (size_t j = 0; j < objs.size(); ++j) out += (j > 0 ? ",\"" : "\"") + objs[j] + "\"";
      out += "],\"schema\":\"s\"},";
    }
    out += Format("\"name\":\"f%06d\",\"type\":\"file\"}", i);
  }
  return out + "],\"formatVersion\":3}";
}

TEST(DirectoryTreeTest, Limits) {
  const std::string full = ManyEntries(100000);
  EXPECT_LT(full.size(), 16777216u);
  auto tree = decodeDirectoryTree(full);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  auto encoded = encodeDirectoryTree(tree->Entries, true);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, full);

  auto over = decodeDirectoryTree(ManyEntries(100001));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "directory tree exceeds portable limits");
  tree->Entries.push_back(FileEntry("g", "g"));
  auto overEncoded = encodeDirectoryTree(tree->Entries, true);
  ASSERT_FALSE(overEncoded.has_value());
  EXPECT_EQ(overEncoded.error().Message(), "directory tree exceeds portable limits");

  // 3,200 files with 32 metadata objects each: 102,400 references.
  auto refs = decodeDirectoryTree(ManyEntries(3200, 32));
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().Message(), "directory tree exceeds portable limits");
  EXPECT_TRUE(decodeDirectoryTree(ManyEntries(3125, 32)).has_value()) << "100,000 references are allowed";

  auto big = decodeDirectoryTree(std::string(16777217, ' '));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "directory tree exceeds metadata limit");
  // Exactly 16 MiB passes the size check (and fails later for what it holds).
  std::string exact = R"({"entries":[],"formatVersion":3})";
  exact.resize(16777216, ' ');
  auto atLimit = decodeDirectoryTree(exact);
  ASSERT_FALSE(atLimit.has_value());
  EXPECT_EQ(atLimit.error().Message(), "directory tree is not canonical");

  // A metadata payload that fills an entry up: the encoder refuses a tree above 16 MiB.
  std::vector<directoryTreeEntry> heavy;
  for (int i = 0; i < 260; ++i) {
    directoryTreeEntry e = FileEntry(Format("f%03d", i), "x");
    e.Metadata = FileMetadata{"s", "\"" + std::string(65000, 'x') + "\"", {}};
    heavy.push_back(e);
  }
  auto heavyEncoded = encodeDirectoryTree(heavy, false);
  ASSERT_FALSE(heavyEncoded.has_value());
  EXPECT_EQ(heavyEncoded.error().Message(), "directory tree exceeds metadata limit");
}

TEST(DirectoryTreeTest, StrictDecoding) {
  const std::string c = ID("c");
  const std::string t = ID("t");
  const std::string file = R"({"contentHash":")" + c + R"(","name":"a","type":"file"})";
  auto tree = [](const std::string& entries) { return R"({"entries":[)" + entries + R"(],"formatVersion":3})"; };
  const std::string notCanonical = "directory tree is not canonical";
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"canonical", tree(file), ""},
      {"space after a comma", R"({"entries":[], "formatVersion":3})", notCanonical},
      {"keys in declaration order", R"({"formatVersion":3,"entries":[]})", notCanonical},
      {"entry keys in declaration order", tree(R"({"name":"a","type":"file","contentHash":")" + c + R"("})"),
       notCanonical},
      {"empty tree member in a file", tree(R"({"contentHash":")" + c + R"(","name":"a","tree":"","type":"file"})"),
       notCanonical},
      {"explicit zero size", tree(R"({"contentHash":")" + c + R"(","name":"a","sizeBytes":0,"type":"file"})"),
       notCanonical},
      {"explicit null metadata", tree(R"({"contentHash":")" + c + R"(","metadata":null,"name":"a","type":"file"})"),
       notCanonical},
      {"repeated key", R"({"entries":[],"entries":[],"formatVersion":3})", notCanonical},
      {"escaped where the canonical form is plain",
       tree(R"({"contentHash":")" + c + R"(","name":"\u0061","type":"file"})"), notCanonical},
      {"metadata payload with white space",
       tree(R"({"contentHash":")" + c + R"(","metadata":{"data":[1, 2],"schema":"s"},"name":"a","type":"file"})"),
       notCanonical},
      {"metadata payload with unsorted keys",
       tree(R"({"contentHash":")" + c +
            R"(","metadata":{"data":{"b":1,"a":2},"schema":"s"},"name":"a","type":"file"})"),
       notCanonical},
      {"trailing newline", tree(file) + "\n", notCanonical},
      {"trailing value", tree(file) + "{}", "directory tree has trailing JSON"},
      {"unsorted entries",
       tree(R"({"contentHash":")" + c + R"(","name":"b","type":"file"},{"contentHash":")" + c +
            R"(","name":"a","type":"file"})"),
       R"(directory tree entries "b" and "a" are duplicate or out of order)"},
      {"format version 2", R"({"entries":[],"formatVersion":2})", "invalid directory tree format"},
      {"no entries", R"({"formatVersion":3})", "invalid directory tree format"},
      {"null entries", R"({"entries":null,"formatVersion":3})", "invalid directory tree format"},
      {"null tree", "null", "invalid directory tree format"},
      {"fractional version", R"({"entries":[],"formatVersion":3.0})",
       "decode directory tree: formatVersion: cannot decode number 3.0 into int64"},
      {"exponent size", tree(R"({"contentHash":")" + c + R"(","name":"a","sizeBytes":1e3,"type":"file"})"),
       "decode directory tree: entries[0]: sizeBytes: cannot decode number 1e3 into int64"},
      {"overflowing size",
       tree(R"({"contentHash":")" + c + R"(","name":"a","sizeBytes":9223372036854775808,"type":"file"})"),
       "decode directory tree: entries[0]: sizeBytes: cannot decode number 9223372036854775808 into int64"},
      {"text size", tree(R"({"contentHash":")" + c + R"(","name":"a","sizeBytes":"1","type":"file"})"),
       "decode directory tree: entries[0]: sizeBytes: cannot decode string into int64"},
      {"undeclared entry key", tree(R"({"contentHash":")" + c + R"(","mode":1,"name":"a","type":"file"})"),
       R"(decode directory tree: entries[0]: unknown field "mode")"},
      {"undeclared tree key", R"({"entries":[],"formatVersion":3,"x":1})",
       R"(decode directory tree: unknown field "x")"},
      {"undeclared metadata key",
       tree(R"({"contentHash":")" + c + R"(","metadata":{"data":1,"schema":"s","x":1},"name":"a","type":"file"})"),
       R"(decode directory tree: entries[0]: metadata: unknown field "x")"},
      {"invalid metadata",
       tree(R"({"contentHash":")" + c + R"(","metadata":{"data":1,"schema":" s"},"name":"a","type":"file"})"),
       "decode directory tree: entries[0]: metadata: invalid file metadata schema"},
      {"empty metadata", tree(R"({"contentHash":")" + c + R"(","metadata":{},"name":"a","type":"file"})"),
       R"(empty file metadata for "a")"},
      {"upper-case tree id", tree(R"({"name":"d","tree":")" + Upper(t) + R"(","type":"dir"})"),
       R"(invalid directory entry "d")"},
      {"not JSON", R"({"entries":[)", ""},  // checked below: a JSON failure
      {"a list", "[]", "decode directory tree: cannot decode array into directoryTree"},
  };
  for (const Case& cs : cases) {
    auto got = decodeDirectoryTree(cs.payload);
    if (std::string_view(cs.name) == "not JSON") {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("decode directory tree: ")) << got.error().Message();
      EXPECT_TRUE(Is(got.error(), json::ErrUnexpectedEnd()));
      continue;
    }
    if (cs.error.empty()) {
      EXPECT_TRUE(got.has_value()) << cs.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << cs.name;
      EXPECT_EQ(got.error().Message(), cs.error) << cs.name;
    }
  }

  // Nesting is capped: a metadata payload nested past the reader's depth fails as JSON.
  const std::string deep = tree(R"({"contentHash":")" + c + R"(","metadata":{"data":)" + std::string(1000, '[') +
                                std::string(1000, ']') + R"(,"schema":"s"},"name":"a","type":"file"})");
  auto got = decodeDirectoryTree(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), json::ErrDepthLimit())) << got.error().Message();
}

// Tree ids held as text enter through one parser: only lower-case tree hashes name a tree, and sides of a comparison
// spelled alike are never checked because a comparison never reads them.
TEST(DirectoryTreeTest, TreeReferencesFromText) {
  const std::string lower = ID("tree"), other = ID("other");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused = "invalid directory tree reference";

  struct One {
    std::string text;
    bool ok;
  };
  for (const One& c : std::vector<One>{{lower, true}, {upper, false}, {"", false}, {"abc", false},
                                       {lower.substr(1) + "g", false}, {lower + "0", false}}) {
    auto id = ParseTreeReference(c.text);
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << c.text;
      EXPECT_EQ(id->Hex(), c.text);
    } else {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error().Message(), refused) << c.text;
    }
  }

  using Sides = std::vector<std::optional<objects::ObjectId>>;
  struct Pair {
    const char* name;
    std::vector<std::string_view> texts;
    std::optional<Sides> want;  // none: refused
  };
  const std::vector<Pair> pairs = {
      {"two trees", {lower, other}, Sides{objects::IdOf(lower), objects::IdOf(other)}},
      {"against no tree", {"", lower}, Sides{std::nullopt, objects::IdOf(lower)}},
      {"no tree on either side", {"", ""}, Sides{std::nullopt, std::nullopt}},
      {"one upper-case spelling on both sides", {upper, upper}, Sides{objects::IdOf(lower), objects::IdOf(lower)}},
      {"upper case against lower case", {lower, upper}, std::nullopt},
      {"upper case against no tree", {upper, ""}, std::nullopt},
      {"not an id against a tree", {"abc", lower}, std::nullopt},
  };
  for (const Pair& c : pairs) {
    auto got = ParseComparedTreeReferences(c.texts);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), refused) << c.name;
    }
  }
}

TEST(DirectoryTreeTest, References) {
  const std::string T = ID("T"), M = ID("M");
  std::string O1 = ID("O1"), O2 = ID("O2");
  if (O2 < O1) std::swap(O1, O2);
  directoryTreeEntry doc = FileEntry("a.md", "content");
  doc.ManifestHash = M;
  doc.Metadata = FileMetadata{"s", "1", {O1, O2}};
  auto payload = encodeDirectoryTree({doc, DirEntry("src", T)}, true);
  ASSERT_TRUE(payload.has_value());
  auto named = directoryTreeNamedReferences(*payload);
  ASSERT_TRUE(named.has_value());
  const std::vector<NamedReference> want = {{"src/", objects::IdOf(T)},
                                            {"a.md", objects::IdOf(M)},
                                            {"a.md", objects::IdOf(O1)},
                                            {"a.md", objects::IdOf(O2)}};
  // Stored order is by key: "a.md" sorts before "src".
  const std::vector<NamedReference> stored = {want[1], want[2], want[3], want[0]};
  EXPECT_EQ(*named, stored);
  auto ids = directoryTreeReferences(*payload);
  ASSERT_TRUE(ids.has_value());
  const std::vector<std::string> hex = objects::ObjectIdsHex(*ids);
  EXPECT_EQ(hex, (std::vector<std::string>{M, O1, O2, T}));
  EXPECT_EQ(std::count(hex.begin(), hex.end(), ID("content")), 0) << "a content hash is not a reference";

  auto bad = directoryTreeReferences(R"({"entries":[], "formatVersion":3})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "directory tree is not canonical");
}

TEST(DirectoryTreeTest, EntryEquality) {
  directoryTreeEntry a = DirEntry("d", ID("1"));
  directoryTreeEntry b = DirEntry("d", ID("2"));
  b.normalized = "other";
  EXPECT_TRUE(sameDirectoryTreeEntry(a, b)) << "subtrees and keys are not compared";
  EXPECT_FALSE(sameDirectoryTreeEntry(a, DirEntry("D", ID("1")))) << "spelling is compared";

  directoryTreeEntry f = FileEntry("f", "x", 1);
  f.Metadata = FileMetadata{"s", R"({"a":1,"b":2})", {}};
  directoryTreeEntry g = f;
  g.Metadata->Data = R"({ "b": 2, "a": 1 })";
  EXPECT_TRUE(sameDirectoryTreeEntry(f, g));
  g.Metadata.reset();
  EXPECT_FALSE(sameDirectoryTreeEntry(f, g));
  for (auto change : std::vector<void (*)(directoryTreeEntry&)>{
           [](directoryTreeEntry& e) { e.SizeBytes = 2; }, [](directoryTreeEntry& e) { e.ContentHash = ID("y"); },
           [](directoryTreeEntry& e) { e.ManifestHash = ID("m"); }, [](directoryTreeEntry& e) { e.Type = "dir"; }}) {
    directoryTreeEntry h = f;
    change(h);
    EXPECT_FALSE(sameDirectoryTreeEntry(f, h));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The full build
// ---------------------------------------------------------------------------------------------------------------

directoryTreeItem FileItem(std::string path, std::string_view seed = "x") {
  return directoryTreeItem{std::move(path), FileEntry("", seed, 1)};
}
directoryTreeItem DirItem(std::string path) {
  directoryTreeItem item;
  item.Path = std::move(path);
  item.Entry.Type = "dir";
  return item;
}

// Every tree below a root as path -> decoded tree ("" for the root).
std::map<std::string, directoryTree> Trees(MemoryObjects& objects, const std::string& root) {
  std::map<std::string, directoryTree> out;
  std::vector<std::pair<std::string, std::string>> todo = {{"", root}};
  while (!todo.empty()) {
    auto [path, id] = todo.back();
    todo.pop_back();
    auto tree = decodeDirectoryTree(objects.Payload(id));
    EXPECT_TRUE(tree.has_value());
    for (const auto& e : tree->Entries) {
      if (e.isDirectory()) todo.emplace_back(path.empty() ? e.Name : path + "/" + e.Name, e.Tree);
    }
    out[path] = *tree;
  }
  return out;
}

TEST(BuildDirectoryTreesTest, EmptyBuildStoresOneEmptyRoot) {
  MemoryObjects objects;
  auto root = buildDirectoryTrees({}, objects.Store());
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(objects.written.size(), 1u);
  EXPECT_EQ(objects.Payload(root->Hex()), R"({"entries":[],"formatVersion":3})");
  EXPECT_EQ(root->Hex(), objects::objectDigest("tree", R"({"entries":[],"formatVersion":3})"));
}

TEST(BuildDirectoryTreesTest, BuildsEveryDirectoryOnceChildrenFirst) {
  MemoryObjects objects;
  directoryTreeItem notes = FileItem("Docs/Notes.md", "notes");
  notes.Entry.Metadata = FileMetadata{};  // empty metadata is dropped
  auto root = buildDirectoryTrees({FileItem("b.txt"), notes, FileItem("Docs/sub/deep/x.bin"), DirItem("Docs"),
                                   DirItem("empty"), DirItem("Docs/sub")},
                                  objects.Store());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  auto trees = Trees(objects, root->Hex());
  EXPECT_EQ((std::set<std::string>{"", "Docs", "Docs/sub", "Docs/sub/deep", "empty"}), [&] {
    std::set<std::string> keys;
    for (const auto& [k, t] : trees) keys.insert(k);
    return keys;
  }());
  EXPECT_TRUE(trees["empty"].Entries.empty()) << "a listed directory with nothing below it is kept";
  ASSERT_EQ(trees[""].Entries.size(), 3u);
  EXPECT_EQ(trees[""].Entries[0].Name, "b.txt");
  EXPECT_EQ(trees[""].Entries[1].Name, "Docs");
  ASSERT_EQ(trees["Docs"].Entries.size(), 2u);
  EXPECT_FALSE(trees["Docs"].Entries[0].Metadata.has_value());
  // Each directory once, every child before its parent.
  EXPECT_EQ(objects.written.size(), 5u);
  for (size_t i = 0; i < objects.written.size(); ++i) {
    auto tree = decodeDirectoryTree(objects.Payload(objects.written[i]));
    for (const auto& e : tree->Entries) {
      if (!e.isDirectory()) continue;
      auto at = std::find(objects.written.begin(), objects.written.end(), e.Tree);
      EXPECT_LT(at - objects.written.begin(), static_cast<ptrdiff_t>(i));
    }
  }
  EXPECT_EQ(objects.written.back(), root->Hex());
}

TEST(BuildDirectoryTreesTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<directoryTreeItem> items;
    std::string error;
  };
  directoryTreeItem badHash = FileItem("a.txt");
  badHash.Entry.ContentHash = "ABC";
  const std::vector<Case> cases = {
      {"two spellings of a folder",
       {FileItem("Docs/a.txt"), FileItem("docs/b.txt")},
       R"(folder "Docs" is also spelled "docs"; rename it to one spelling and save again)"},
      {"two spellings deeper",
       {FileItem("a/B/x"), FileItem("a/b/y")},
       R"(folder "a/B" is also spelled "a/b"; rename it to one spelling and save again)"},
      {"same key twice", {FileItem("a.txt"), FileItem("A.TXT")}, R"("A.TXT" is listed twice or is also a directory)"},
      {"file then below it", {FileItem("a"), FileItem("a/b")}, R"("a" is both a file and a directory)"},
      {"below it then file", {FileItem("a/b"), FileItem("a")}, R"("a" is listed twice or is also a directory)"},
      {"directory then file", {DirItem("a"), FileItem("a")}, R"("a" is listed twice or is also a directory)"},
      {"directory listed twice", {FileItem("x/y"), DirItem("x"), DirItem("x")}, R"(directory "x" is listed twice)"},
      {"shared directory at the top",
       {FileItem(".quillomar/x")},
       R"(invalid directory tree entry path ".quillomar/x")"},
      {"not portable", {FileItem("a/b<c")}, R"(invalid directory tree entry path "a/b<c")"},
      {"not clean", {FileItem("a//b")}, R"(invalid directory tree entry path "a//b")"},
      {"bad entry field", {badHash}, R"(invalid file entry "a.txt")"},
  };
  for (const Case& c : cases) {
    MemoryObjects objects;
    auto root = buildDirectoryTrees(c.items, objects.Store());
    ASSERT_FALSE(root.has_value()) << c.name;
    EXPECT_EQ(root.error().Message(), c.error) << c.name;
  }

  MemoryObjects objects;
  EXPECT_TRUE(buildDirectoryTrees({FileItem("x/y"), DirItem("x"), FileItem("sub/.quillomar")}, objects.Store()))
      << "a directory listed after a file below it, and the shared name below the top, are fine";

  auto windows = buildDirectoryTrees({FileItem("docs/aux.txt/x")}, objects.Store());
  ASSERT_FALSE(windows.has_value());
  const auto* detail = As<pathrules::WindowsUnkeepableNameError>(windows.error());
  ASSERT_NE(detail, nullptr) << windows.error().Message();
  EXPECT_EQ(detail->Path, "docs/aux.txt/x");
  EXPECT_EQ(detail->Name, "aux.txt");

  // The store function's failure ends the build.
  auto failing = buildDirectoryTrees(
      {FileItem("a/b")}, [](std::string_view) -> Result<objects::ObjectId> { return Fail(Error("disk full")); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "disk full");
}

}  // namespace tree_test
}  // namespace quillomar::filetree
