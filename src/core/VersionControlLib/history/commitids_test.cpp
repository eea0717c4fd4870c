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
  for (int i = 0; i < kCount; ++i) {
    if (i == 500) ASSERT_EQ(ids.insert(longID).first, 500u);
    else ASSERT_EQ(ids.insert(ID(i)).first, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(ids.find(longID), 500u);
  EXPECT_EQ(ids[500], longID);
  for (int i = 0; i < kCount; i += 997) {
    if (i != 500) {
      EXPECT_EQ(ids.find(ID(i)), static_cast<uint32_t>(i)) << i;
    }
  }
  EXPECT_EQ(ids.find(ID(kCount)), commitIDs::none);
}

// A commit is numbered by its id: the text of a stored id and the id itself are one entry, while a spelling of no
// stored id (upper case, or text of another form) is an entry of its own, kept as given.
TEST(CommitIDs, IdsAndTheirTextAreOneEntry) {
  const std::string lower = std::string(62, 'a') + "0f";
  const std::string upper = std::string(62, 'A') + "0F";
  const objects::ObjectId id = objects::ObjectIdOfCheckedText(lower);
  commitIDs ids;
  EXPECT_EQ(ids.insert(id), (std::pair<uint32_t, bool>{0, true}));
  EXPECT_EQ(ids.insert(lower), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_EQ(ids.insert(upper), (std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(ids.insert(ID(3)), (std::pair<uint32_t, bool>{2, true}));
  EXPECT_EQ(ids.insert(objects::ObjectId{}), (std::pair<uint32_t, bool>{3, true}));  // all zero: an id like any
  EXPECT_EQ(ids.insert(""), (std::pair<uint32_t, bool>{4, true}));
  EXPECT_EQ(ids.find(lower), 0u);
  EXPECT_EQ(ids.find(upper), 1u);
  EXPECT_EQ(ids.find(std::string(64, '0')), 3u);
  ASSERT_NE(ids.id(0), nullptr);
  EXPECT_EQ(*ids.id(0), id);
  EXPECT_EQ(ids.id(1), nullptr);
  EXPECT_EQ(ids.id(4), nullptr);
  EXPECT_EQ(ids[0], lower);
  EXPECT_EQ(ids[1], upper);

  // Text order, across both kinds: digits before upper-case letters before lower-case ones.
  struct order {
    uint32_t a, b;
    bool less;
  };
  const order cases[] = {{2, 0, true}, {0, 2, false}, {3, 2, true}, {1, 0, true}, {0, 1, false},
                         {2, 1, true}, {4, 3, true},  {0, 0, false}};
  for (const order& c : cases) EXPECT_EQ(ids.textLess(c.a, c.b), c.less) << c.a << " < " << c.b;

  // The same commits numbered elsewhere.
  commitIDs other;
  other.insert(upper);
  other.insert(lower);
  other.insert(ID(9));
  EXPECT_EQ(ids.findEntryOf(other, 0), 1u);
  EXPECT_EQ(ids.findEntryOf(other, 1), 0u);
  EXPECT_EQ(ids.findEntryOf(other, 2), commitIDs::none);

  // Cutting the table forgets kept text too.
  ids.truncate(1);
  EXPECT_EQ(ids.find(upper), commitIDs::none);
  EXPECT_EQ(ids.insert(upper), (std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(ids[1], upper);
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
