#include "core/PortableContractLib/store/prepare.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include "core/PortableContractLib/store/definitions_testing.h"

namespace quillomar::store {
namespace prepare_test {

using portable::testing::Outcome;
using testing::CommitSpec;
using testing::Definitions;
using testing::StateFixture;

struct ChangeWorld {
  StateFixture f;
  Definitions d{f};

  Result<std::vector<stateindex::CollectionChange>> Prepare(std::vector<DefinitionRevisionChange> changes) {
    return f.Snapshot()->PrepareDefinitions(changes, f.Resolver());
  }
  // Prepares and applies; "ok" or the failure.
  std::string Commit(std::vector<DefinitionRevisionChange> changes) {
    auto prepared = Prepare(std::move(changes));
    if (!prepared) return prepared.error().Message();
    stateindex::RecordCollections c(f.index, f.root);
    auto indexChanges = c.Prepare(*prepared);
    if (!indexChanges) return indexChanges.error().Message();
    auto next = stateindex::testing::ApplyHex(f.index, f.root, *indexChanges);
    if (!next) return next.error().Message();
    f.root = *next;
    return "ok";
  }
  std::string Revision(std::string_view domain, std::string_view id) {
    auto r = f.Snapshot()->DefinitionRevision(domain, id);
    return r && r->Found ? r->Record.RevisionID : std::string();
  }
  // The payload's target of a committed revision.
  std::string Target(std::string_view domain, std::string_view id, std::string_view revision) {
    CommittedDefinition c;
    return ResolveCommittedDefinition(f.Resolver(), revision, domain, id, c) ? c.Commit.TargetHash : std::string();
  }
  std::string Check(std::string_view domain, std::string_view id, std::string_view expected,
                    std::string_view next) {
    return Outcome(validateDefinitionRevisionChange(Context::Background(), f.Resolver(), domain, id, expected, next));
  }
};

}  // namespace prepare_test

using namespace prepare_test;

TEST(DefinitionChanges, PreparingAgainstTheState) {
  ChangeWorld w;
  const std::string app = w.d.CommitOf("apps", testing::AppDefinitionFor("report"));
  ASSERT_EQ(w.Commit({{"apps", "report", "", app}}), "ok");
  const std::string appEntry = w.f.Snapshot()->DefinitionRevision("apps", "report")->ObjectID;

  const std::string update = w.d.CommitOf("apps", testing::AppDefinitionFor("report", w.d.Blob("zip")), app);
  EXPECT_EQ(Outcome(w.Prepare({{"apps", "report", app, update}, {"apps", "report", app, update}})),
            "repeated definition change");
  EXPECT_EQ(Outcome(w.Prepare({{"apps", "report", "", update}})), "definition snapshot changed since preparation");
  EXPECT_EQ(Outcome(w.Prepare({{"apps", "other", app, update}})), "definition snapshot changed since preparation");
  EXPECT_EQ(Outcome(w.Prepare({{"files", "report", app, update}})), "unsupported snapshot definition domain \"files\"");

  // A change to the revision already there is dropped, and so is all derived work.
  auto none = w.Prepare({{"apps", "report", app, app}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Removing an App: one change, from its entry record to nothing.
  auto removal = w.Prepare({{"apps", "report", app, ""}});
  ASSERT_TRUE(removal) << removal.error().Message();
  ASSERT_EQ(removal->size(), 1u);
  EXPECT_EQ((*removal)[0].Collection, "definitions/apps");
  EXPECT_EQ((*removal)[0].Key, "report");
  EXPECT_EQ((*removal)[0].ExpectedObjectID, appEntry);
  EXPECT_EQ((*removal)[0].ObjectID, "");

  // An update stores the entry record with the App's source archive among its objects.
  auto updated = w.Prepare({{"apps", "report", app, update}});
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_EQ(updated->size(), 1u);
  auto record = stateindex::testing::RecordOfHex(w.f.index, (*updated)[0].ObjectID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Kind, "definition_revision");
  EXPECT_EQ(record->Data, R"({"id":"report","revisionId":")" + update + R"("})");
  EXPECT_EQ(record->Objects.size(), 2u);
}

TEST(DefinitionChanges, RemovalsAndDeletions) {
  ChangeWorld w;
  const std::string item = w.d.Item("db-1", "Sales");
  const std::string view = w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "sales"));
  const std::string app = w.d.CommitOf("apps", testing::AppDefinitionFor("report"));
  ASSERT_EQ(w.Commit({{"capabilities", "db-1", "", item}, {"semantic-models", "v1", "", view}, {"apps", "report", "", app}}),
            "ok");

  EXPECT_EQ(w.Check("capabilities", "db-1", item, ""), "Data & skills item cannot be removed; archive it");
  EXPECT_EQ(w.Check("capability-approvals", "db-1", item, ""),
            "Data & skills approval cannot be removed; publish an empty scope");
  EXPECT_EQ(w.Check("semantic-models", "v1", view, ""),
            "semantic-models definition cannot be removed; delete it so its history stays");
  EXPECT_EQ(w.Check("folder-settings", "settings", item, ""), "ok");
  EXPECT_EQ(w.Check("apps", "bad/id", app, ""), "invalid definition identity");

  const std::string appDelete = w.d.Commit({"apps", "report", "", "delete", app});
  EXPECT_EQ(w.Check("apps", "report", app, appDelete), "apps definitions cannot be deleted");

  CommitSpec withDependency{"semantic-models", "v1", "", "delete", view};
  withDependency.dependencies = {w.d.Blob("x")};
  EXPECT_EQ(w.Check("semantic-models", "v1", view, w.d.Commit(withDependency)), "definition deletion lists dependencies");
  const std::string viewDelete = w.d.Commit({"semantic-models", "v1", "", "delete", view});
  EXPECT_EQ(w.Check("semantic-models", "v1", "", viewDelete), "definition deletion does not follow the snapshot entry");

  // Deleting the View drops its name entry in the same change list.
  auto deletion = w.Prepare({{"semantic-models", "v1", view, viewDelete}});
  ASSERT_TRUE(deletion) << deletion.error().Message();
  ASSERT_EQ(deletion->size(), 2u);
  EXPECT_EQ((*deletion)[1].Collection, "derived/definition_names/semantic-models");
  EXPECT_EQ((*deletion)[1].ObjectID, "");
  ASSERT_EQ(w.Commit({{"semantic-models", "v1", view, viewDelete}}), "ok");
  auto deleted = w.f.Snapshot()->DeletedDefinition("semantic-models", "v1", w.f.Resolver());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->RevisionID, viewDelete);

  // A deletion mark is deleted only once.
  const std::string again = w.d.Commit({"semantic-models", "v1", "", "delete", viewDelete});
  EXPECT_EQ(Outcome(w.Prepare({{"semantic-models", "v1", viewDelete, again}})), "definition is already deleted");

  // A restore whose parent is the deletion mark brings the View back.
  CommitSpec restore{"semantic-models", "v1", "", "restore", viewDelete};
  restore.restoreSource = view;
  restore.target = w.Target("semantic-models", "v1", view);
  const std::string restored = w.d.Commit(restore);
  ASSERT_EQ(w.Commit({{"semantic-models", "v1", viewDelete, restored}}), "ok");
  auto live = w.f.Snapshot()->ResolveDefinition("semantic-models", "v1", w.f.Resolver());
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->Found);
  EXPECT_EQ(live->RevisionID, restored);
}

TEST(DefinitionChanges, DescentAndRestores) {
  ChangeWorld w;
  const std::string first = w.d.CommitOf("apps", testing::AppDefinitionFor("report"));
  const std::string second = w.d.CommitOf("apps", testing::AppDefinitionFor("report", w.d.Blob("zip")), first);
  EXPECT_EQ(w.Check("apps", "report", "", first), "ok");
  EXPECT_EQ(w.Check("apps", "report", first, second), "ok");
  EXPECT_EQ(w.Check("apps", "report", "", second), "definition revision does not descend from the snapshot entry");
  EXPECT_EQ(w.Check("apps", "report", second, first), "definition revision does not descend from the snapshot entry");
  EXPECT_EQ(w.Check("apps", "report", first, first), "definition revision does not descend from the snapshot entry");

  // An absent App comes back by restoring its last revision...
  CommitSpec last{"apps", "report", "", "restore", second};
  last.restoreSource = second;
  last.target = w.Target("apps", "report", second);
  const std::string restoreLast = w.d.Commit(last);
  ASSERT_EQ(w.Commit({{"apps", "report", "", restoreLast}}), "ok");
  EXPECT_EQ(w.Revision("apps", "report"), restoreLast);

  // ...but not by restoring an older one on top of it.
  CommitSpec older{"apps", "report", "", "restore", second};
  older.restoreSource = first;
  older.target = w.Target("apps", "report", first);
  EXPECT_EQ(w.Check("apps", "report", "", w.d.Commit(older)),
            "definition revision does not descend from the snapshot entry");
  // A restore whose target is not its source's.
  CommitSpec forged = older;
  forged.target = w.Target("apps", "report", second);
  EXPECT_EQ(w.Check("apps", "report", second, w.d.Commit(forged)), "restore target differs from its source revision");
  // A restore source reached through an object that is no commit.
  const std::string blob = w.d.Blob("not a commit");
  CommitSpec stray{"apps", "report", "", "restore", blob};
  stray.restoreSource = first;
  stray.target = w.Target("apps", "report", first);
  EXPECT_EQ(w.Check("apps", "report", blob, w.d.Commit(stray)), "invalid definition history object");
}

TEST(DefinitionChanges, DataAndSkillsItemLineage) {
  ChangeWorld w;
  const std::string item = w.d.Item("db-1", "Sales");
  EXPECT_EQ(w.Check("capabilities", "db-1", "", item), "ok");
  const std::string continued = w.d.Item("db-1", "Sales", "sales", item);
  EXPECT_EQ(w.Check("capabilities", "db-1", item, continued), "ok");
  EXPECT_EQ(w.Check("capabilities", "db-1", "", continued), "new Data & skills item db-1 cannot continue another history");

  // Another kind on top of the item.
  portable::CapabilityContent content = portable::testing::DataServiceContent();
  portable::CapabilityDefinition service;
  service.FormatVersion = portable::kCapabilityFormatVersion;
  service.ID = "db-1";
  service.Kind = "data_service";
  service.Name = "Sales";
  service.CurrentContentRef = w.d.Blob(*portable::EncodeCanonical(content));
  service.OperationID = "op-service";
  service.RequestDigest = std::string(64, 'd');
  auto deps = portable::CapabilityContentDependencies(content, service);
  ASSERT_TRUE(deps);
  const std::string kindChange = w.d.CommitOf("capabilities", service, item, *deps);
  EXPECT_EQ(w.Check("capabilities", "db-1", item, kindChange), "Data & skills item db-1 changed its id or type in history");
}

TEST(DefinitionChanges, ApprovalsFollowTheirGenerationRule) {
  ChangeWorld w;
  const std::string item = w.d.Item("db-1", "Sales");
  CommittedDefinition committed;
  ASSERT_TRUE(ResolveCommittedDefinition(w.f.Resolver(), item, "capabilities", "db-1", committed));
  const std::string contentRef = portable::DecodeCapabilityDefinition(committed.Payload, "db-1")->CurrentContentRef;
  const std::string approval = w.d.Approval("db-1", item, contentRef);
  EXPECT_EQ(w.Check("capability-approvals", "db-1", "", approval), "ok");

  CommittedDefinition first;
  ASSERT_TRUE(ResolveCommittedDefinition(w.f.Resolver(), approval, "capability-approvals", "db-1", first));
  portable::CapabilityApproval second;
  ASSERT_TRUE(portable::DecodeStrict(first.Payload, second));
  second.AuthorizationGeneration = 2;
  second.OperationID = "approval-first-at-two";
  CommitSpec twoFirst{"capability-approvals", "db-1", *portable::EncodeCanonical(second)};
  twoFirst.dependencies = {item};
  EXPECT_EQ(w.Check("capability-approvals", "db-1", "", w.d.Commit(twoFirst)),
            "initial Data & skills approval generation must be one");
}

TEST(DefinitionChanges, NamesThroughPreparation) {
  ChangeWorld w;
  const std::string a = w.d.Item("a", "North", "a_ns");
  const std::string b = w.d.Item("b", "South", "b_ns");
  ASSERT_EQ(w.Commit({{"capabilities", "a", "", a}, {"capabilities", "b", "", b}}), "ok");

  // A swap in one preparation is accepted.
  const std::string a2 = w.d.Item("a", "South", "a_ns", a);
  const std::string b2 = w.d.Item("b", "North", "b_ns", b);
  ASSERT_EQ(w.Commit({{"capabilities", "a", a, a2}, {"capabilities", "b", b, b2}}), "ok");

  // Taking a name another item holds is a clash naming the holder first.
  const std::string c = w.d.Item("c", "north", "c_ns");
  EXPECT_EQ(Outcome(w.Prepare({{"capabilities", "c", "", c}})),
            "Data & skills items b and c have the same name; rename one");
  // Two new items whose namespaces differ only in case.
  const std::string d = w.d.Item("d", "East", "Reports");
  const std::string e = w.d.Item("e", "West", "reports");
  EXPECT_EQ(Outcome(w.Prepare({{"capabilities", "e", "", e}, {"capabilities", "d", "", d}})),
            "Data & skills items d and e use SQL namespace reports; change one");
}

TEST(DefinitionChanges, CheckingTheEntriesOfACommit) {
  ChangeWorld w;
  const std::string view = w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "sales"));
  const std::string base = w.f.root;
  ASSERT_EQ(w.Commit({{"semantic-models", "v1", "", view}}), "ok");
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDefinitionCollection(Context::Background(), base, "semantic-models",
                                                                 w.f.Resolver())),
            "ok");
  auto before = NewFolderStateSnapshot(w.f.index, base);
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDerivedIndexes(Context::Background(), *before, w.f.Resolver())), "ok");

  // An entry written by hand that skips a revision.
  const std::string middle = w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "sales2"), view);
  const std::string last = w.d.CommitOf("semantic-models", testing::ViewDefinition("v1", "sales3"), middle);
  const std::string committed = w.f.root;
  w.d.Place("semantic-models", "v1", last);
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDefinitionCollection(Context::Background(), committed, "semantic-models",
                                                                 w.f.Resolver())),
            "definition revision does not descend from the snapshot entry");
  // The definition entry moved but the name index did not follow.
  w.d.Place("semantic-models", "v1", middle);
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDefinitionCollection(Context::Background(), committed, "semantic-models",
                                                                 w.f.Resolver())),
            "ok");
  auto beforeMove = NewFolderStateSnapshot(w.f.index, committed);
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDerivedIndexes(Context::Background(), *beforeMove, w.f.Resolver())),
            "Data & skills index differs from its entries");

  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDefinitionInSnapshot(Context::Background(), "semantic-models", "v2", view,
                                                                 w.f.Resolver())),
            "definition is absent from the snapshot");
  EXPECT_EQ(Outcome(w.f.Snapshot()->validateDefinitionInSnapshot(Context::Background(), "semantic-models", "v2", "",
                                                                 w.f.Resolver())),
            "ok");
}

}  // namespace quillomar::store
