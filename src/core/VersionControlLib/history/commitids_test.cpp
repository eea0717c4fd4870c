#include "core/VersionControlLib/history/commitids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/history/history_testing.h"

namespace quillomar::history {
namespace commitids_test {

using history_testing::ID;

TEST(CommitIDs, NumbersInFirstAdditionOrder) {
  commitIDs ids;
  // Identities that differ only in their last digits, in case, or in length, and the empty text.
  const std::vector<std::string> added = {ID(7), ID(1), ID(10), "", std::string(64, 'a'), std::string(64, 'A'),
                                          ID(1).substr(1)};
  for (size_t i = 0; i < added.size(); ++i) {
    auto [n, isNew] = ids.insert(added[i]);
    EXPECT_EQ(n, i) << i;
    EXPECT_TRUE(isNew) << i;
  }
  for (size_t i = 0; i < added.size(); ++i) {
    auto [n, isNew] = ids.insert(added[i]);
    EXPECT_EQ(n, i) << i;
    EXPECT_FALSE(isNew) << i;
    EXPECT_EQ(ids.find(added[i]), i) << i;
    EXPECT_EQ(ids[static_cast<uint32_t>(i)], added[i]) << i;
  }
  EXPECT_EQ(ids.find(ID(2)), commitIDs::none);
  EXPECT_EQ(ids.strings(), added);
}

TEST(CommitIDs, ManyIdentitiesStayFindableAndInPlace) {
  commitIDs ids;
  // Enough to grow the table many times over and to fill several storage blocks; one identity longer than a block.
  constexpr int kCount = 70000;
  const std::string longID(100000, 'f');
  std::string_view first;
  for (int i = 0; i < kCount; ++i) {
    if (i == 500) ASSERT_EQ(ids.insert(longID).first, 500u);
    else ASSERT_EQ(ids.insert(ID(i)).first, static_cast<uint32_t>(i));
    if (i == 0) first = ids[0];
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(first.data(), ids[0].data());  // identities do not move as the table grows
  EXPECT_EQ(ids.find(longID), 500u);
  EXPECT_EQ(ids[500], longID);
  for (int i = 0; i < kCount; i += 997) {
    if (i != 500) {
      EXPECT_EQ(ids.find(ID(i)), static_cast<uint32_t>(i)) << i;
    }
  }
  EXPECT_EQ(ids.find(ID(kCount)), commitIDs::none);
}

TEST(CommitIDs, TruncateForgetsTheLaterNumbers) {
  commitIDs ids;
  for (int i = 0; i < 100; ++i) ids.insert(ID(i));
  ids.truncate(40);
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(ids.find(ID(39)), 39u);
  EXPECT_EQ(ids.find(ID(40)), commitIDs::none);
  EXPECT_EQ(ids.find(ID(99)), commitIDs::none);
  // Numbers are handed out again from where the table was cut.
  EXPECT_EQ(ids.insert(ID(99)), (std::pair<uint32_t, bool>{40, true}));
  EXPECT_EQ(ids.insert(ID(5)), (std::pair<uint32_t, bool>{5, false}));

  ids.release();
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(ids.find(ID(5)), commitIDs::none);
  EXPECT_EQ(ids.insert(ID(5)).first, 0u);
}

}  // namespace commitids_test
}  // namespace quillomar::history
