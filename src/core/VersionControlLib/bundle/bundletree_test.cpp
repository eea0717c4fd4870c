#include "core/VersionControlLib/bundle/bundletree.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/json/json.h"

namespace quillomar::bundle {
namespace bundletree_test {

const std::string kHash(64, 'a');

// ---------------------------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------------------------

TEST(BundlePathTest, Normalize) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: "bundle path is invalid"
  };
  const Case cases[] = {
      {"a.md", "a.md"},
      {"  docs/Guide.md \t", "docs/Guide.md"},  // trimmed, letter case kept
      {"\u00a0a.md\u3000", "a.md"},              // Unicode white space is trimmed too
      {"C:/x|y?.md", "C:/x|y?.md"},              // names Windows refuses are fine in a bundle
      {".hidden/..../a..b", ".hidden/..../a..b"},
      {"d\u00e9j\u00e0/\u00fc.md", "d\u00e9j\u00e0/\u00fc.md"},
      {"a/ b", "a/ b"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::nullopt},
      {"  " + std::string(512, 'x') + "  ", std::string(512, 'x')},  // the limit counts the trimmed text
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../a.md", std::nullopt},
      {"./a.md", std::nullopt},
      {"a//b.md", std::nullopt},
      {"a/../b.md", std::nullopt},
      {"a/./b.md", std::nullopt},
      {"a/.", std::nullopt},
      {"a/..", std::nullopt},
      {"/a.md", std::nullopt},
      {"a\\b.md", std::nullopt},
      {"a/", std::nullopt},
      {"a\tb.md", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f.md", std::nullopt},
      {"a\u0085b.md", std::nullopt},  // C1 control inside the path
      {"a\u009fb.md", std::nullopt},
      {"\xff.md", std::nullopt},      // not UTF-8: would be stored as U+FFFD
      {"a\xc3.md", std::nullopt},
      {"\xef\xbf\xbd.md", "\xef\xbf\xbd.md"},  // a real U+FFFD is text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = NormalizeBundlePath(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      // A normalised path is its own normal form, which is what stored trees are checked for.
      auto again = NormalizeBundlePath(*got);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), "bundle path is invalid");
      EXPECT_TRUE(Is(got.error(), ErrInvalidBundlePath()));
    }
  }
  // The internal form takes the limit as given.
  EXPECT_TRUE(normalizeBundlePath("abcd", 4));
  EXPECT_FALSE(normalizeBundlePath("abcde", 4));
}

TEST(BundlePathTest, LowerCaseForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"Docs/GUIDE.md", "docs/guide.md"},
      {"\u00c4\u00d6/\u00dc", "\u00e4\u00f6/\u00fc"},
      {"\u0130", "i"},                // simple mapping: one character for one
      {"\u03a3\u03a3", "\u03c3\u03c3"},  // no final-sigma context
      {"stra\u00dfe", "stra\u00dfe"},  // no folding beyond lower case
      {"A\xffZ", "a\xffz"},            // an invalid byte stays itself
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(bundlePathLower(in), want) << in;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Media types
// ---------------------------------------------------------------------------------------------------------------

TEST(BundleMediaTypeTest, Derived) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes.MD", "text/markdown"},
      {"Makefile", "application/octet-stream"},
      {"a.d/Makefile", "application/octet-stream"},  // only the last component's extension counts
      {"file.", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"video.ts", "application/octet-stream"},  // read in two ways by common tables: left out
      {"index.JS", "text/javascript"},
      {"lib.cjs", "text/javascript"},
      {"lib.mjs", "text/javascript"},
      {"tool.py", "text/x-python"},
      {"package.json", "application/json"},
      {"Cargo.lock", "application/json"},
      {"img/Logo.PNG", "image/png"},
      {"a.tar.gz", "application/gzip"},
      {"run.sh", "text/x-sh"},
      {"notes.txt", "text/plain"},
      {"config.yml", "application/yaml"},
      {"page.html", "text/html"},
      {"x.mar\u212adown", "text/markdown"},  // KELVIN SIGN lower-cases to "k"
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(derivedMediaType(path), want) << path;
  }
}

TEST(BundleMediaTypeTest, TableIsSortedAndStorable) {
  const auto table = bundleMediaTypeTable();
  ASSERT_FALSE(table.empty());
  const std::set<std::string_view> fixed = {".js", ".cjs", ".mjs", ".md", ".py", ".json", ".lock"};
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [ext, type] = table[i];
    SCOPED_TRACE(std::string(ext));
    if (i > 0) {
      EXPECT_LT(table[i - 1].first, ext);
    }
    EXPECT_TRUE(ext.starts_with("."));
    EXPECT_EQ(bundlePathLower(ext), ext);
    EXPECT_EQ(fixed.count(ext), 0u) << "the fixed rows come first";
    EXPECT_TRUE(validBundleMediaType(type));
    EXPECT_EQ(type.find(';'), std::string_view::npos);
    EXPECT_EQ(derivedMediaType("f" + std::string(ext)), type);
  }
}

TEST(BundleMediaTypeTest, Storable) {
  const std::pair<std::string, bool> cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {" text/plain", false},
      {"text/plain\n", false},
      {"text/\x01plain", false},
      {"text/\u0080plain", false},
      {"text/\u00e9", true},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(validBundleMediaType(type), want) << ::testing::PrintToString(type);
  }
  EXPECT_TRUE(bundleFileExecutable("#!/bin/sh\n"));
  EXPECT_TRUE(bundleFileExecutable("#!"));
  EXPECT_FALSE(bundleFileExecutable("#"));
  EXPECT_FALSE(bundleFileExecutable(" #!/bin/sh"));
  EXPECT_FALSE(bundleFileExecutable(""));
}

// ---------------------------------------------------------------------------------------------------------------
// JSON forms
// ---------------------------------------------------------------------------------------------------------------

TEST(BundleJSONTest, Forms) {
  EXPECT_EQ(*json::Marshal(BundleFile{"a.md", "", false, "content"}), R"({"path":"a.md"})");
  EXPECT_EQ(*json::Marshal(BundleFile{"run.sh", "text/x-sh", true, "#!"}),
            R"({"path":"run.sh","mediaType":"text/x-sh","executable":true})");
  BundleFile f;
  ASSERT_TRUE(json::Unmarshal(R"({"path":"a","mediaType":"t","executable":true})", f));
  EXPECT_EQ(f.Path, "a");
  EXPECT_EQ(f.MediaType, "t");
  EXPECT_TRUE(f.Executable);
  EXPECT_FALSE(json::Unmarshal(R"({"path":"a","content":"x"})", f));

  // Canonical: keys in byte order, size always written, executable only when set.
  BundleTree tree{2, {{"a.md", kHash, 0, "text/markdown", false}, {"b.sh", kHash, 7, "text/x-sh", true}}};
  EXPECT_EQ(*objects::canonicalJSON(tree),
            R"({"files":[{"blobHash":")" + kHash + R"(","mediaType":"text/markdown","path":"a.md","sizeBytes":0},)" +
                R"({"blobHash":")" + kHash + R"(","executable":true,"mediaType":"text/x-sh","path":"b.sh","sizeBytes":7}],)" +
                R"("formatVersion":2})");
}

// ---------------------------------------------------------------------------------------------------------------
// Stored trees
// ---------------------------------------------------------------------------------------------------------------

std::string EntryText(std::string_view path, std::string_view size, std::string_view extra = "",
                      std::string_view hash = kHash, std::string_view mediaType = "text/plain") {
  return R"({"blobHash":")" + std::string(hash) + R"(",)" + std::string(extra) + R"("mediaType":")" +
         std::string(mediaType) + R"(","path":")" + std::string(path) + R"(","sizeBytes":)" + std::string(size) + "}";
}
std::string Entry(std::string_view path, int64_t size = 3, std::string_view extra = "",
                  std::string_view hash = kHash, std::string_view mediaType = "text/plain") {
  return EntryText(path, std::to_string(size), extra, hash, mediaType);
}
std::string Tree(const std::vector<std::string>& entries, int version = 2) {
  std::string files;
  for (const std::string& e : entries) files += (files.empty() ? "" : ",") + e;
  return R"({"files":[)" + files + R"(],"formatVersion":)" + std::to_string(version) + "}";
}
std::vector<std::string> Numbered(size_t n, int64_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string digits = std::to_string(i);
    out.push_back(Entry("f" + std::string(4 - digits.size(), '0') + digits, size));
  }
  return out;
}

std::string ZerosList(size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

TEST(BundleTreeValidationTest, StoredTrees) {
  const std::string ok = Tree({Entry("a.md")});
  struct Case {
    std::string name;
    std::string payload;
    std::string wantErr;  // exact message; a trailing "*" matches a prefix; empty for success
  };
  const Case cases[] = {
      {"canonical", ok, ""},
      {"declaration order with white space",
       " {\n \"formatVersion\": 2,\n \"files\": [ {\"path\": \"a.md\", \"blobHash\": \"" + kHash +
           "\", \"sizeBytes\": 3, \"mediaType\": \"text/plain\"} ]\n}\n\t",
       ""},
      {"version 1", Tree({Entry("a.md")}, 1), ""},
      {"version 1 executable", Tree({Entry("a.sh", 3, R"("executable":true,)")}, 1), "invalid bundle tree entry"},
      {"version 2 executable", Tree({Entry("a.sh", 3, R"("executable":true,)")}, 2), ""},
      {"executable null", Tree({Entry("a.sh", 3, R"("executable":null,)")}, 1), ""},
      {"version 3", Tree({Entry("a.md")}, 3), "invalid bundle tree"},
      {"version 0", Tree({Entry("a.md")}, 0), "invalid bundle tree"},
      {"no version", R"({"files":[)" + Entry("a.md") + "]}", "invalid bundle tree"},
      {"no files", Tree({}), "invalid bundle tree"},
      {"files null", R"({"files":null,"formatVersion":2})", "invalid bundle tree"},
      {"512 files", Tree(Numbered(512, 0)), ""},
      {"513 files", Tree(Numbered(513, 0)), "invalid bundle tree"},
      {"trailing value", ok + " {}", "decode bundle tree: trailing JSON"},
      {"trailing garbage", ok + "x", "decode bundle tree: trailing JSON"},
      {"trailing bracket", ok + "}", "decode bundle tree: trailing JSON"},
      {"empty", "", "decode bundle tree: *"},
      {"not JSON", "{files}", "decode bundle tree: *"},
      {"not an object", "[]", "decode bundle tree: *"},
      {"undeclared key", R"({"files":[)" + Entry("a.md") + R"(],"formatVersion":2,"extra":1})",
       "decode bundle tree: *"},
      {"undeclared entry key", Tree({Entry("a.md", 3, R"("mode":"0755",)")}), "decode bundle tree: *"},
      {"fractional size", Tree({EntryText("a.md", "3.0")}), "decode bundle tree: *"},
      {"size as text", Tree({EntryText("a.md", "\"3\"")}), "decode bundle tree: *"},
      {"size overflows", Tree({EntryText("a.md", "9223372036854775808")}), "decode bundle tree: *"},
      {"deep nesting", R"({"files":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "decode bundle tree: *"},
      {"key in other letter case", R"({"Files":[)" + Entry("a.md") + R"(],"FORMATVERSION":2})", ""},
      {"repeated key: the last wins", R"({"formatVersion":3,"files":[)" + Entry("a.md") + R"(],"formatVersion":2})",
       ""},
      {"path not normalised", Tree({Entry("./a.md")}), "invalid bundle tree entry"},
      {"path with surrounding space", Tree({Entry(" a.md")}), "invalid bundle tree entry"},
      {"path with back slash", Tree({Entry("a\\\\b.md")}), "invalid bundle tree entry"},
      {"path with control escape", Tree({Entry("a\\u0001.md")}), "invalid bundle tree entry"},
      {"empty path", Tree({Entry("")}), "invalid bundle tree entry"},
      {"path of 513 bytes", Tree({Entry(std::string(513, 'p'))}), "invalid bundle tree entry"},
      {"paths out of order", Tree({Entry("b.md"), Entry("a.md")}), "invalid bundle tree entry"},
      {"path twice", Tree({Entry("a.md"), Entry("a.md")}), "invalid bundle tree entry"},
      {"paths differing in case", Tree({Entry("Docs/Guide.md"), Entry("docs/guide.md")}),
       "bundle tree contains a path conflict"},
      {"upper-case blob id", Tree({Entry("a.md", 3, "", std::string(64, 'A'))}), ""},
      {"short blob id", Tree({Entry("a.md", 3, "", std::string(63, 'a'))}), "invalid bundle tree entry"},
      {"blob id not hex", Tree({Entry("a.md", 3, "", std::string(63, 'a') + "g")}), "invalid bundle tree entry"},
      {"negative size", Tree({Entry("a.md", -1)}), "invalid bundle tree entry"},
      {"size of exactly 16 MiB", Tree({Entry("a.md", 16777216)}), ""},
      {"size above 16 MiB", Tree({Entry("a.md", 16777217)}), "invalid bundle tree entry"},
      {"64 MiB in all", Tree(Numbered(4, 16777216)), ""},
      {"above 64 MiB in all", Tree(Numbered(5, 16777216)), "bundle tree exceeds the allowed size"},
      {"empty media type", Tree({Entry("a.md", 3, "", kHash, "")}), "invalid bundle tree entry"},
      {"media type with space", Tree({Entry("a.md", 3, "", kHash, "text/plain ")}), "invalid bundle tree entry"},
      {"media type with control", Tree({Entry("a.md", 3, "", kHash, "text/\\u0080x")}), "invalid bundle tree entry"},
      {"media type of 257 bytes", Tree({Entry("a.md", 3, "", kHash, std::string(257, 't'))}),
       "invalid bundle tree entry"},
      {"media type with parameters", Tree({Entry("a.md", 3, "", kHash, "text/plain; charset=utf-8")}), ""},
      {"files full of zeros", R"({"formatVersion":2,"files":[)" + ZerosList(8000000) + "]}", "decode bundle tree: *"},
      {"above 16 MiB of payload", ok + std::string(16777217 - ok.size(), ' '), "bundle tree exceeds metadata limit"},
      {"16 MiB of payload", ok + std::string(16777216 - ok.size(), ' '), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidatePortableBundleTree(c.payload);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // What was accepted re-encodes canonically and reads back the same.
      auto canonical = objects::canonicalJSON(*got);
      ASSERT_TRUE(canonical);
      auto again = ValidatePortableBundleTree(*canonical);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got);
      if (c.wantErr.ends_with("*")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.wantErr.substr(0, c.wantErr.size() - 1)))
            << got.error().Message();
        EXPECT_GT(got.error().Message().size(), c.wantErr.size());
      } else {
        EXPECT_EQ(got.error().Message(), c.wantErr);
      }
    }
  }
}

// The exact decoding failures, and which of two faults is reported: a text that is not JSON further on reports that
// fault before a member of the wrong shape or name ahead of it.
TEST(BundleTreeValidationTest, DecodingFailuresAndTheirOrder) {
  const std::string e = Entry("a.md");
  // The failure a reader of the whole text meets.
  auto syntax = [](const std::string& text) {
    auto parsed = json::Parse(text);
    return parsed ? std::string("(parses)") : "decode bundle tree: " + parsed.error().Message();
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string wantErr;  // empty for success
    size_t files = 0;     // on success
  };
  const Case cases[] = {
      {"not an object", "[]", "decode bundle tree: cannot decode array into object"},
      {"files not a list", R"({"files":{},"formatVersion":2})",
       "decode bundle tree: files: cannot decode object into array"},
      {"entry not an object", R"({"files":[7],"formatVersion":2})",
       "decode bundle tree: files[0]: cannot decode number into object"},
      {"fractional size", Tree({EntryText("a.md", "3.0")}),
       "decode bundle tree: files[0].sizeBytes: cannot decode number 3.0 into int64"},
      {"size as text", Tree({e, EntryText("b.md", "\"3\"")}),
       "decode bundle tree: files[1].sizeBytes: cannot decode string into int64"},
      {"version as text", R"({"formatVersion":"2","files":[)" + e + "]}",
       "decode bundle tree: formatVersion: cannot decode string into int64"},
      {"executable as text", Tree({Entry("a.sh", 3, R"("executable":"yes",)")}),
       "decode bundle tree: files[0].executable: cannot decode string into bool"},
      {"path as a list", Tree({EntryText("a.md", "3", R"("path":["x"],)")}),
       "decode bundle tree: files[0].path: cannot decode array into string"},
      {"undeclared key", R"({"files":[)" + e + R"(],"formatVersion":2,"extra":1})",
       "decode bundle tree: unknown field \"extra\""},
      {"white space only", " \n\t", syntax(" \n\t")},
      {"wrong kind before broken text", R"({"formatVersion":"2","files":[}])",
       syntax(R"({"formatVersion":"2","files":[}])")},
      {"wrong-kind list broken inside", R"({"formatVersion":[1,}],"files":[]})",
       syntax(R"({"formatVersion":[1,}],"files":[]})")},
      {"undeclared key before broken text", R"({"extra":1,"files":[)" + e + R"(],"formatVersion":2,})",
       syntax(R"({"extra":1,"files":[)" + e + R"(],"formatVersion":2,})")},
      {"repeated list: the last replaces", R"({"files":[)" + e + "," + Entry("b.md") + R"(],"files":[)" + e +
                                               R"(],"formatVersion":2})", "", 1},
      {"null after a list empties it", R"({"files":[)" + e + R"(],"files":null,"formatVersion":2})",
       "invalid bundle tree"},
      {"null member keeps the earlier value", R"({"formatVersion":2,"formatVersion":null,"files":[)" + e + "]}", "",
       1},
      {"null entry", R"({"files":[null],"formatVersion":2})", "invalid bundle tree entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidatePortableBundleTree(c.payload);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Files.size(), c.files);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

TEST(BundleTreeValidationTest, ReadsFields) {
  auto got = ValidatePortableBundleTree(
      Tree({Entry("a.md", 5, "", std::string(64, 'B'), "text/markdown"), Entry("b.sh", 0, R"("executable":true,)")}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 2u);
  EXPECT_EQ(got->FormatVersion, 2);
  EXPECT_EQ(got->Files[0], (BundleTreeEntry{"a.md", std::string(64, 'B'), 5, "text/markdown", false}));
  EXPECT_EQ(got->Files[1], (BundleTreeEntry{"b.sh", kHash, 0, "text/plain", true}));
}

TEST(BundleTreeValidationTest, BlobIdsAreValuesAndStoredTextIsKept) {
  const std::string upper(64, 'B'), lower(64, 'b');
  const std::string payload = Tree({Entry("a.md", 5, "", upper), Entry("b.md", 5, "", lower)});
  auto got = ValidatePortableBundleTree(payload);
  ASSERT_TRUE(got) << got.error().Message();
  // Either spelling names the same blob ...
  EXPECT_EQ(got->Files[0].BlobId(), got->Files[1].BlobId());
  EXPECT_EQ(got->Files[0].BlobId().Hex(), lower);
  // ... while the tree keeps the stored text, so writing it again gives the bytes it was read from.
  auto again = objects::canonicalJSON(*got);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, payload);
  // An entry that was never validated and holds no id names no blob.
  for (const std::string& text : {std::string(), std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ((BundleTreeEntry{"a.md", text, 0, "text/plain", false}).BlobId(), objects::ObjectId()) << text;
  }
}

TEST(BundleTreeValidationTest, LimitsAndRequiredPaths) {
  const std::string payload = Tree({Entry("SKILL.md", 10), Entry("a/b.md", 10), Entry("c.md", 10)});
  struct Case {
    std::string name;
    BundleLimits limits;
    std::set<std::string> required;
    std::string wantErr;
  };
  const Case cases[] = {
      {"portable", PortableBundleLimits, {"SKILL.md", "a/b.md"}, ""},
      {"zero files", {0, 10, 100, 100}, {}, "bundle limits must be positive"},
      {"negative file bytes", {10, -1, 100, 100}, {}, "bundle limits must be positive"},
      {"zero total", {10, 10, 0, 100}, {}, "bundle limits must be positive"},
      {"zero path bytes", {10, 10, 100, 0}, {}, "bundle limits must be positive"},
      {"too many files", {2, 10, 100, 100}, {}, "invalid bundle tree"},
      {"file too large", {10, 9, 100, 100}, {}, "invalid bundle tree entry"},
      {"path too long", {10, 10, 100, 5}, {}, "invalid bundle tree entry"},
      {"total exactly", {10, 10, 30, 100}, {}, ""},
      {"total too large", {10, 10, 29, 100}, {}, "bundle tree exceeds the allowed size"},
      {"missing required files sorted", PortableBundleLimits, {"skill.md", "Z.md", "SKILL.md", "a"},
       "bundle tree is missing required files: Z.md, a, skill.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validatePortableBundleTree(payload, c.limits, c.required);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

}  // namespace bundletree_test
}  // namespace quillomar::bundle
