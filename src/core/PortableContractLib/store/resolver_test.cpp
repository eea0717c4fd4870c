#include "core/PortableContractLib/store/resolver.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "core/base/uuid.h"

namespace quillomar::store {

TEST(IndexObjectResolvers, ShareVerifiedObjectsThroughTheCache) {
  auto memory = std::make_shared<stateindex::testing::memoryStore>();
  // A private cache scope, so no other test's entries count; the index verifies what it reads itself.
  const stateindex::PersistentIndex index =
      stateindex::testing::MemoryIndex(memory, "resolver-test-" + NewV4()->String(), false);
  const std::string id = *memory->Put(objects::ObjectTypeBlob, "skill file");

  // Two resolvers over one index, as for the states of one merge: the object is fetched and verified once.
  const ObjectResolver first = IndexObjectResolver(index);
  const ObjectResolver second = IndexObjectResolver(index);
  const uint64_t before = memory->reads.load();
  for (const ObjectResolver* r : {&first, &second, &first}) {
    auto got = readImmutableObject(*r, id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ObjectType, objects::ObjectTypeBlob);
    EXPECT_EQ(got->Payload, "skill file");
  }
  EXPECT_EQ(memory->reads.load() - before, 1u);

  // A damaged copy is refused by the index's own check and never becomes trusted.
  const std::string forged = *objects::ObjectDigest(objects::ObjectTypeBlob, "original");
  memory->Force(forged, objects::ObjectTypeBlob, "tampered");
  EXPECT_FALSE(readImmutableObject(first, forged));
  EXPECT_FALSE(readImmutableObject(first, forged));
}

}  // namespace quillomar::store
