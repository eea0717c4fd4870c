#include "core/VersionControlLib/storagefile/jsonfile.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::storagefile {
namespace jsonfile_test {

// A record whose fields are written in declaration order, not sorted.
struct Manifest {
  std::string name;
  int formatVersion = 0;
  std::vector<std::string> tags;
};

void ToJSON(json::Writer& w, const Manifest& m) {
  w.BeginObject();
  w.Field("name", m.name);
  w.Field("formatVersion", m.formatVersion);
  w.Field("tags", m.tags);
  w.Key("extra");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
}

class JSONFileTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }

  testing::TempDir dir_{"quillomar-jsonfile"};
};

TEST_F(JSONFileTest, ValueIsIndentedWithAFinalNewline) {
  json::Value v = json::Value::Object();
  v.Add("a", json::Value::String("x"));
  ASSERT_TRUE(writeJSONAtomic(P("folder.json"), v, 0644));
  EXPECT_EQ(dir_.ReadText("folder.json"), "{\n  \"a\": \"x\"\n}\n");
}

TEST_F(JSONFileTest, RecordKeepsItsFieldOrder) {
  Manifest m{"Q<1>", 1, {"t"}};
  ASSERT_TRUE(writeJSONAtomic(P("m.json"), m, 0644));
  EXPECT_EQ(dir_.ReadText("m.json"),
            "{\n"
            "  \"name\": \"Q\\u003c1\\u003e\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"tags\": [\n"
            "    \"t\"\n"
            "  ],\n"
            "  \"extra\": {}\n"
            "}\n");
}

TEST_F(JSONFileTest, EncodingFailureTouchesNothing) {
  json::Value v = json::Value::Object();
  v.Add("n", json::Value::Double(std::nan("")));
  auto st = writeJSONAtomic(P("new/dir/f.json"), v, 0644);
  ASSERT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(P("new")));
}

}  // namespace jsonfile_test
}  // namespace quillomar::storagefile
