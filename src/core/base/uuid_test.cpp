#include "core/base/uuid.h"

#include <gtest/gtest.h>

#include "core/base/format.h"

#include <chrono>
#include <set>
#include <thread>

namespace quillomar {
namespace uuid_test {

TEST(UuidTest, NameBasedVersion5IsDeterministic) {
  struct Case {
    Uuid ns;
    std::string name;
    const char* want;
  };
  const Case cases[] = {
      // The example of RFC 9562, appendix A.4.
      {NamespaceDNS(), "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {NamespaceOID(), "abc", "7697a46f-b283-5da3-8e7c-62c11c03dd9e"},
      {NamespaceOID(), std::string("a\0b", 3), "7b3b400f-4415-5958-a230-454632df1c5d"},
  };
  for (const auto& c : cases) {
    const Uuid u = NewV5(c.ns, c.name);
    EXPECT_EQ(u.String(), c.want);
    EXPECT_EQ(u.Version(), 5);
    EXPECT_TRUE(u.IsRfcVariant());
    EXPECT_EQ(NewV5(c.ns, c.name), u);
  }
  EXPECT_NE(NewV5(NamespaceDNS(), "abc"), NewV5(NamespaceOID(), "abc"));
}

TEST(UuidTest, NamespacesHaveTheirStandardValues) {
  EXPECT_EQ(NamespaceDNS().String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NamespaceURL().String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NamespaceOID().String(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NamespaceX500().String(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UuidTest, RandomVersion4LayoutAndUniqueness) {
  std::set<Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    auto u = NewV4();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Version(), 4);
    EXPECT_TRUE(u->IsRfcVariant());
    EXPECT_TRUE(seen.insert(*u).second);
  }
}

TEST(UuidTest, TimeOrderedVersion7CarriesTheTimeAndSortsInOrder) {
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto first = NewV7();
  ASSERT_TRUE(first.has_value());
  const int64_t after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | first->bytes[i];
  EXPECT_GE(ms, before);
  // NewV7 may run slightly ahead of the clock after a burst (it never repeats a value), never by seconds.
  EXPECT_LE(ms, after + 1000);
  EXPECT_EQ(first->Version(), 7);
  EXPECT_TRUE(first->IsRfcVariant());

  // Many within one millisecond still sort strictly, as bytes and as text.
  Uuid prev = *first;
  for (int i = 0; i < 20000; ++i) {
    auto next = NewV7();
    ASSERT_TRUE(next.has_value());
    ASSERT_LT(prev, *next);
    ASSERT_LT(prev.String(), next->String());
    prev = *next;
  }
}

TEST(UuidTest, Version7IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(*NewV7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(UuidTest, ParseAcceptsOnlyTheHyphenatedForm) {
  auto upper = ParseUuid("6BA7B812-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, NamespaceOID());
  EXPECT_EQ(upper->String(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  auto nil = ParseUuid("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->IsNil());
  EXPECT_FALSE(NamespaceOID().IsNil());

  for (const char* bad : {
           "",
           "6ba7b8129dad11d180b400c04fd430c8",
           "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}",
           "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b812-9dad-11d1-80b4-00c04fd430c",
           "6ba7b812-9dad-11d1-80b4-00c04fd430c8a",
           "6ba7b812x9dad-11d1-80b4-00c04fd430c8",
           "6ba7b81-29dad-11d1-80b4-00c04fd430c8",
           "6ba7b812-9dad-11d1-80b4-00c04fd430cg",
           "6ba7b812-9dad-11d1-80b4-00c04fd430c ",
       }) {
    auto r = ParseUuid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid UUID: " + Quote(bad));
  }
}

}  // namespace uuid_test
}  // namespace quillomar
