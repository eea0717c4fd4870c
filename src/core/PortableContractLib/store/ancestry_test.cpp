#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace ancestry_test {

using portable::testing::Outcome;

// A small Doveza history over one fixture: each commit carries the state root the fixture had when it was made.
struct History {
  testing::StateFixture f;

  std::string Commit(std::vector<std::string> parents, std::string_view domain = "files") {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = std::string(domain);
    c.Operation = "save";
    c.CreatedAt = "2024-01-02T03:04:05Z";
    c.Message = "commit " + std::to_string(++made_);  // distinct identities for equal shapes
    c.TargetHash = f.PutObject(objects::ObjectTypeBlob, "tree");
    c.StateRoot = f.root;
    c.Parents = std::move(parents);
    auto text = objects::canonicalJSON(c);
    return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }
  // Puts one outcome revision record into the current state, so each commit's root differs.
  void Record(std::string_view id) {
    f.Put("outcome_revisions", "outcome_revision", id, R"({"id":")" + std::string(id) + R"(","parentIds":[]})");
  }

 private:
  int made_ = 0;
};

}  // namespace ancestry_test

using namespace ancestry_test;

TEST(FolderAncestry, SnapshotAtACommitOpensItsStateRoot) {
  History h;
  h.Record("r1");
  const std::string first = h.Commit({});
  const std::string firstRoot = h.f.root;
  h.Record("r2");
  const std::string second = h.Commit({first});

  auto current = h.f.Snapshot();
  auto at = current->snapshotAtFolderCommit(first, h.f.Resolver());
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ((*at)->Root(), firstRoot);
  EXPECT_NE((*at)->Root(), current->Root());
  EXPECT_EQ((*at)->Summaries(), nullptr);
  auto r1 = (*at)->Collections().Get("outcome_revisions", "r1");
  auto r2 = (*at)->Collections().Get("outcome_revisions", "r2");
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->Found);
  EXPECT_FALSE(r2->Found);
  auto later = current->snapshotAtFolderCommit(second, h.f.Resolver());
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ((*later)->Root(), current->Root());
}

TEST(FolderAncestry, OnlyDovezaCommitsOpenASnapshot) {
  History h;
  const std::string files = h.Commit({});
  const std::string definition =
      h.f.DefinitionCommit("folder-settings", "settings", R"({"formatVersion":1,"id":"settings"})");
  const std::string blob = h.f.PutObject(objects::ObjectTypeBlob, "{}");
  const std::string garbage = h.f.PutObject(objects::ObjectTypeCommit, R"({"formatVersion":1,"unknown":true})");
  auto snapshot = h.f.Snapshot();
  for (const std::string& id : {definition, blob, garbage}) {
    EXPECT_EQ(Outcome(snapshot->snapshotAtFolderCommit(id, h.f.Resolver())), "history requires a Doveza snapshot");
  }
  // Failures of the read itself are not turned into the refusal.
  std::string upper = files;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Outcome(snapshot->snapshotAtFolderCommit(upper, h.f.Resolver())),
            "immutable object requires a resolver and identity");
  auto missing = snapshot->snapshotAtFolderCommit(std::string(64, 'a'), h.f.Resolver());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();
}

TEST(FolderAncestry, MergeBaseOfForkedHistories) {
  History h;
  h.Record("base");
  const std::string base = h.Commit({});
  const std::string baseRoot = h.f.root;
  h.Record("left");
  const std::string left = h.Commit({base});
  h.Record("right");
  const std::string right = h.Commit({base});
  const std::string leftTip = h.Commit({left});

  auto snapshot = h.f.Snapshot();
  auto merged = snapshot->folderMergeBase(Context::Background(), leftTip, right, h.f.Resolver());
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ((*merged)->Root(), baseRoot);
  // One tip an ancestor of the other: the ancestor is the base.
  auto ancestor = snapshot->folderMergeBase(Context::Background(), base, leftTip, h.f.Resolver());
  ASSERT_TRUE(ancestor) << ancestor.error().Message();
  EXPECT_EQ((*ancestor)->Root(), baseRoot);
}

TEST(FolderAncestry, MergeNeedsOneProvenCommonAncestor) {
  History h;
  const std::string root = h.Commit({});
  const std::string b = h.Commit({root});
  const std::string c = h.Commit({root});
  // Criss-cross: both tips merge b and c, so b and c are both best common ancestors.
  const std::string d = h.Commit({b, c});
  const std::string e = h.Commit({c, b});
  const std::string unrelated = h.Commit({});

  auto snapshot = h.f.Snapshot();
  EXPECT_EQ(Outcome(snapshot->folderMergeBase(Context::Background(), d, e, h.f.Resolver())),
            "merge requires one proven common ancestor");
  EXPECT_EQ(Outcome(snapshot->folderMergeBase(Context::Background(), d, unrelated, h.f.Resolver())),
            "merge requires one proven common ancestor");
  EXPECT_EQ(Outcome(snapshot->folderMergeBase(Context::Background(), "", d, h.f.Resolver())),
            "merge requires one proven common ancestor");
}

TEST(FolderAncestry, MergeAncestryRefusesCommitsOfOtherDomains) {
  History h;
  const std::string definition =
      h.f.DefinitionCommit("folder-settings", "settings", R"({"formatVersion":1,"id":"settings"})");
  const std::string root = h.Commit({});
  // A Doveza commit whose history runs into a definition commit.
  const std::string strayParent = h.Commit({definition});
  const std::string other = h.Commit({root});

  auto snapshot = h.f.Snapshot();
  for (const std::string& tip : {definition, strayParent}) {
    const std::string got = Outcome(snapshot->folderMergeBase(Context::Background(), tip, other, h.f.Resolver()));
    EXPECT_NE(got.find("merge ancestry requires a Doveza snapshot"), std::string::npos) << got;
  }
}

}  // namespace quillomar::store
