#include "core/VersionControlLib/restore/revert.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/application.h"
#include "core/VersionControlLib/restore/restore_testing.h"
#include "core/base/sha256.h"

namespace quillomar::restore {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> itemsOf(const RevertPlan& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan.Items) {
    out.push_back(i.Path + " " + i.Action + " " + i.State + (i.Reason.empty() ? "" : " " + i.Reason) +
                  (i.IsDirectory ? " dir" : ""));
  }
  return out;
}

class Revert : public restore_testing::saves {
 protected:
  scan::ScanOptions options() const { return scan::DefaultScanOptions(); }
  bool applicationPending() { return fs::exists(repo_.layout.LocalRoot + "/file-application"); }
};

TEST_F(Revert, EachChangedPathGetsItsState) {
  const std::string parent = save({}, {{"a.txt", "a1"},
                                       {"del.txt", "d"},
                                       {"Case.txt", "k"},
                                       {"new.txt", "x"},
                                       {"undone.txt", "u1"},
                                       {"same.txt", "s"}});
  // new.txt is first removed here, so the selected Save adds it.
  const std::string base = save({parent}, {{"a.txt", "a1"}, {"del.txt", "d"}, {"Case.txt", "k"},
                                           {"undone.txt", "u1"}, {"same.txt", "s"}});
  const std::string selected = save({base}, {{"a.txt", "a2"},
                                             {"case.txt", "k"},
                                             {"new.txt", "n"},
                                             {"later.txt", "l1"},
                                             {"undone.txt", "u2"},
                                             {"same.txt", "s"},
                                             {"box/in.txt", "in"}},
                                    {"box"});
  const std::string head = save({selected}, {{"a.txt", "a2"},
                                             {"case.txt", "k"},
                                             {"new.txt", "n"},
                                             {"later.txt", "l2"},
                                             {"undone.txt", "u2"},
                                             {"same.txt", "s"},
                                             {"box/in.txt", "in"}},
                                {"box"});
  publish(head);
  disk({{"a.txt", "a2"},
        {"case.txt", "k"},
        {"new.txt", "n unsaved"},
        {"later.txt", "l2"},
        {"undone.txt", "u1"},
        {"same.txt", "s"},
        {"box/in.txt", "in"},
        {"box/extra.txt", "mine"}},
       {"box"});

  auto plan = BuildRevertPlan(bg, repo_, selected, options());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->CommitID, selected);
  EXPECT_EQ(plan->ParentID, base);
  EXPECT_EQ(plan->CurrentCommitID, head);
  EXPECT_EQ(itemsOf(*plan), (std::vector<std::string>{
                                "a.txt replace ready",
                                "box remove conflict This directory contains later or unsaved files. dir",
                                "box/in.txt remove ready",
                                "case.txt replace conflict A filename case change needs a manual check.",
                                "del.txt add_back ready",
                                "later.txt remove conflict This path has later saved changes.",
                                "new.txt remove conflict This path has unsaved changes.",
                                "undone.txt replace already_reverted",
                            }));
  EXPECT_EQ(plan->ReadyCount, 3);
  EXPECT_EQ(plan->ConflictCount, 4);
  EXPECT_EQ(plan->PreviewDigest.size(), 64u);

  // An edit that leaves every state as it was still changes the digest: the observed content is part of it.
  put("later.txt", "l3");
  auto again = BuildRevertPlan(bg, repo_, selected, options());
  ASSERT_TRUE(again);
  EXPECT_EQ(itemsOf(*again), itemsOf(*plan));
  EXPECT_NE(again->PreviewDigest, plan->PreviewDigest);

  struct Case {
    std::string name, current, digest, want;
  };
  const std::vector<Case> cases = {
      {"no expected head", "", again->PreviewDigest, "the Doveza changed before this save finished"},
      {"another head", base, again->PreviewDigest, "the Doveza changed before this save finished"},
      {"empty digest", head, "", "Revert preview changed; reopen the preview before continuing"},
      {"old digest", head, plan->PreviewDigest, "Revert preview changed; reopen the preview before continuing"},
      {"conflicts", head, again->PreviewDigest,
       "Revert blocked: affected files have changed; review the current files first"},
  };
  for (const auto& c : cases) {
    auto got = PrepareRevertWorkingTree(bg, repo_, selected, c.current, c.digest, options());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  auto changed = PrepareRevertWorkingTree(bg, repo_, selected, "", again->PreviewDigest, options());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrFolderChanged()));
  EXPECT_EQ(get("a.txt"), "a2");
  EXPECT_FALSE(applicationPending());
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST_F(Revert, OnlySavesWithOneParentInTheCurrentHistory) {
  const std::string first = save({}, {{"a.txt", "1"}});
  const std::string second = save({first}, {{"a.txt", "2"}});
  const std::string side = save({first}, {{"a.txt", "side"}});
  const std::string merge = save({second, side}, {{"a.txt", "2"}});
  publish(merge);
  const std::string off = save({second}, {{"a.txt", "off"}});
  ASSERT_TRUE(repository::importFileCommitObject(bg, repo_, off));

  struct Case {
    std::string name, commit, want;
  };
  const std::vector<Case> cases = {
      {"first Save", first, "select a saved file change with one parent to revert"},
      {"merge Save", merge, "select a saved file change with one parent to revert"},
      {"not in the history", off, "selected change is not in this Doveza's current history"},
      // Saves are stored under their lower-case id: another spelling names none.
      {"upper-case spelling", upper(second), "object hash mismatch: " + upper(second)},
  };
  for (const auto& c : cases) {
    RevertPlan partial;
    auto got = buildRevertPlan(bg, repo_, c.commit, options(), &partial);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(partial.CommitID, c.commit);
  }
  auto ok = BuildRevertPlan(bg, repo_, side, options());
  ASSERT_TRUE(ok) << ok.error().Message();
}

class RevertApplied : public Revert {
 protected:
  void SetUp() override {
    Revert::SetUp();
    const std::string parent = save({}, {{"a.txt", "a1"}, {"d.txt", "d"}});
    selected_ = save({parent}, {{"a.txt", "a2"}, {"n.txt", "n"}});
    head_ = save({selected_}, {{"a.txt", "a2"}, {"n.txt", "n"}, {"z.txt", "z"}});
    publish(head_);
    disk({{"a.txt", "a2"}, {"n.txt", "n"}, {"z.txt", "z"}});
  }
  void TearDown() override {
    checkout::setFileApplicationHookForTesting(nullptr);
    repo_.afterRevertCompletion = nullptr;
    Revert::TearDown();
  }
  Result<RevertPreparation> prepare() {
    auto plan = BuildRevertPlan(bg, repo_, selected_, options());
    EXPECT_TRUE(plan) << plan.error().Message();
    if (!plan) return Fail(plan.error());
    return PrepareRevertWorkingTree(bg, repo_, selected_, head_, plan->PreviewDigest, options());
  }
  std::string selected_, head_;
};

TEST_F(RevertApplied, TheRevertLeavesUnsavedChangesAndNoJournal) {
  auto done = prepare();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Warning, "");
  ASSERT_TRUE(done->Status.has_value());
  EXPECT_EQ(done->Status->HeadCommitID, head_);
  EXPECT_EQ(done->Status->ChangedFileCount, 3);
  EXPECT_EQ(get("a.txt"), "a1");
  EXPECT_EQ(get("d.txt"), "d");
  EXPECT_FALSE(exists("n.txt"));
  EXPECT_EQ(get("z.txt"), "z");
  EXPECT_FALSE(applicationPending());

  auto plan = BuildRevertPlan(bg, repo_, selected_, options());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->ReadyCount, 0);
  auto twice = PrepareRevertWorkingTree(bg, repo_, selected_, head_, plan->PreviewDigest, options());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "these file changes are already reverted");
}

TEST_F(RevertApplied, AFailedApplicationIsRolledBack) {
  checkout::setFileApplicationHookForTesting([](std::string_view step, std::string_view key) -> Status {
    if (step == "write" && key == "d.txt") return Failf("disk full");
    return Ok();
  });
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(get("a.txt"), "a2");
  EXPECT_EQ(get("n.txt"), "n");
  EXPECT_FALSE(exists("d.txt"));
  EXPECT_FALSE(applicationPending());
}

TEST_F(RevertApplied, AFailureAfterCompletionKeepsTheRevertedFiles) {
  repo_.afterRevertCompletion = [] { return Status(Fail(Error("stopped after completion"))); };
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stopped after completion");
  EXPECT_EQ(get("a.txt"), "a1");
  EXPECT_EQ(get("d.txt"), "d");
  EXPECT_FALSE(applicationPending());
}

TEST(RevertDigest, IsTheCompactEncodingWithHTMLEscapes) {
  RevertPlan plan;
  plan.PreviewDigest = "ignored";
  plan.CommitID = "c";
  plan.ParentID = "p";
  plan.CurrentCommitID = "h";
  plan.Items.push_back({"<a&b>", "replace", "ready", "", false});
  plan.ReadyCount = 1;
  checkout::VersionSet observed;
  filetree::FileVersion w;
  w.Path = "<a&b>";
  w.NormalizedPath = "k";
  w.ContentHash = "h1";
  observed["k"] = w;
  const std::string want =
      R"({"Plan":{"previewDigest":"","commitId":"c","parentId":"p","currentCommitId":"h","items":[{"path":)"
      R"("\u003ca\u0026b\u003e","action":"replace","state":"ready","isDirectory":false}],"readyCount":1,)"
      R"("conflictCount":0},"Observed":{"k":{"ID":"","Path":"\u003ca\u0026b\u003e","NormalizedPath":"k",)"
      R"("FileType":"","SizeBytes":0,"ModifiedAt":"","ContentHash":"h1","ManifestHash":"","IsBinary":false,)"
      R"("IsDirectory":false,"Metadata":null}}})";
  auto digest = revertPreviewDigest(plan, observed);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Sha256Hex(want));

  RevertPlan empty;
  auto none = revertPreviewDigest(empty, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Sha256Hex(R"({"Plan":{"previewDigest":"","commitId":"","parentId":"","currentCommitId":"",)"
                             R"("items":[],"readyCount":0,"conflictCount":0},"Observed":{}})"));
}

}  // namespace
}  // namespace quillomar::restore
