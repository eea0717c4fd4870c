#include "core/VersionControlLib/filetree/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/filetree_testing.h"

namespace quillomar::filetree {
namespace metadata_test {

using filetree_testing::ID;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(FileMetadataTest, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: success
    FileMetadata want;
  };
  const std::string a = ID("a");
  const std::vector<Case> cases = {
      {"payload kept as given",
       R"({"schema":"doc/v1","data": { "b" : [1, 2.50] } ,"objects":[")" + a + R"("]})",
       "",
       {"doc/v1", R"({ "b" : [1, 2.50] })", {a}}},
      {"scalar payload", R"({"schema":"s","data":"x"})", "", {"s", R"("x")", {}}},
      {"null payload is a payload", R"({"schema":"s","data":null})", "", {"s", "null", {}}},
      {"empty object", "{}", "", {}},
      {"null", " null ", "", {}},
      {"null fields", R"({"schema":null,"objects":null})", "", {}},
      {"last repeated member wins", R"({"schema":"a","data":1,"schema":"b"})", "", {"b", "1", {}}},
      {"undeclared member",
       R"({"schema":"s","data":1,"extra":1})",
       R"(decode file metadata: unknown field "extra")",
       {}},
      {"wrong kind", R"({"schema":1})", "decode file metadata: schema: cannot decode number into string", {}},
      {"wrong object kind",
       R"({"objects":[1]})",
       "decode file metadata: objects: [0]: cannot decode number into string",
       {}},
      {"not an object", "[]", "decode file metadata: cannot decode array into FileMetadata", {}},
      {"trailing value", R"({"schema":"s","data":1} {})", "file metadata has trailing JSON", {}},
      {"trailing garbage", R"({} x)", "file metadata has trailing JSON", {}},
      {"schema and objects without payload",
       R"({"schema":"s","objects":[")" + a + R"("]})",
       "invalid file metadata payload",
       {}},
      {"payload without schema", R"({"data":1})", "invalid file metadata schema", {}},
      {"too deep payload",
       R"({"schema":"s","data":)" + Nested(maxFileMetadataPayloadDepth + 1) + "}",
       "invalid file metadata payload",
       {}},
      {"deepest payload",
       R"({"schema":"s","data":)" + Nested(maxFileMetadataPayloadDepth) + "}",
       "",
       {"s", Nested(maxFileMetadataPayloadDepth), {}}},
  };
  for (const Case& c : cases) {
    FileMetadata got{"before", "1", {}};
    auto st = got.UnmarshalJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      EXPECT_EQ(got, (FileMetadata{"before", "1", {}})) << c.name << ": a failed decoding changed the record";
    }
  }

  FileMetadata m;
  auto st = m.UnmarshalJSON(R"({"schema":"s","data":1,"extra":1})");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), json::ErrUnknownField()));
  st = m.UnmarshalJSON(R"({"schema":)");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("decode file metadata: ")) << st.error().Message();
}

TEST(FileMetadataTest, Validation) {
  struct Case {
    const char* name;
    FileMetadata m;
    std::string error;  // empty: valid
  };
  std::vector<std::string> sorted;
  for (int i = 0; i < 33; ++i) sorted.push_back(ID(std::to_string(i)));
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::string> limit(sorted.begin(), sorted.begin() + 32);
  std::string upper = sorted[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string schemaError = "invalid file metadata schema";
  const std::string payloadError = "invalid file metadata payload";
  const std::string refsError = "file metadata references must be valid, unique and sorted";
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"schema 128 bytes", {std::string(128, 's'), "1", {}}, ""},
      {"schema 129 bytes", {std::string(129, 's'), "1", {}}, schemaError},
      {"schema leading space", {" s", "1", {}}, schemaError},
      {"schema trailing no-break space", {"s\u00a0", "1", {}}, schemaError},
      {"schema control", {"s\x01t", "1", {}}, schemaError},
      {"schema C1 control", {"s\u0090t", "1", {}}, schemaError},
      {"schema invalid UTF-8", {"s\xfft", "1", {}}, schemaError},
      {"schema only objects", {"", "1", {sorted[0]}}, schemaError},
      {"payload 65536 bytes", {"s", "\"" + std::string(65534, 'x') + "\"", {}}, ""},
      {"payload 65537 bytes", {"s", "\"" + std::string(65535, 'x') + "\"", {}}, payloadError},
      {"payload white space around", {"s", " {\"a\":1}\n", {}}, ""},
      {"payload two values", {"s", "1 2", {}}, payloadError},
      {"payload not JSON", {"s", "{", {}}, payloadError},
      {"payload invalid UTF-8", {"s", "\"\xff\"", {}}, payloadError},
      {"payload repeated key is well formed", {"s", R"({"a":1,"a":2})", {}}, ""},
      {"32 references", {"s", "1", limit}, ""},
      {"33 references", {"s", "1", sorted}, "file metadata reference count exceeds limit"},
      {"upper-case reference", {"s", "1", {upper}}, ""},
      {"short reference", {"s", "1", {sorted[0].substr(1)}}, refsError},
      {"non-hex reference", {"s", "1", {std::string(64, 'g')}}, refsError},
      {"unsorted references", {"s", "1", {sorted[1], sorted[0]}}, refsError},
      {"repeated reference", {"s", "1", {sorted[0], sorted[0]}}, refsError},
  };
  for (const Case& c : cases) {
    auto st = ValidateFileMetadata(&c.m);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(ValidateFileMetadata(nullptr).has_value());
  EXPECT_TRUE(ValidateFileMetadata(std::optional<FileMetadata>()).has_value());
}

TEST(FileMetadataTest, Sameness) {
  struct Case {
    const char* name;
    std::optional<FileMetadata> a, b;
    bool same;
  };
  const std::string x = ID("x"), y = ID("y");
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and empty", std::nullopt, FileMetadata{}, true},
      {"absent and present", std::nullopt, FileMetadata{"s", "1", {}}, false},
      {"key order and white space", FileMetadata{"s", R"({"b":1,"a":[1,2]})", {x}},
       FileMetadata{"s", " { \"a\" : [1, 2], \"b\":1 } ", {x}}, true},
      {"other schema", FileMetadata{"s", "1", {}}, FileMetadata{"t", "1", {}}, false},
      {"other objects", FileMetadata{"s", "1", {x}}, FileMetadata{"s", "1", {y}}, false},
      {"number text differs", FileMetadata{"s", "1", {}}, FileMetadata{"s", "1.0", {}}, false},
      {"no canonical form", FileMetadata{"s", R"({"a":1,"a":1})", {}}, FileMetadata{"s", R"({"a":1,"a":1})", {}},
       false},
      {"not JSON", FileMetadata{"s", "{", {}}, FileMetadata{"s", "{", {}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameFileMetadata(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(sameFileMetadata(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

TEST(FileMetadataTest, WrittenFormReadsBack) {
  const FileMetadata m{"doc/v1", R"({"title":"<A & B>","n":[1,2.5e3]})", {ID("o1")}};
  auto text = json::Marshal(m);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  FileMetadata back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).has_value()) << *text;
  EXPECT_EQ(back.Schema, m.Schema);
  EXPECT_EQ(back.Objects, m.Objects);
  EXPECT_TRUE(sameFileMetadata(&back, &m)) << *text;

  auto empty = json::Marshal(FileMetadata{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{}");
  EXPECT_FALSE(json::Marshal(FileMetadata{"s", "{", {}}).has_value());
}

}  // namespace metadata_test
}  // namespace quillomar::filetree
