#include "core/VersionControlLib/objects/objectid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::objects {
namespace objectid_test {

TEST(ObjectIdTest, ParsesOnceAndWritesLowerCaseHex) {
  const std::string lower = objectDigest("blob", "hello");
  std::string upper = lower;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  auto a = ParseObjectId(lower);
  auto b = ParseObjectId(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Hex(), lower);
  EXPECT_EQ(b->Hex(), lower);
  EXPECT_EQ(ObjectIdHash{}(*a), ObjectIdHash{}(*b));
}

TEST(ObjectIdTest, RefusesAnythingButSixtyFourDigits) {
  const std::string good = objectDigest("blob", "hello");
  const std::string cases[] = {"", good.substr(1), good + "0", good.substr(1) + "g", " " + good.substr(1),
                               good.substr(0, 63) + "-"};
  for (const std::string& text : cases) EXPECT_FALSE(ParseObjectId(text).has_value()) << text;
}

TEST(ObjectIdTest, OrdersAsTheLowerCaseTextDoes) {
  std::set<std::string> texts = {objectDigest("blob", "a"), objectDigest("blob", "b"), objectDigest("tree", "c"),
                                 std::string(64, '0'), std::string(64, 'f')};
  std::set<ObjectId> ids;
  std::unordered_set<ObjectId, ObjectIdHash> hashed;
  for (const std::string& t : texts) {
    ids.insert(*ParseObjectId(t));
    hashed.insert(*ParseObjectId(t));
  }
  ASSERT_EQ(ids.size(), texts.size());
  EXPECT_EQ(hashed.size(), texts.size());
  auto it = ids.begin();
  for (const std::string& t : texts) EXPECT_EQ((it++)->Hex(), t);
}

TEST(ObjectIdTest, TextAskedForByAReadFollowsTheStoreRules) {
  const std::string lower = objectDigest("blob", "hello");
  std::string upper = lower;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Case {
    std::string name;
    std::string text;
    std::string wantErr;  // exact; empty for success
  };
  const Case cases[] = {
      {"lower case", lower, ""},
      {"upper case", upper, "object hash mismatch: " + upper},
      {"63 digits", lower.substr(1), "invalid object hash"},
      {"not hexadecimal", "g" + lower.substr(1), "invalid object hash"},
      {"empty", "", "invalid object hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = ParseObjectIdToRead(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->Hex(), lower);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.wantErr);
    }
  }
}

TEST(ObjectIdTest, DigestCheckedTextAndListings) {
  const ObjectId id = objectIdOf("blob", "hello");
  EXPECT_EQ(id.Hex(), objectDigest("blob", "hello"));
  EXPECT_EQ(ObjectIdOfCheckedText(id.Hex()), id);
  EXPECT_EQ(ObjectIdOfCheckedText("not an id"), ObjectId{});
  const ObjectId other = objectIdOf("tree", "{}");
  const std::vector<ObjectId> ids = {other, id, other};
  EXPECT_EQ(ObjectIdsHex(ids), (std::vector<std::string>{other.Hex(), id.Hex(), other.Hex()}));
}

}  // namespace objectid_test
}  // namespace quillomar::objects
