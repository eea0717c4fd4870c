// The second half of a loose read on a descriptor its caller opened: the rest of the file, decoded and verified.
#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "testing/tempdir.h"

namespace quillomar::objects {
namespace looseread_test {

TEST(FinishOpenedLooseRead, ReadsOnFromTheHeadVerifyingEitherStoredForm) {
  quillomar::testing::TempDir dir;
  const std::string payload = std::string(5000, 'a') + "tree lines\n";
  auto raw = EncodeObjectEnvelopeWithCompression("tree", payload, CompressionNone);
  auto packed = EncodeObjectEnvelopeWithCompression("tree", payload, CompressionAuto);
  ASSERT_TRUE(raw && packed);
  ASSERT_TRUE(IsCompressedEnvelope(packed->Bytes()));
  const std::string id = objectDigest("tree", payload);
  // The envelope refers to the payload it was made from, which must outlive it.
  const std::string otherPayload = payload + "x";
  auto other = EncodeObjectEnvelopeWithCompression("tree", otherPayload, CompressionNone);
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string stored;
    size_t head;  // bytes the caller read before handing the file over
    std::string want;  // empty: the payload comes back
  };
  const std::vector<Case> cases = {
      {"raw, header read", std::string(raw->Bytes()), 7, ""},
      {"raw, nothing read", std::string(raw->Bytes()), 0, ""},
      {"raw, all read", std::string(raw->Bytes()), raw->Bytes().size(), ""},
      {"compressed", std::string(packed->Bytes()), 18, ""},
      {"other content", std::string(other->Bytes()), 7, "object hash mismatch: " + id},
      {"truncated", raw->Bytes().substr(0, 100), 7, "invalid object envelope"},
  };
  for (const Case& c : cases) {
    dir.WriteText("object", c.stored);
    const std::string path = dir.Path("object");
    auto file = storagefile::openStoreFile(path);
    ASSERT_TRUE(file) << c.name;
    std::string head(c.head, '\0');
    ASSERT_TRUE(file->Read(head.data(), head.size()) || c.head == 0) << c.name;
    auto got = finishOpenedLooseRead(ObjectIdOfCheckedText(id), *file, head, static_cast<int64_t>(c.stored.size()));
    EXPECT_TRUE(file->Close());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->type, "tree") << c.name;
      EXPECT_EQ(got->payload, payload) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace looseread_test
}  // namespace quillomar::objects
