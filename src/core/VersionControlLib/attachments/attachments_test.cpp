#include "core/VersionControlLib/attachments/attachments.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/store_testing.h"

namespace quillomar::attachments {
namespace attachments_test {

using objects::store_testing::StoreEnv;

std::string Msg(const Status& st) { return st ? std::string() : st.error().Message(); }
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

TEST(AttachmentHashTest, SizeRuleAndBlobIdentity) {
  struct Case {
    std::string name;
    std::string payload;
    int64_t maximum;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", 10, false},
      {"zero maximum", "a", 0, false},
      {"negative maximum", "a", -1, false},
      {"one over", "abcd", 3, false},
      {"exactly at maximum", "abc", 3, true},
      {"below maximum", "a", 1 << 20, true},
  };
  for (const Case& c : cases) {
    auto id = AttachmentHash(c.payload, c.maximum);
    if (!c.ok) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().Message(), "definition attachment exceeds the allowed size") << c.name;
      EXPECT_TRUE(Is(id.error(), ErrAttachmentTooLarge())) << c.name;
      continue;
    }
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    EXPECT_EQ(*id, *objects::ObjectDigest("blob", c.payload)) << c.name;
  }
}

TEST(AttachmentTest, AbsentStoreIsUnavailable) {
  EXPECT_EQ(Msg(PutAttachment(Context::Background(), nullptr, "x", 10)), "definition attachment store is unavailable");
  EXPECT_EQ(Msg(GetAttachment(Context::Background(), nullptr, std::string(64, 'a'), 10)), "definition attachment store is unavailable");
}

TEST(AttachmentTest, PutThenGetWithinTheLimit) {
  StoreEnv env;
  const std::string payload = "print('hello')\n";
  auto id = PutAttachment(Context::Background(), &env.store(), payload, static_cast<int64_t>(payload.size()));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, *AttachmentHash(payload, 100));

  // White space around the id is ignored; a payload exactly at the maximum is returned.
  auto got = GetAttachment(Context::Background(), &env.store(), "  " + *id + "\n", static_cast<int64_t>(payload.size()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload);

  // The size rule applies before anything is written.
  EXPECT_EQ(Msg(PutAttachment(Context::Background(), &env.store(), "", 10)),
            "definition attachment exceeds the allowed size");
  EXPECT_EQ(Msg(PutAttachment(Context::Background(), &env.store(), payload, 3)),
            "definition attachment exceeds the allowed size");
  EXPECT_EQ(env.Files().size(), 1u);
}

TEST(AttachmentTest, GetRefusals) {
  StoreEnv env;
  auto blob = PutAttachment(Context::Background(), &env.store(), std::string(150, 'b'), 1000);
  ASSERT_TRUE(blob) << blob.error().Message();
  auto commitId = env.store().Put(Context::Background(), "commit", "{}");
  ASSERT_TRUE(commitId) << commitId.error().Message();
  auto emptyId = env.store().Put(Context::Background(), "blob", "");
  ASSERT_TRUE(emptyId) << emptyId.error().Message();
  const std::string commit = commitId->Hex();
  const std::string empty = emptyId->Hex();
  const std::string missing(64, 'c');

  struct Case {
    std::string name;
    std::string id;
    int64_t maximum;
    std::string want;
  };
  const Case cases[] = {
      {"zero maximum", *blob, 0, "definition attachment identity is invalid"},
      {"negative maximum", *blob, -5, "definition attachment identity is invalid"},
      {"short id", blob->substr(1), 1000, "definition attachment identity is invalid"},
      {"not hexadecimal", std::string(63, 'a') + "g", 1000, "definition attachment identity is invalid"},
      {"not stored", missing, 1000, "definition attachment " + missing + ": file does not exist"},
      {"not a blob", commit, 1000, "definition attachment has an invalid object type"},
      {"empty blob", empty, 1000, "definition attachment exceeds the allowed size"},
      // 150 bytes of payload are within 128 bytes of a maximum of 100: read, then refused by the payload size.
      {"payload over maximum", *blob, 100, "definition attachment exceeds the allowed size"},
  };
  for (const Case& c : cases) {
    auto got = GetAttachment(Context::Background(), &env.store(), c.id, c.maximum);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  auto notStored = GetAttachment(Context::Background(), &env.store(), missing, 1000);
  EXPECT_TRUE(IsNotFound(notStored.error()));
}

TEST(AttachmentTest, OversizedStoredFileIsRefusedBeforeReading) {
  StoreEnv env;
  auto id = PutAttachment(Context::Background(), &env.store(), std::string(1000, 'x'), 1000);
  ASSERT_TRUE(id) << id.error().Message();
  // Damage the file while keeping its size: a read would fail to decode, so only the size can have refused it.
  {
    std::fstream f(env.store().path(objects::IdOf(*id)), std::ios::in | std::ios::out | std::ios::binary);
    f.write("\x01\x02\x03\x04", 4);
  }
  auto got = GetAttachment(Context::Background(), &env.store(), *id, 800);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "definition attachment exceeds the allowed size");
  // Within the stored-size allowance the same file is read, and its damage reported.
  got = GetAttachment(Context::Background(), &env.store(), *id, 1000);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message(), "definition attachment exceeds the allowed size");
}

}  // namespace attachments_test
}  // namespace quillomar::attachments
