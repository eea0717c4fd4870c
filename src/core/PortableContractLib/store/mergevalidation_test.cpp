#include <gtest/gtest.h>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace mergevalidation_test {

std::string StateMergeOutcome(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

struct StateMergeWorld {
  testing::OutcomeState f;
  testing::Definitions d{f};

  // A Doveza commit of the current root.
  std::string FolderCommit(std::vector<std::string> parents) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2024-01-02T03:04:05Z";
    c.Message = "commit " + std::to_string(++made);
    c.TargetHash = f.PutObject(objects::ObjectTypeBlob, "tree");
    c.StateRoot = f.root;
    c.Parents = std::move(parents);
    auto text = objects::canonicalJSON(c);
    return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }
  // The current root as the merged state of `first` (local) and `second` (origin).
  std::string Merge(std::string_view first, std::string_view second) {
    return StateMergeOutcome(
        f.Snapshot()->validateMergedChanges(Context::Background(), first, second, f.Resolver()));
  }
  std::string Transition(const std::vector<std::string>& parents) {
    const Context& ctx = Context::Background();
    return StateMergeOutcome(f.Snapshot()->ValidateCommitTransition(&ctx, parents, f.Resolver()));
  }
  int made = 0;
};

// An App definition that differs from the fixture's by its title.
portable::AppDefinition RetitledMergeApp(std::string id, std::string title) {
  portable::AppDefinition a = testing::AppDefinitionFor(std::move(id));
  a.Title = std::move(title);
  return a;
}

}  // namespace mergevalidation_test

using namespace mergevalidation_test;

TEST(MergedChanges, EqualParentsFailBeforeAnyRead) {
  StateMergeWorld w;
  int reads = 0;
  ObjectResolver counting = [&](std::string_view id) -> Result<ResolvedObject> {
    ++reads;
    return w.f.Resolver()(id);
  };
  const std::string parent(64, 'a');
  const Context& ctx = Context::Background();
  EXPECT_EQ(StateMergeOutcome(w.f.Snapshot()->ValidateCommitTransition(&ctx, {parent, parent}, counting)),
            "merge parents must be distinct");
  EXPECT_EQ(reads, 0);
}

TEST(MergedChanges, CollectionRulesByName) {
  struct Case {
    const char* collection;
    const char* want;
  };
  const Case cases[] = {
      {"confirmation_history", "per-result confirmation history cannot be introduced by a merge"},
      {"confirmation_history/result-1", "per-result confirmation history cannot be introduced by a merge"},
      {"outcome_groups/extra", "invalid business collection outcome_groups/extra"},
      {"derived/definition_names/apps", "unknown derived collection"},
      {"derived/unknown", "unknown derived collection"},
      {"definitions", "invalid definition collection"},
      {"definitions/unknown", "unsupported snapshot definition domain \"unknown\""},
      // A retired collection may still differ between a merged state and one of its parents.
      {"rounds", "ok"},
      {"something_new", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    StateMergeWorld w;
    w.f.Put("app_tags", "app_tag_set", "app-1", R"({"formatVersion":1,"id":"app-1","tags":["a"]})");
    const std::string base = w.FolderCommit({});
    const std::string local = w.FolderCommit({base});
    const std::string origin = w.FolderCommit({base});
    w.f.Put(c.collection, "thing", "k1", R"({"id":"k1"})");
    EXPECT_EQ(w.Merge(local, origin), c.want);
  }
}

TEST(MergedChanges, DefinitionsKeepEachSidesChange) {
  StateMergeWorld w;
  const std::string v1 = w.d.CommitOf("apps", testing::AppDefinitionFor("app-1"));
  ASSERT_FALSE(w.d.Place("apps", "app-1", v1).empty());
  const std::string baseRoot = w.f.root;
  const std::string base = w.FolderCommit({});
  const std::string unchanged = w.FolderCommit({base});
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Local"), v1)).empty());
  const std::string changedRoot = w.f.root;
  const std::string changed = w.FolderCommit({base});

  // Keeping the change passes whichever side made it; the commit check accepts the merge as well.
  EXPECT_EQ(w.Merge(changed, unchanged), "ok");
  EXPECT_EQ(w.Merge(unchanged, changed), "ok");
  EXPECT_EQ(w.Transition({changed, unchanged}), "ok");

  // Reverting to the base entry drops the change; the message names the side that made it.
  w.f.root = baseRoot;
  EXPECT_EQ(w.Merge(changed, unchanged), "merge dropped the local change to definition app-1");
  EXPECT_EQ(w.Merge(unchanged, changed), "merge dropped the origin change to definition app-1");
  EXPECT_EQ(w.Transition({changed, unchanged}), "merge dropped the local change to definition app-1");

  // Both sides made the same change and the merge kept it.
  w.f.root = changedRoot;
  const std::string again = w.FolderCommit({base});
  EXPECT_EQ(w.Merge(changed, again), "ok");

  // An entry neither side holds, where only the local side changed the App, still drops the local change.
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Neither"), v1)).empty());
  EXPECT_EQ(w.Merge(changed, unchanged), "merge dropped the local change to definition app-1");

  // Both sides changed the App differently: an entry that follows neither is no resolution of theirs.
  w.f.root = baseRoot;
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Origin"), v1)).empty());
  const std::string otherChange = w.FolderCommit({base});
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Neither"), v1)).empty());
  EXPECT_NE(w.Merge(changed, otherChange), "ok");
}

TEST(MergedChanges, DefinitionsNeedOneMergeBase) {
  StateMergeWorld w;
  const std::string v1 = w.d.CommitOf("apps", testing::AppDefinitionFor("app-1"));
  ASSERT_FALSE(w.d.Place("apps", "app-1", v1).empty());
  // Two unrelated histories have no common ancestor to tell which side changed a definition.
  const std::string local = w.FolderCommit({});
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Other"), v1)).empty());
  const std::string origin = w.FolderCommit({});
  w.f.root = "";
  ASSERT_FALSE(w.d.Place("apps", "app-2", w.d.CommitOf("apps", testing::AppDefinitionFor("app-2"))).empty());
  EXPECT_EQ(w.Merge(local, origin), "merge requires one proven common ancestor");
}

TEST(DefinitionNameClashesTest, AlikeNamesChangedOnBothSides) {
  StateMergeWorld w;
  const Context& ctx = Context::Background();
  ASSERT_FALSE(w.d.Place("capabilities", "db-0", w.d.Item("db-0", "Base", "base")).empty());
  const std::string baseRoot = w.f.root;
  const std::string db1 = w.d.Item("db-1", "Sales", "one");
  ASSERT_FALSE(w.d.Place("capabilities", "db-1", db1).empty());
  const std::string localRoot = w.f.root;
  w.f.root = baseRoot;
  ASSERT_FALSE(w.d.Place("capabilities", "db-2", w.d.Item("db-2", "Sales", "two")).empty());
  const std::string originRoot = w.f.root;
  // The origin also changed the local item (renamed it), so renaming settles nothing the local side did alone.
  ASSERT_FALSE(w.d.Place("capabilities", "db-1", w.d.Item("db-1", "Other", "one", db1)).empty());
  const std::string originTouchedRoot = w.f.root;

  auto base = NewFolderStateSnapshot(w.f.index, baseRoot);
  auto local = NewFolderStateSnapshot(w.f.index, localRoot);
  auto origin = NewFolderStateSnapshot(w.f.index, originRoot);
  auto clashes = DefinitionNameClashes(ctx, *base, *local, *origin, "capabilities", w.f.Resolver());
  ASSERT_TRUE(clashes) << clashes.error().Message();
  ASSERT_EQ(clashes->size(), 1u);
  EXPECT_EQ((*clashes)[0].Domain, "capabilities");
  EXPECT_EQ((*clashes)[0].LocalID, "db-1");
  EXPECT_EQ((*clashes)[0].OriginID, "db-2");

  auto touched = NewFolderStateSnapshot(w.f.index, originTouchedRoot);
  clashes = DefinitionNameClashes(ctx, *base, *local, *touched, "capabilities", w.f.Resolver());
  ASSERT_TRUE(clashes) << clashes.error().Message();
  EXPECT_TRUE(clashes->empty());

  // Nothing changed on the origin side: no clash.
  clashes = DefinitionNameClashes(ctx, *base, *local, *base, "capabilities", w.f.Resolver());
  ASSERT_TRUE(clashes) << clashes.error().Message();
  EXPECT_TRUE(clashes->empty());
}

}  // namespace quillomar::store
