#include "core/VersionControlLib/merge/statemerge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/VersionControlLib/merge/merge_testing.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "core/base/sha256.h"

namespace quillomar::merge {
namespace {

using stateindex::PersistentIndex;
using stateindex::RecordCollections;

class StateMergeTest : public ::testing::Test {
 protected:
  // The state `root` with the record `id` (data `data`) at `key` of `collection`, or without it for an empty data.
  std::string With(const std::string& root, const std::string& collection, const std::string& key,
                   const std::string& data) {
    std::string record = data.empty() ? "" : stateindex::testing::TestRecord(ix, key, data);
    RecordCollections state(ix, root);
    auto current = state.Get(collection, key);
    EXPECT_TRUE(current) << current.error().Message();
    auto changes = state.Prepare({{collection, key, current->ObjectID, record}});
    EXPECT_TRUE(changes) << changes.error().Message();
    auto next = stateindex::testing::ApplyHex(ix, root, *changes);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : "";
  }
  std::string Data(const stateindex::IndexRoot& root, const std::string& collection, const std::string& key) {
    RecordCollections state(ix, stateindex::IndexRootHex(root));
    auto got = state.Get(collection, key);
    EXPECT_TRUE(got) << got.error().Message();
    return got && got->Found ? got->Record.Data : "";
  }

  // The root a test holds as text ("" for the empty state).
  static stateindex::IndexRoot Root(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return objects::ObjectIdOfCheckedText(text);
  }

  std::shared_ptr<stateindex::testing::memoryStore> mem = std::make_shared<stateindex::testing::memoryStore>();
  PersistentIndex ix = stateindex::testing::MemoryIndex(mem);
};

TEST_F(StateMergeTest, RecordsChangedOnDifferentSidesMergeWithoutAsking) {
  std::string base = With(With("", "app_tags", "a", R"({"v":0})"), "app_tags", "b", R"({"v":0})");
  std::string local = With(base, "app_tags", "a", R"({"v":1})");
  std::string origin = With(base, "app_tags", "b", R"({"v":2})");
  int asked = 0;
  const StateConflictResolver count = [&](const StateConflict&) -> Result<std::string> {
    ++asked;
    return std::string();
  };
  auto merged = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), count);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(Data(*merged, "app_tags", "a"), R"({"v":1})");
  EXPECT_EQ(Data(*merged, "app_tags", "b"), R"({"v":2})");
}

TEST_F(StateMergeTest, SameRecordChangedDifferentlyIsOneStableConflict) {
  std::string base = With("", "app_tags", "k", R"({"v":0})");
  std::string local = With(base, "app_tags", "k", R"({"v":1})");
  std::string origin = With(base, "app_tags", "k", R"({"v":2})");

  std::vector<StateConflict> seen;
  for (int run = 0; run < 2; ++run) {
    const StateConflictResolver takeOrigin = [&](const StateConflict& c) -> Result<std::string> {
      seen.push_back(c);
      return c.conflict.Right;
    };
    auto merged = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), takeOrigin);
    ASSERT_TRUE(merged) << merged.error().Message();
    EXPECT_EQ(Data(*merged, "app_tags", "k"), R"({"v":2})");
  }
  ASSERT_EQ(seen.size(), 2u);
  const StateConflict& c = seen[0];
  EXPECT_EQ(c.Collection, "app_tags");
  EXPECT_EQ(c.Key, "k");
  EXPECT_FALSE(c.LocalDeleted);
  EXPECT_FALSE(c.OriginDeleted);
  EXPECT_FALSE(c.conflict.Base.empty());
  EXPECT_NE(c.conflict.Left, c.conflict.Right);
  EXPECT_EQ(c.ID, seen[1].ID);
  ASSERT_EQ(c.ID.size(), 71u);
  EXPECT_EQ(c.ID[0], '\0');
  EXPECT_EQ(c.ID.substr(1, 6), "state/");
  EXPECT_EQ(c.ID.substr(7), Sha256Hex(std::string("app_tags") + '\0' + "k"));
  // The collection and the key are both in the hash: moving a byte between them gives another identity.
  EXPECT_NE(stateConflictID("ab", "c"), stateConflictID("a", "bc"));

  // Undecided: the conflict itself is the error, and it unwraps to the collection conflict.
  auto undecided = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), nullptr);
  ASSERT_FALSE(undecided);
  EXPECT_EQ(undecided.error().Message(), "resolution required for state record app_tags / k");
  const auto* sc = As<StateConflict>(undecided.error());
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->ID, c.ID);
  const auto* cc = As<stateindex::CollectionConflict>(undecided.error());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->Collection, "app_tags");
  EXPECT_EQ(cc->Key, "k");

  auto text = json::Marshal(c);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"id":"\u0000state/)" + c.ID.substr(7) +
                       R"(","collection":"app_tags","key":"k","localDeleted":false,"originDeleted":false})");
}

TEST_F(StateMergeTest, DerivedCollectionsTakeTheLocalSide) {
  std::string base = With(With("", "derived/tags", "k", R"({"v":0})"), "derived/tags", "gone", R"({"v":0})");
  std::string local = With(With(base, "derived/tags", "k", R"({"v":1})"), "derived/tags", "gone", "");
  std::string origin = With(With(base, "derived/tags", "k", R"({"v":2})"), "derived/tags", "gone", R"({"v":2})");
  auto merged = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), nullptr);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(Data(*merged, "derived/tags", "k"), R"({"v":1})");
  EXPECT_EQ(Data(*merged, "derived/tags", "gone"), "");
}

TEST_F(StateMergeTest, LocalDeletionAgainstOriginChange) {
  std::string base = With(With("", "app_tags", "k", R"({"v":0})"), "app_tags", "keep", R"({"v":0})");
  std::string local = With(base, "app_tags", "k", "");
  std::string origin = With(base, "app_tags", "k", R"({"v":2})");
  std::optional<StateConflict> seen;
  const StateConflictResolver takeLocal = [&](const StateConflict& c) -> Result<std::string> {
    seen = c;
    return c.conflict.Left;  // keep the local side: the removal
  };
  auto merged = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), takeLocal);
  ASSERT_TRUE(merged) << merged.error().Message();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->LocalDeleted);
  EXPECT_FALSE(seen->OriginDeleted);
  EXPECT_EQ(Data(*merged, "app_tags", "k"), "");
  EXPECT_EQ(Data(*merged, "app_tags", "keep"), R"({"v":0})");

  // Removing the only record of a collection removes the collection.
  std::string lone = With("", "solo", "k", R"({"v":0})");
  auto empty = mergeSnapshotState(ix, Root(lone), Root(With(lone, "solo", "k", "")),
                                  Root(With(lone, "solo", "k", R"({"v":3})")),
                                  [](const StateConflict&) -> Result<std::string> { return std::string(); });
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(stateindex::IndexRootHex(*empty), "");
}

TEST_F(StateMergeTest, ResolverAnswersAndFailures) {
  std::string base = With("", "app_tags", "k", R"({"v":0})");
  std::string local = With(base, "app_tags", "k", R"({"v":1})");
  std::string origin = With(base, "app_tags", "k", R"({"v":2})");

  std::string other = stateindex::testing::TestRecord(ix, "not-k");
  auto wrong = mergeSnapshotState(ix, Root(base), Root(local), Root(origin),
                                  [&](const StateConflict&) -> Result<std::string> { return other; });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "resolved record identity differs from collection key");

  const Error refused("refused by the test");
  auto failed = mergeSnapshotState(ix, Root(base), Root(local), Root(origin),
                                   [&](const StateConflict&) -> Result<std::string> { return Fail(refused); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), refused));
}

TEST_F(StateMergeTest, TopLevelRecordConflict) {
  auto put = [&](const std::string& root, const std::string& data) {
    const std::string record = data.empty() ? "" : stateindex::testing::TestRecord(ix, "settings", data);
    auto next = stateindex::testing::SetHex(ix, root, "settings", record);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : "";
  };
  std::string base = put("", R"({"v":0})");
  std::string local = put(base, R"({"v":1})");
  std::string origin = put(base, "");

  auto undecided = mergeSnapshotState(ix, Root(base), Root(local), Root(origin), nullptr);
  ASSERT_FALSE(undecided);
  EXPECT_EQ(undecided.error().Message(), "resolution required for state record  / settings");
  const auto* sc = As<StateConflict>(undecided.error());
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->Collection, "");
  EXPECT_TRUE(sc->OriginDeleted);
  EXPECT_EQ(sc->ID, stateConflictID("", "settings"));
  EXPECT_NE(As<stateindex::IndexConflict>(undecided.error()), nullptr);
  EXPECT_EQ(As<stateindex::CollectionConflict>(undecided.error()), nullptr);

  auto text = json::Marshal(*sc);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("collection"), std::string::npos);

  auto resolved = mergeSnapshotState(ix, Root(base), Root(local), Root(origin),
                                     [](const StateConflict& c) -> Result<std::string> { return c.conflict.Left; });
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(stateindex::IndexRootHex(*resolved), local);
}

// ---- Previews over a real Doveza ----

class StatePreviewTest : public testing::DovezaFixture {
 protected:
  std::vector<std::string> Previews() const {
    std::vector<std::string> out;
    const std::string root = references::MutationWorkspace(*repo).Layout().LocalRoot;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(statePreviewPrefix)) out.push_back(e.path().string());
    }
    return out;
  }
  std::vector<std::string> ObjectFiles() const {
    std::vector<std::string> out;
    const std::string root = references::MutationWorkspace(*repo).Layout().ObjectsRoot;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StatePreviewTest, PreviewMergesWithoutLeavingObjectsBehind) {
  const auto ws = references::MutationWorkspace(*repo);
  // A base state stored in the Doveza itself, which the preview reads through its fallback.
  const PersistentIndex real = stateindex::NewPersistentIndex(bg, ws.Store());
  std::string record = stateindex::testing::TestRecord(real, "k", R"({"v":0})");
  RecordCollections empty(real, "");
  auto changes = empty.Prepare({{"app_tags", "k", "", record}});
  ASSERT_TRUE(changes) << changes.error().Message();
  auto base = stateindex::testing::ApplyHex(real, "", *changes);
  ASSERT_TRUE(base) << base.error().Message();

  const auto before = ObjectFiles();
  std::string merged;
  auto ran = withStatePreview(bg, ws, [&](const PersistentIndex& preview) -> Status {
    EXPECT_EQ(Previews().size(), 1u);
    auto at = [&](const std::string& data) -> Result<std::string> {
      RecordCollections state(preview, *base);
      auto got = state.Prepare({{"app_tags", "k", record, stateindex::testing::TestRecord(preview, "k", data)}});
      if (!got) return Fail(got.error());
      return stateindex::testing::ApplyHex(preview, *base, *got);
    };
    auto local = at(R"({"v":1})");
    QUILLOMAR_TRY(local);
    auto origin = at(R"({"v":2})");
    QUILLOMAR_TRY(origin);
    auto m = mergeSnapshotState(preview, stateindex::IndexRoot(objects::ObjectIdOfCheckedText(*base)),
                                stateindex::IndexRoot(objects::ObjectIdOfCheckedText(*local)),
                                stateindex::IndexRoot(objects::ObjectIdOfCheckedText(*origin)),
                                [](const StateConflict& c) -> Result<std::string> { return c.conflict.Right; });
    QUILLOMAR_TRY(m);
    merged = stateindex::IndexRootHex(*m);
    RecordCollections state(preview, merged);
    auto got = state.Get("app_tags", "k");
    QUILLOMAR_TRY(got);
    EXPECT_EQ(got->Record.Data, R"({"v":2})");
    return Ok();
  });
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(merged.empty());
  EXPECT_TRUE(Previews().empty());
  EXPECT_EQ(ObjectFiles(), before);
  // What the preview stored is gone with it: the merged root cannot be read from the Doveza.
  EXPECT_FALSE(real.Get(stateindex::testing::IndexRootOf(merged), "app_tags"));
}

TEST_F(StatePreviewTest, EveryWayOutRemovesThePreview) {
  const auto ws = references::MutationWorkspace(*repo);
  const auto before = ObjectFiles();
  const Error failure("preview work failed");

  auto failed = withStatePreview(bg, ws, [&](const PersistentIndex& preview) -> Status {
    stateindex::testing::TestRecord(preview, "k", R"({"v":9})");
    return Fail(failure);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), failure));
  EXPECT_TRUE(Previews().empty());

  EXPECT_THROW((void)withStatePreview(bg, ws,
                                      [&](const PersistentIndex& preview) -> Status {
                                        stateindex::testing::TestRecord(preview, "k", R"({"v":8})");
                                        throw std::runtime_error("unwinding");
                                      }),
               std::runtime_error);
  EXPECT_TRUE(Previews().empty());
  EXPECT_EQ(ObjectFiles(), before);

  // Two previews in a row each get their own directory; the second sees nothing the first stored.
  std::string first;
  ASSERT_TRUE(withStatePreview(bg, ws, [&](const PersistentIndex& preview) -> Status {
    first = stateindex::testing::TestRecord(preview, "k", R"({"v":7})");
    return Ok();
  }));
  ASSERT_TRUE(withStatePreview(bg, ws, [&](const PersistentIndex& preview) -> Status {
    EXPECT_FALSE(stateindex::testing::RecordOfHex(preview, first));
    return Ok();
  }));
}

// Sets or clears the immutable flag of a file; false where the file system or the process cannot.
bool setImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(StatePreviewTest, FailedWorkAndFailedRemovalAreBothReported) {
  const auto ws = references::MutationWorkspace(*repo);
  const Error failure("preview work failed");
  std::string pinned;
  bool pinnable = false;
  auto got = withStatePreview(bg, ws, [&](const PersistentIndex&) -> Status {
    auto previews = Previews();
    if (previews.size() != 1) return Fail(Error("no preview directory"));
    pinned = previews[0] + "/pinned";
    std::ofstream(pinned) << "x";
    pinnable = setImmutable(pinned, true);
    return Fail(failure);
  });
  if (!pinned.empty()) {
    setImmutable(pinned, false);
    std::filesystem::remove_all(std::filesystem::path(pinned).parent_path());
  }
  if (!pinnable) GTEST_SKIP() << "the file system cannot pin a file here";
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), failure));
  EXPECT_NE(got.error().Message().find("preview work failed\n"), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("pinned"), std::string::npos) << got.error().Message();
}

TEST_F(StatePreviewTest, MissingLocalRootFailsBeforeTheWork) {
  auto layout = references::MutationWorkspace(*repo).Layout();
  layout.LocalRoot = dir.Path("nowhere/at/all");
  references::SyncWorkspace ws(layout, repo->objects);
  bool called = false;
  auto got = withStatePreview(bg, ws, [&](const PersistentIndex&) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(got);
  EXPECT_FALSE(called);
  EXPECT_NE(got.error().Message().find("mkdir"), std::string::npos);
}

}  // namespace
}  // namespace quillomar::merge
