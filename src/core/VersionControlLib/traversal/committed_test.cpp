// The memory of committed ids: exact for what it holds, bounded, and keyed by lower-case ids only.
#include "core/VersionControlLib/traversal/committed.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/traversal/traversal_testing.h"

namespace quillomar::traversal {
namespace committed_test {

using traversal_testing::ID;

committedKey Key(uint64_t n) { return *committedKeyOf(ID(n)); }

TEST(CommittedIDs, KeysOnlyLowerCaseIds) {
  const std::string lower = ID(0xabcdef);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(committedKeyOf(lower));
  EXPECT_EQ((*committedKeyOf(lower))[31], 0xef);
  for (const std::string& text : {upper, lower.substr(1), lower + "0", std::string(63, '0') + "g"}) {
    EXPECT_FALSE(committedKeyOf(text)) << text;
  }
}

TEST(CommittedIDs, OlderGenerationAgesOutUnlessNamedAgain) {
  committedIDs ids(4);
  for (uint64_t n = 1; n <= 4; ++n) ids.remember(Key(n));
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_TRUE(ids.remembered(Key(n))) << n;
  EXPECT_FALSE(ids.remembered(Key(9)));
  ids.remember(Key(5));      // the first generation becomes the older one
  EXPECT_TRUE(ids.remembered(Key(1)));  // named again: moves to the newer generation
  ids.remember(Key(6));
  ids.remember(Key(7));      // newer: 5, 1, 6, 7
  ids.remember(Key(8));      // 2, 3 and 4 are forgotten
  EXPECT_LE(ids.size(), 8u);
  for (uint64_t n : {1, 5, 6, 7, 8}) EXPECT_TRUE(ids.remembered(Key(n))) << n;
  for (uint64_t n : {2, 3, 4}) EXPECT_FALSE(ids.remembered(Key(n))) << n;
  ids.clear();
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_FALSE(ids.remembered(Key(8)));
}

TEST(CommittedIDs, ManyKeysStayBoundedAndExact) {
  // Ids that differ in one byte only, as hand-made ids do, spread over the table all the same.
  committedIDs ids(1000);
  for (uint64_t n = 0; n < 100000; ++n) {
    ids.remember(Key(n));
    ASSERT_LE(ids.size(), 2000u);
  }
  for (uint64_t n = 99000; n < 100000; ++n) EXPECT_TRUE(ids.remembered(Key(n))) << n;
  for (uint64_t n = 0; n < 90000; n += 997) EXPECT_FALSE(ids.remembered(Key(n))) << n;
}

}  // namespace committed_test
}  // namespace quillomar::traversal
