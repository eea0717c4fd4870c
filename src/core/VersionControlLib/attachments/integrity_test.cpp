#include "core/VersionControlLib/attachments/integrity.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::attachments {
namespace integrity_test {

using objects::store_testing::Content;
using objects::store_testing::StoreEnv;

void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(VerifyObjectBytesTest, IntactObjectsGiveTheirType) {
  StoreEnv env;
  auto raw = env.store().Put(Context::Background(), "manifest", "{\"chunks\":[]}");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto compressed =
      env.store().PutWithCompression(Context::Background(), "blob", Content(7, 100000, true), objects::CompressionAuto);
  ASSERT_TRUE(compressed) << compressed.error().Message();
  ASSERT_LT(std::filesystem::file_size(env.store().path(objects::IdOf(*compressed))), 100000u);

  auto type = verifyObjectBytes(env.store(), Context::Background(), *raw);
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(*type, "manifest");
  type = verifyObjectBytes(env.store(), Context::Background(), *compressed);
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(*type, "blob");
}

TEST(VerifyObjectBytesTest, DamagedBytesAreTorn) {
  StoreEnv env;
  const std::string payload = Content(3, 10000);
  auto id = env.store().Put(Context::Background(), "blob", payload);
  ASSERT_TRUE(id) << id.error().Message();
  auto other = env.store().Put(Context::Background(), "blob", "another object");
  ASSERT_TRUE(other) << other.error().Message();
  const std::string envelope = objects::ObjectHeader("blob", payload.size()) + payload;

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"cut short by a crash", envelope.substr(0, envelope.size() - 100), "truncated object payload"},
      {"extra byte", envelope + "x", "object payload exceeds declared length"},
      {"renamed onto another name", objects::ObjectHeader("blob", 14) + "another object",
       "object hash mismatch: " + id->Hex()},
      {"flipped payload byte", objects::ObjectHeader("blob", payload.size()) + "!" + payload.substr(1),
       "object hash mismatch: " + id->Hex()},
  };
  for (const Case& c : cases) {
    WriteFile(env.store().path(objects::IdOf(*id)), c.bytes);
    auto type = verifyObjectBytes(env.store(), Context::Background(), *id);
    ASSERT_FALSE(type) << c.name;
    EXPECT_TRUE(IsTornObject(type.error())) << c.name;
    EXPECT_EQ(type.error().Message(), c.want) << c.name;
    ASSERT_NE(TornObjectCause(type.error()), nullptr) << c.name;
    EXPECT_EQ(TornObjectCause(type.error())->Message(), c.want) << c.name;
  }

  // The underlying fixed failure stays testable through the torn one.
  WriteFile(env.store().path(objects::IdOf(*id)), envelope.substr(0, envelope.size() - 1));
  auto truncated = verifyObjectBytes(env.store(), Context::Background(), *id);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(Is(truncated.error(), objects::ErrTruncatedObjectPayload()));

  // A header that does not parse is damage too.
  WriteFile(env.store().path(objects::IdOf(*id)), "garbage without a header");
  auto garbage = verifyObjectBytes(env.store(), Context::Background(), *id);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(IsTornObject(garbage.error())) << garbage.error().Message();
}

TEST(VerifyObjectBytesTest, EndedContextIsNotTorn) {
  StoreEnv env;
  const std::string payload = Content(4, 50000);
  auto id = env.store().Put(Context::Background(), "blob", payload);
  ASSERT_TRUE(id) << id.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();

  // Intact and damaged files alike: the reading failed, so nothing is said about the bytes.
  for (bool damaged : {false, true}) {
    if (damaged) {
      const std::string envelope = objects::ObjectHeader("blob", payload.size()) + payload;
      WriteFile(env.store().path(objects::IdOf(*id)), envelope.substr(0, envelope.size() / 2));
    }
    auto type = verifyObjectBytes(env.store(), ctx, *id);
    ASSERT_FALSE(type) << damaged;
    EXPECT_FALSE(IsTornObject(type.error())) << damaged << ": " << type.error().Message();
    EXPECT_TRUE(IsCancelled(type.error())) << damaged << ": " << type.error().Message();
  }
}

TEST(VerifyObjectBytesTest, FilesThatCannotBeObjects) {
  StoreEnv env;
  const std::string dirID(64, 'a'), linkID(64, 'b'), bigID(64, 'c'), fifoID(64, 'd'), missingID(64, 'e');
  std::filesystem::create_directories(env.store().path(objects::IdOf(dirID)));
  auto target = env.store().Put(Context::Background(), "blob", "target");
  ASSERT_TRUE(target) << target.error().Message();
  std::filesystem::create_directories(env.store().fanoutDir(objects::IdOf(linkID)));
  std::filesystem::create_symlink(env.store().path(objects::IdOf(*target)), env.store().path(objects::IdOf(linkID)));
  WriteFile(env.store().path(objects::IdOf(bigID)), "");
  std::filesystem::resize_file(env.store().path(objects::IdOf(bigID)), maximumLooseObjectFileBytes + 1);
  std::filesystem::create_directories(env.store().fanoutDir(objects::IdOf(fifoID)));
  ASSERT_EQ(::mkfifo(env.store().path(objects::IdOf(fifoID)).c_str(), 0600), 0);

  for (const std::string& id : {dirID, linkID, bigID, fifoID}) {
    auto type = verifyObjectBytes(env.store(), Context::Background(), objects::IdOf(id));
    ASSERT_FALSE(type) << id;
    EXPECT_EQ(type.error().Message(), "invalid object file") << id;
    EXPECT_FALSE(IsTornObject(type.error())) << id;
  }

  // A file exactly at the limit is read (and its content judged).
  std::filesystem::resize_file(env.store().path(objects::IdOf(bigID)), maximumLooseObjectFileBytes);
  auto atLimit = verifyObjectBytes(env.store(), Context::Background(), objects::IdOf(bigID));
  ASSERT_FALSE(atLimit);
  EXPECT_TRUE(IsTornObject(atLimit.error())) << atLimit.error().Message();

  auto missing = verifyObjectBytes(env.store(), Context::Background(), objects::IdOf(missingID));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  EXPECT_FALSE(IsTornObject(missing.error()));
}

TEST(TornObjectErrorTest, KeepsTheUnderlyingFailure) {
  const Error underlying = Errorf("object hash mismatch: %s", "x");
  const Error torn = tornObjectError(underlying);
  EXPECT_EQ(torn.Message(), underlying.Message());
  EXPECT_TRUE(Is(torn, underlying));
  EXPECT_TRUE(IsTornObject(torn));
  EXPECT_TRUE(IsTornObject(Errorf("repair commit: %w", torn)));
  EXPECT_FALSE(IsTornObject(underlying));
  EXPECT_EQ(TornObjectCause(underlying), nullptr);
}

}  // namespace integrity_test
}  // namespace quillomar::attachments
