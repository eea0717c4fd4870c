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

// A database approval of item "db-1" granting the named tables (each with one column).
portable::CapabilityApproval MergeApproval(uint64_t generation, std::vector<std::string> tables) {
  portable::CapabilityApproval a;
  a.FormatVersion = portable::kCapabilityFormatVersion;
  a.CapabilityID = "db-1";
  a.ReviewedContentRef = std::string(64, 'c');
  a.Permissions.Kind = "database";
  a.Permissions.Database.emplace();
  a.Permissions.Database->Tables.emplace();
  for (std::string& t : tables) {
    std::vector<portable::CapabilityColumnPermission> cols{{std::nullopt, "id", std::string(64, 'a')}};
    a.Permissions.Database->Tables->push_back({"public", std::move(t), std::move(cols)});
  }
  a.AuthorizationGeneration = generation;
  a.OperationID = "op-" + std::to_string(generation);
  a.RequestDigest = std::string(64, 'd');
  a.UpdatedAt = "2024-03-04T05:06:07Z";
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

TEST(MergedApproval, ConcurrentChangesNeedAnExplicitResolution) {
  StateMergeWorld w;
  const Context& ctx = Context::Background();
  const auto commit = [&](const portable::CapabilityApproval& a, std::string parent) {
    testing::CommitSpec s{"capability-approvals", "db-1", *portable::EncodeCanonical(a),
                          parent.empty() ? "create" : "update", parent};
    return w.d.Commit(s);
  };
  // Each state holds at most the approval entry of db-1.
  const auto state = [&](const std::string& revision) {
    w.f.root = "";
    w.f.Put("app_tags", "app_tag_set", "app-1", R"({"formatVersion":1,"id":"app-1","tags":["a"]})");
    if (!revision.empty()) w.d.PutEntry("capability-approvals", "db-1", revision, {revision});
    return NewFolderStateSnapshot(w.f.index, w.f.root);
  };
  const std::string base = commit(MergeApproval(1, {"orders"}), "");
  const std::string localWidened = commit(MergeApproval(1, {"orders", "customers"}), base);
  const std::string originWidened = commit(MergeApproval(1, {"orders", "invoices"}), base);
  const std::string originNarrowed = commit(MergeApproval(2, {}), base);
  const std::string bothOnLocal = commit(MergeApproval(1, {"orders", "customers", "invoices"}), localWidened);

  struct Case {
    const char* name;
    std::string merged, local, origin;
    std::string want;
  };
  const Case cases[] = {
      {"the local revision itself against an unchanged origin", localWidened, localWidened, base, "ok"},
      {"the origin revision against an unchanged local side", originWidened, base, originWidened, "ok"},
      {"side without an approval is skipped", localWidened, localWidened, "", "ok"},
      {"both widened, the local kept", localWidened, localWidened, originWidened,
       "concurrent Data & skills approvals require explicit resolution: table public.customers is outside Doveza "
       "approval"},
      {"both widened, the origin kept", originWidened, localWidened, originWidened,
       "concurrent Data & skills approvals require explicit resolution: table public.invoices is outside Doveza "
       "approval"},
      {"origin narrowed, the local widening kept", localWidened, localWidened, originNarrowed,
       "merge cannot roll back Data & skills approval"},
      {"a later local revision granting both still widens the origin's", bothOnLocal, localWidened, originWidened,
       "concurrent Data & skills approvals require explicit resolution: table public.customers is outside Doveza "
       "approval"},
      {"removed", "", localWidened, originWidened, "merge cannot remove Data & skills approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = state(c.local);
    auto origin = state(c.origin);
    auto merged = state(c.merged);
    EXPECT_EQ(StateMergeOutcome(merged->validateMergedCapabilityApproval(ctx, *local, *origin, "db-1", w.f.Resolver())),
              c.want);
  }
  // The permission refusal stays recognisable under the wrapping.
  auto local = state(localWidened);
  auto origin = state(originWidened);
  auto merged = state(localWidened);
  auto refused = merged->validateMergedCapabilityApproval(ctx, *local, *origin, "db-1", w.f.Resolver());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().Cause(), nullptr);
  EXPECT_EQ(refused.error().Cause()->Message(), "table public.customers is outside Doveza approval");
}

TEST(MergedChanges, OutcomesAndDefinitionsOfBothSidesThroughTheCommitCheck) {
  StateMergeWorld w;
  const auto submit = [&](const OutcomeGroupSnapshot& g) {
    auto changes = w.f.Snapshot()->PrepareOutcomeGroup(w.f.Resolver(), g);
    EXPECT_TRUE(changes) << g.ID << ": " << changes.error().Message();
    if (changes) w.f.PlaceAll(*changes);
    return changes ? *changes : std::vector<stateindex::CollectionChange>{};
  };
  const std::string v1 = w.d.CommitOf("apps", testing::AppDefinitionFor("app-1"));
  ASSERT_FALSE(w.d.Place("apps", "app-1", v1).empty());
  submit(testing::OutcomeVersion("outcome-1"));
  const std::string baseRoot = w.f.root;
  const std::string base = w.FolderCommit({});

  // Local: a new Outcome, a revision of outcome-1 and a changed App.
  submit(testing::OutcomeVersion("outcome-a", {}, "2024-03-16T00:00:00Z"));
  submit(testing::OutcomeVersion("outcome-2a", {"outcome-1"}, "2024-03-16T02:00:00Z"));
  ASSERT_FALSE(w.d.Place("apps", "app-1", w.d.CommitOf("apps", RetitledMergeApp("app-1", "Local"), v1)).empty());
  const std::string localRoot = w.f.root;
  const std::string local = w.FolderCommit({base});
  // Origin: another new Outcome.
  w.f.root = baseRoot;
  const auto originChanges = submit(testing::OutcomeVersion("outcome-b", {}, "2024-03-16T01:00:00Z"));
  const std::string origin = w.FolderCommit({base});

  // The merge starts from the local side and carries the origin's records over.
  w.f.root = localRoot;
  w.f.PlaceAll(originChanges);
  const std::string mergedRoot = w.f.root;
  EXPECT_EQ(w.Transition({local, origin}), "ok");

  // Tampering: dropping the origin's Outcome, reverting the App, leaving two current versions.
  w.f.root = localRoot;
  EXPECT_EQ(w.Transition({local, origin}).rfind("validate merged outcome_order: ", 0), 0u);
  w.f.root = mergedRoot;
  ASSERT_FALSE(w.d.Place("apps", "app-1", v1).empty());
  EXPECT_EQ(w.Transition({local, origin}), "merge dropped the local change to definition app-1");
  // The same revision on the origin side leaves two current versions unless a merged version joins them.
  w.f.root = baseRoot;
  const auto revised = submit(testing::OutcomeVersion("outcome-2b", {"outcome-1"}, "2024-03-16T04:00:00Z"));
  const std::string originRevised = w.FolderCommit({base});
  w.f.root = localRoot;
  w.f.PlaceAll(revised);
  EXPECT_EQ(w.Transition({local, originRevised}),
            "merge leaves 2 current versions of Delivery history outcome-1");
}

TEST(MergedChanges, DerivedIndexesAloneRunTheDataAndSkillsRulesWithoutAMergeBase) {
  StateMergeWorld w;
  w.f.Put("app_tags", "app_tag_set", "app-1", R"({"formatVersion":1,"id":"app-1","tags":["a"]})");
  // Two unrelated histories: looking for their merge base would fail.
  const std::string local = w.FolderCommit({});
  const std::string origin = w.FolderCommit({});
  w.f.Put("derived/definition_names/capabilities", "derived_index", "name", R"({"id":"name"})");
  // The Data & skills rules judged the index entry itself; no merge base was asked for.
  EXPECT_EQ(w.Merge(local, origin), "invalid Data & skills index entry");
}

}  // namespace quillomar::store
