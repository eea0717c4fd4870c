#include "core/VersionControlLib/refs/refs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillomar::refs {
namespace {

using namespace std::chrono_literals;

TEST(ReadRefValue, Cases) {
  testing::TempDir dir("refs");
  const std::string hash(64, 'a');
  struct Case {
    std::string content;  // empty: no file
    bool present;
    std::string value, message;
  } cases[] = {
      {"", false, "", ""},
      {" \n" + hash + "\r\n", true, hash, ""},
      {"zz", true, "", "Doveza history unreadable: ref files/HEAD is empty or invalid"},
      {"\n", true, "", "Doveza history unreadable: ref files/HEAD is empty or invalid"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.Path("refs"));
    std::filesystem::create_directories(dir.Path("refs/files"));
    if (!c.content.empty()) dir.WriteText("refs/files/HEAD", c.content);
    auto v = readRefValue(dir.Path("refs/files/HEAD"));
    if (!c.message.empty()) {
      ASSERT_FALSE(v) << c.content;
      EXPECT_EQ(v.error().Message(), c.message);
      EXPECT_TRUE(Is(v.error(), ErrHistoryUnreadable()));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->present, c.present);
    EXPECT_EQ(v->value, c.value);
  }
}

TEST(RefTransactionRoots, ListsHashesAndRefusesDamage) {
  testing::TempDir dir("refs");
  layout::StorageLayout l;
  l.RefTransactionsRoot = dir.Path("rt");
  auto none = refTransactionRoots(l);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string id = "3f2d1c4b-5a69-4b7c-8d9e-0f1a2b3c4d5e";
  const std::string a(64, 'a'), b(64, 'b');
  const auto tx = [&](const std::string& body) { return R"({"formatVersion":1,"id":")" + id + "\"," + body + "}"; };
  const std::string good =
      tx(R"("mutations":[{"domain":"files","name":"OBSERVED","expectedHash":"","newHash":")" + a +
         R"("},{"domain":"files","name":"HEAD","expectedHash":")" + b + R"(","newHash":")" + a + R"("}])");
  dir.WriteText("rt/" + id + ".json", good);
  dir.WriteText("rt/.tmp-leftover", "junk");
  auto roots = refTransactionRoots(l);
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_EQ(*roots, (std::vector<std::string>{a, b, a}));

  struct Case {
    std::string content, message;
  } cases[] = {
      {tx(R"("mutations":[{"domain":"files","name":"HEAD","expectedHash":"","newHash":"xyz"}])"),
       "invalid ref transaction " + id + " object"},
      {good + " {}", "invalid ref transaction \"" + id + ".json\": ref transaction contains trailing data"},
      {R"({"formatVersion":2,"id":")" + id + R"(","mutations":[]})",
       "invalid ref transaction \"" + id + ".json\": ref transaction identity mismatch"},
  };
  for (const auto& c : cases) {
    dir.WriteText("rt/" + id + ".json", c.content);
    auto bad = refTransactionRoots(l);
    ASSERT_FALSE(bad) << c.content;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
  dir.WriteText("rt/" + id + ".json", tx(R"("mutations":[],"extra":1)"));
  EXPECT_FALSE(refTransactionRoots(l));
}

TEST(WorkspaceMutationLock, BoundedWait) {
  testing::TempDir dir("refs");
  SetWorkspaceMutationLockWaitForTesting(50ms);
  auto held = acquireBoundedWorkspaceMutationLock(Context::Background(), dir.path());
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("locks/refs/.workspace-mutation.lock")));
  auto busy = acquireBoundedWorkspaceMutationLock(Context::Background(), dir.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "another Doveza change is already in progress");
  // The caller's own end is returned as it is.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = acquireBoundedWorkspaceMutationLock(ctx, dir.path());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCancelled(cancelled.error()));
  ASSERT_TRUE((*held)());
  auto again = acquireBoundedWorkspaceMutationLock(Context::Background(), dir.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)());
  SetWorkspaceMutationLockWaitForTesting(0ms);
}

}  // namespace
}  // namespace quillomar::refs
