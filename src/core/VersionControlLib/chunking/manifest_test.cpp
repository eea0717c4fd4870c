#include "core/VersionControlLib/chunking/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/chunking/roots.h"
#include "core/base/sha256.h"

namespace quillomar::chunking {
namespace manifest_test {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

std::string Chunk(std::string_view hash, int64_t size, int64_t start, int64_t end) {
  return "{\"hash\":\"" + std::string(hash) + "\",\"offsetEnd\":" + std::to_string(end) +
         ",\"offsetStart\":" + std::to_string(start) + ",\"sizeBytes\":" + std::to_string(size) + "}";
}

// ---------------------------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------------------------

TEST(ManifestPayload, EncodesCanonically) {
  auto empty = encodeManifestPayload(0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"chunks":[],"fileSize":0})");

  const std::vector<manifestChunk> chunks = {{kA, 3, 0, 3}, {kB, 0, 3, 3}, {kA, 2, 3, 5}};
  auto text = encodeManifestPayload(5, chunks);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"chunks\":[" + Chunk(kA, 3, 0, 3) + "," + Chunk(kB, 0, 3, 3) + "," + Chunk(kA, 2, 3, 5) +
                       "],\"fileSize\":5}");
  auto back = decodeManifestPayload(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->FileSize, 5);
  EXPECT_EQ(back->ChunkList, chunks);
}

// The largest list a manifest may hold, with the largest offsets content of that many chunks can reach, stays below
// the payload limit: refusing more chunks is enough to keep every manifest readable.
TEST(ManifestPayload, MostChunksFitTheLimit) {
  std::vector<manifestChunk> chunks;
  chunks.reserve(maximumManifestChunks);
  int64_t offset = 0;
  for (int64_t i = 0; i < maximumManifestChunks; ++i) {
    chunks.push_back({kA, 8388608, offset, offset + 8388608});
    offset += 8388608;
  }
  auto text = encodeManifestPayload(offset, chunks);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_LE(static_cast<int64_t>(text->size()), maximumManifestBytes);
  auto refs = manifestReferences(*text);
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_EQ(static_cast<int64_t>(refs->size()), maximumManifestChunks);
}

// ---------------------------------------------------------------------------------------------------------------
// Reading and the validity rules
// ---------------------------------------------------------------------------------------------------------------

TEST(ManifestPayload, ValidityRules) {
  const std::string a3 = Chunk(kA, 3, 0, 3);
  struct Case {
    const char* name;
    std::string payload;
    const Error* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"empty content", R"({"chunks":[],"fileSize":0})", nullptr},
      {"unknown members are ignored", R"({"v":{"x":[1,{"y":null}]},"chunks":[)" + a3 + R"(],"fileSize":3,"z":1})",
       nullptr},
      {"unknown member inside a chunk", R"({"chunks":[{"extra":[1],)" + a3.substr(1) + R"(],"fileSize":3})", nullptr},
      {"zero-length chunks are allowed", "{\"chunks\":[" + Chunk(kA, 0, 0, 0) + "],\"fileSize\":0}", nullptr},
      {"upper-case ids are object ids", "{\"chunks\":[" + Chunk("ABCDEF" + kA.substr(6), 3, 0, 3) + "],\"fileSize\":3}",
       nullptr},
      {"fileSize absent counts as 0", R"({"chunks":[]})", nullptr},
      {"chunks absent", R"({"fileSize":0})", &ErrInvalidManifestObject()},
      {"chunks null", R"({"chunks":null,"fileSize":0})", &ErrInvalidManifestObject()},
      {"chunks not a list", R"({"chunks":{},"fileSize":0})", &ErrInvalidManifestObject()},
      {"negative fileSize", R"({"chunks":[],"fileSize":-1})", &ErrInvalidManifestObject()},
      {"fractional fileSize", R"({"chunks":[],"fileSize":1.0})", &ErrInvalidManifestObject()},
      {"fileSize beyond 64 bits", R"({"chunks":[],"fileSize":9223372036854775808})", &ErrInvalidManifestObject()},
      {"fileSize as text", R"({"chunks":[],"fileSize":"0"})", &ErrInvalidManifestObject()},
      {"not an object", R"([])", &ErrInvalidManifestObject()},
      {"not JSON", R"({"chunks":[],)", &ErrInvalidManifestObject()},
      {"trailing data", R"({"chunks":[],"fileSize":0} {})", &ErrInvalidManifestObject()},
      {"repeated member", R"({"chunks":[],"chunks":[],"fileSize":0})", &ErrInvalidManifestObject()},
      {"hash not text", R"({"chunks":[{"hash":1,"offsetEnd":0,"offsetStart":0,"sizeBytes":0}],"fileSize":0})",
       &ErrInvalidManifestObject()},
      {"nesting beyond the cap", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"chunks":[]})",
       &ErrInvalidManifestObject()},
      {"first chunk not at 0", "{\"chunks\":[" + Chunk(kA, 3, 1, 4) + "],\"fileSize\":4}",
       &ErrInvalidManifestChunkRange()},
      {"gap between chunks", "{\"chunks\":[" + a3 + "," + Chunk(kB, 1, 4, 5) + "],\"fileSize\":5}",
       &ErrInvalidManifestChunkRange()},
      {"size not the range", "{\"chunks\":[" + Chunk(kA, 2, 0, 3) + "],\"fileSize\":3}",
       &ErrInvalidManifestChunkRange()},
      {"end before start", "{\"chunks\":[" + Chunk(kA, -1, 0, -1) + "],\"fileSize\":0}",
       &ErrInvalidManifestChunkRange()},
      {"null chunk", R"({"chunks":[null],"fileSize":0})", &ErrInvalidChunkReference()},
      {"short hash", "{\"chunks\":[" + Chunk(kA.substr(1), 3, 0, 3) + "],\"fileSize\":3}",
       &ErrInvalidChunkReference()},
      {"range checked before the hash", "{\"chunks\":[" + Chunk("x", 3, 1, 4) + "],\"fileSize\":4}",
       &ErrInvalidManifestChunkRange()},
      {"chunks end before fileSize", "{\"chunks\":[" + a3 + "],\"fileSize\":4}", &ErrManifestChunksDoNotCover()},
      {"chunks end after fileSize", "{\"chunks\":[" + a3 + "],\"fileSize\":2}", &ErrManifestChunksDoNotCover()},
      {"no chunks for content", R"({"chunks":[],"fileSize":5})", &ErrManifestChunksDoNotCover()},
  };
  for (const Case& c : cases) {
    auto got = decodeManifestPayload(c.payload);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want->Message()) << c.name;
  }
  EXPECT_EQ(ErrInvalidChunkReference().Message(), "invalid chunk object reference");
}

TEST(ManifestPayload, ChunkCountAndSizeLimits) {
  auto listOf = [](int64_t n) {
    std::string text = "{\"chunks\":[";
    for (int64_t i = 0; i < n; ++i) {
      if (i > 0) text.push_back(',');
      text += Chunk(kA, 1, i, i + 1);
    }
    return text + "],\"fileSize\":" + std::to_string(n) + "}";
  };
  EXPECT_TRUE(decodeManifestPayload(listOf(maximumManifestChunks)).has_value());
  auto over = decodeManifestPayload(listOf(maximumManifestChunks + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrInvalidManifestObject()));

  // The size limit comes before reading: a payload of exactly 16 MiB is read, one byte more is refused.
  std::string padded = R"({"chunks":[],"fileSize":0})";
  padded.resize(static_cast<size_t>(maximumManifestBytes), ' ');
  EXPECT_TRUE(decodeManifestPayload(padded).has_value());
  padded.push_back(' ');
  auto big = decodeManifestPayload(padded);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "manifest object exceeds metadata limit");
}

TEST(ManifestPayload, ReferencesAreLowerCaseAndKeepDuplicates) {
  const std::string upper = "ABCDEF" + kA.substr(6);
  const std::string text =
      "{\"chunks\":[" + Chunk(upper, 1, 0, 1) + "," + Chunk(kB, 1, 1, 2) + "," + Chunk(upper, 1, 2, 3) + "],\"fileSize\":3}";
  auto refs = manifestReferences(text);
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  const std::string lower = "abcdef" + kA.substr(6);
  EXPECT_EQ(objects::ObjectIdsHex(*refs), (std::vector<std::string>{lower, kB, lower}));
  auto empty = manifestReferences(R"({"chunks":[],"fileSize":0})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(manifestReferences(R"({"chunks":[],"fileSize":5})").has_value());
}

TEST(ChunkStoragePath, LooseObjectPathWithForwardSlashes) {
  EXPECT_EQ(chunkStoragePath(kA), "objects/aa/" + kA);
  EXPECT_EQ(chunkStoragePath("abc"), "objects/ab/abc");
  EXPECT_EQ(chunkStoragePath("ab"), "objects/ab");
  EXPECT_EQ(chunkStoragePath(""), "objects/");
}

// ---------------------------------------------------------------------------------------------------------------
// Root hashes
// ---------------------------------------------------------------------------------------------------------------

std::string Line(std::string_view key, bool dir, std::string_view digest, int64_t size) {
  std::string out(key);
  out.push_back('\0');
  out += dir ? "directory" : "file";
  out.push_back('\0');
  out += digest;
  out.push_back('\0');
  out += std::to_string(size);
  out.push_back('\n');
  return out;
}

File MakeFile(std::string path, std::string key, int64_t size, std::string hash, bool dir) {
  File f;
  f.Path = std::move(path);
  f.NormalizedPath = std::move(key);
  f.SizeBytes = size;
  f.ContentHash = std::move(hash);
  f.IsDirectory = dir;
  return f;
}

TEST(RootHashes, LinesInKeyOrder) {
  const std::map<std::string, std::string> none;
  EXPECT_EQ(observedRootHash({}), Sha256Hex(""));
  EXPECT_EQ(contentRootHash({}, none), Sha256Hex(""));

  const std::vector<File> oneDir = {MakeFile("Docs", "docs", 0, "", true)};
  EXPECT_EQ(observedRootHash(oneDir), Sha256Hex(Line("docs", true, "", 0)));

  // Keys sort as bytes ("B" < "a" < "é"); sizes print with their sign; the content root reads the map.
  const std::vector<File> files = {
      MakeFile("\xC3\xA9.txt", "\xC3\xA9.txt", 7, "h3", false),
      MakeFile("a", "a", -1, "h1", false),
      MakeFile("B", "B", 2, "h2", false),
  };
  EXPECT_EQ(observedRootHash(files),
            Sha256Hex(Line("B", false, "h2", 2) + Line("a", false, "h1", -1) + Line("\xC3\xA9.txt", false, "h3", 7)));
  const std::map<std::string, std::string> manifests = {{"a", "m1"}, {"\xC3\xA9.txt", "m3"}, {"zzz", "unused"}};
  EXPECT_EQ(contentRootHash(files, manifests),
            Sha256Hex(Line("B", false, "", 2) + Line("a", false, "m1", -1) + Line("\xC3\xA9.txt", false, "m3", 7)));
}

TEST(RootHashes, RepeatedKeysDescribeTheLastFile) {
  const std::vector<File> files = {
      MakeFile("x", "x", 1, "first", false),
      MakeFile("y", "y", 5, "only", false),
      MakeFile("X", "x", 2, "last", false),
  };
  const std::string last = Line("x", false, "last", 2);
  EXPECT_EQ(observedRootHash(files), Sha256Hex(last + last + Line("y", false, "only", 5)));
}

}  // namespace manifest_test
}  // namespace quillomar::chunking
