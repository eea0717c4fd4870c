#include "core/VersionControlLib/definitions/definitions.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/VersionControlLib/definitions/definitionhistory.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/base/timefmt.h"
#include "testing/tempdir.h"

namespace quillomar::definitions {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class DefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path("folder"));
    auto init = layout::InitializeStorageLayout(dir.Path("folder"), dir.Path("home"), "controlled");
    ASSERT_TRUE(init) << init.error().Message();
    l = init->layout;
  }
  commit::SharedCommit read(const std::string& id) const {
    commit::SharedCommit c;
    EXPECT_TRUE(commit::ReadCommit(Context::Background(), objects::NewFolderObjectStore(l), objects::ObjectIdOfCheckedText(id), c));
    return c;
  }
  DefinitionCommitReader reader() const {
    return [this](const std::string& id) -> Result<commit::SharedCommit> {
      commit::SharedCommit c;
      QUILLOMAR_TRY(commit::ReadCommit(Context::Background(), objects::NewFolderObjectStore(l), objects::ObjectIdOfCheckedText(id), c));
      return c;
    };
  }

  const Context bg = Context::Background();
  testing::TempDir dir{"definitions"};
  layout::StorageLayout l;
};

TEST_F(DefinitionTest, SavesFillTheCommit) {
  const std::string parent(64, 'b');
  struct Case {
    std::string operation, parent, message, wantOperation;
    std::vector<std::string> wantParents;
  } cases[] = {
      {"", "", "", "create", {}},
      {"", "  ", "", "create", {}},
      {"", " " + parent + "\n", "", "update", {parent}},
      {"approve_v2", parent, "", "approve_v2", {parent}},
      {"delete", parent, "invalid definition save operation \"delete\"", "", {}},
      {"restore", parent, "invalid definition save operation \"restore\"", "", {}},
      {"Approve", parent, "invalid definition save operation \"Approve\"", "", {}},
  };
  for (const auto& c : cases) {
    auto id = CreateDefinitionOperationCommit(bg, l, "apps", "app-1", c.operation, parse(R"({"a":1})"), c.parent,
                                              "person-1", {});
    if (!c.message.empty()) {
      ASSERT_FALSE(id) << c.operation;
      EXPECT_EQ(id.error().Message(), c.message);
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    const commit::SharedCommit got = read(*id);
    EXPECT_EQ(got.Operation, c.wantOperation);
    EXPECT_EQ(got.Parents, c.wantParents);
    EXPECT_EQ(got.ActorID, "person-1");
    EXPECT_EQ(got.Domain, "apps");
    EXPECT_EQ(got.EntityID, "app-1");
    EXPECT_EQ(got.CreatedAt.size(), 30u) << got.CreatedAt;
  }
  struct Bad {
    std::string domain, entity, message;
  } bad[] = {
      {"files", "x", "invalid definition conflict target"},
      {"apps", "a/b", "invalid definition conflict target"},
  };
  for (const auto& b : bad) {
    auto id = CreateDefinitionCommit(bg, l, b.domain, b.entity, parse("{}"), "", "p", {});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), b.message);
  }
}

TEST_F(DefinitionTest, EqualValuesGiveEqualTargets) {
  auto a = CreateDefinitionCommit(bg, l, "apps", "app-1", parse(R"({"b": [1, 2.50], "a": {"y": 1, "x": "<"}})"), "",
                                  "p", {});
  auto b = CreateDefinitionCommit(bg, l, "apps", "app-2", parse(R"({"a":{"x":"<","y":1},"b":[1,2.50]})"), "", "p", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(read(*a).TargetHash, read(*b).TargetHash);
  auto hash = DefinitionTargetHash(parse(R"({"a":{"y":1,"x":"<"},"b":[1,2.50]})"));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, read(*a).TargetHash);
  // Numbers keep their text: 2.5 is another payload than 2.50.
  auto other = DefinitionTargetHash(parse(R"({"a":{"y":1,"x":"<"},"b":[1,2.5]})"));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *hash);
  auto payload = DefinitionPayload(l, *a);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(*payload, R"({"a":{"x":"\u003c","y":1},"b":[1,2.50]})");
}

TEST_F(DefinitionTest, StoryClockActsAsTheStoryActor) {
  auto story = ParseRFC3339("2025-03-01T09:30:00Z");
  ASSERT_TRUE(story);
  folderclock::SetFolderClock(l.FolderRoot, *story);
  auto id = CreateDefinitionCommit(bg, l, "apps", "app-1", parse("{}"), "", "person-1", {});
  folderclock::ReleaseFolderClock(l.FolderRoot);
  ASSERT_TRUE(id);
  EXPECT_EQ(read(*id).ActorID, folderclock::StoryActorID());
  EXPECT_EQ(read(*id).CreatedAt, "2025-03-01T09:30:00.000000000Z");
}

TEST_F(DefinitionTest, DeleteAndRestore) {
  auto v1 = CreateDefinitionCommit(bg, l, "apps", "app-1", parse(R"({"v":1})"), "", "p", {});
  ASSERT_TRUE(v1);
  auto v2 = CreateDefinitionCommit(bg, l, "apps", "app-1", parse(R"({"v":2})"), *v1, "p", {});
  ASSERT_TRUE(v2);
  auto gone = CreateDefinitionDeleteCommit(bg, l, "apps", "app-1", *v2, "p");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(read(*gone).TargetHash.empty());
  auto payload = DefinitionPayload(l, *gone);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().Message(), "commit does not contain a portable definition");
  auto badDelete = CreateDefinitionDeleteCommit(bg, l, "apps", "app-1", "nope", "p");
  ASSERT_FALSE(badDelete);
  EXPECT_EQ(badDelete.error().Message(), "invalid definition delete target");

  auto fromDelete = CreateDefinitionRestoreCommit(bg, l, "apps", "app-1", *gone, "", "p");
  ASSERT_FALSE(fromDelete);
  EXPECT_EQ(fromDelete.error().Message(), "restore source has no live definition");

  // Restoring v1 on top of the deletion: proven through the parent history.
  auto back = CreateDefinitionRestoreCommit(bg, l, "apps", "app-1", *v1, *gone, "p");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(read(*back).TargetHash, read(*v1).TargetHash);
  EXPECT_TRUE(ValidateDefinitionRestore(bg, reader(), read(*back)));
  // Without a parent the source itself is the parent.
  auto direct = CreateDefinitionRestoreCommit(bg, l, "apps", "app-1", *v1, "", "p");
  ASSERT_TRUE(direct);
  EXPECT_EQ(read(*direct).Parents, std::vector<std::string>{*v1});
  EXPECT_TRUE(ValidateDefinitionRestore(bg, reader(), read(*direct)));

  // A restore whose source is not behind its parent, or whose target was changed, is refused.
  auto other = CreateDefinitionCommit(bg, l, "apps", "app-1", parse(R"({"v":3})"), "", "p", {});
  ASSERT_TRUE(other);
  commit::SharedCommit stray = read(*direct);
  stray.Parents = {*other};
  auto st = ValidateDefinitionRestore(bg, reader(), stray);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore source is not in the parent history");
  commit::SharedCommit changed = read(*direct);
  changed.TargetHash = read(*v2).TargetHash;
  st = ValidateDefinitionRestore(bg, reader(), changed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore target differs from its source revision");
}

// The entity rule admits ".env", but such a ref is never published: listings and collection skip dot names.
TEST_F(DefinitionTest, DotEntityRefIsNotPublished) {
  auto id = CreateDefinitionCommit(bg, l, "apps", ".env", parse("{}"), "", "p", {});
  ASSERT_TRUE(id);
  auto st = refs::compareAndSwapRef(refs::refFilePath(l, "apps", ".env"), refs::refLockPath(l.LocalRoot, "apps", ".env"),
                                    "", *id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid ref name \".env\"");
  EXPECT_FALSE(std::filesystem::exists(l.RefsRoot + "/apps"));
}

TEST_F(DefinitionTest, HistoryProjection) {
  auto repo = repository::OpenRepository(bg, dir.Path("folder"), dir.Path("home"));
  ASSERT_TRUE(repo) << repo.error().Message();
  const auto idOf = [](char digit) { return objects::ParseObjectId(std::string(64, digit)); };
  const StateProjectionBase b1{1, idOf('1'), idOf('a')};
  const StateProjectionBase b2{1, idOf('2'), idOf('a')};
  auto none = ReadDefinitionHistory(bg, *repo, "apps", "app-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  DefinitionHistoryUpdate first{"apps", {}, false, b1, true, {{"app-1", "r1", 1}, {"app-1", "r2", 3}, {"app-2", "r9", 1}}};
  ASSERT_TRUE(UpdateDefinitionHistory(bg, *repo, first));
  // Stale expectations change nothing.
  for (const auto& stale : {DefinitionHistoryUpdate{"apps", {}, false, b2, true, {}},
                            DefinitionHistoryUpdate{"apps", b2, true, b2, true, {}}}) {
    auto st = UpdateDefinitionHistory(bg, *repo, stale);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrStateProjectionMoved()));
    EXPECT_EQ(st.error().Message(), "state projection moved");
  }
  DefinitionHistoryUpdate second{"apps", b1, true, b2, false, {{"app-1", "r2", 2}, {"app-1", "r0", 3}}};
  ASSERT_TRUE(UpdateDefinitionHistory(bg, *repo, second));
  auto got = ReadDefinitionHistory(bg, *repo, "apps", "app-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->base, b2);
  // The larger generation is kept; equal generations in ascending revision order.
  EXPECT_EQ(got->revisions, (std::vector<IntroducedDefinitionRevision>{
                                {"app-1", "r0", 3}, {"app-1", "r2", 3}, {"app-1", "r1", 1}}));

  // A fault at any stage leaves rows and base as they were; a read fault fails the read alone.
  const Error injected("injected");
  for (const char* stage : {"rows", "commit"}) {
    SCOPED_TRACE(stage);
    repository::SetStateProjectionFaultForTesting(repo->localPath, stage, [&]() -> Status { return Fail(injected); });
    DefinitionHistoryUpdate faulted{"apps", b2, true, b1, false, {{"app-1", "r7", 9}, {"app-1", "r8", 9}}};
    auto st = UpdateDefinitionHistory(bg, *repo, faulted);
    repository::SetStateProjectionFaultForTesting(repo->localPath, stage, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), injected));
    auto kept = ReadDefinitionHistory(bg, *repo, "apps", "app-1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->base, b2);
    EXPECT_EQ(kept->revisions, got->revisions);
  }
  repository::SetStateProjectionFaultForTesting(repo->localPath, "read", [&]() -> Status { return Fail(injected); });
  auto unread = ReadDefinitionHistory(bg, *repo, "apps", "app-1");
  repository::SetStateProjectionFaultForTesting(repo->localPath, "read", nullptr);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(Is(unread.error(), injected));

  ASSERT_TRUE(DiscardDefinitionHistory(bg, *repo, "apps", b1));  // no longer the base: nothing happens
  EXPECT_TRUE(ReadDefinitionHistory(bg, *repo, "apps", "app-1")->found);
  ASSERT_TRUE(DiscardDefinitionHistory(bg, *repo, "apps", b2));
  EXPECT_FALSE(ReadDefinitionHistory(bg, *repo, "apps", "app-1")->found);
  ASSERT_TRUE(repo->Close());
}

}  // namespace
}  // namespace quillomar::definitions
