#include "core/PortableContractLib/store/approvals.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace approvals_test {

using portable::CapabilityApproval;
using portable::CapabilityPermissions;
using portable::testing::Outcome;

const std::string kColumnDigest(64, 'a');

CapabilityPermissions Database(std::vector<portable::CapabilityTablePermission> tables) {
  CapabilityPermissions p;
  p.Kind = "database";
  p.Database.emplace();
  p.Database->Tables = std::move(tables);
  return p;
}
portable::CapabilityTablePermission Table(std::string name, std::vector<std::string> columns) {
  std::vector<portable::CapabilityColumnPermission> cols;
  for (std::string& c : columns) cols.push_back({std::nullopt, std::move(c), kColumnDigest});
  return {"public", std::move(name), std::move(cols)};
}
CapabilityPermissions Tools() {
  CapabilityPermissions p;
  p.Kind = "tools";
  p.Tools.emplace();
  p.Tools->Tools = std::vector<portable::CapabilityToolPermission>{};
  return p;
}

CapabilityApproval Approval(uint64_t generation, CapabilityPermissions permissions,
                            std::string reviewed = std::string(64, 'c')) {
  CapabilityApproval a;
  a.FormatVersion = portable::kCapabilityFormatVersion;
  a.CapabilityID = "sales";
  a.ReviewedContentRef = std::move(reviewed);
  a.Permissions = std::move(permissions);
  a.AuthorizationGeneration = generation;
  a.OperationID = "op-1";
  a.RequestDigest = std::string(64, 'd');
  a.UpdatedAt = "2024-03-04T05:06:07Z";
  return a;
}

// A definition commit with every member under the test's control (the fixture's commits have no dependencies and
// at most one parent).
std::string Commit(testing::StateFixture& f, std::string_view domain, std::string_view entity,
                   std::string_view operation, std::vector<std::string> parents, std::string_view payload,
                   std::vector<std::string> dependencies = {}) {
  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = std::string(domain);
  c.EntityID = std::string(entity);
  c.Operation = std::string(operation);
  c.CreatedAt = "2024-01-02T03:04:05Z";
  c.Parents = std::move(parents);
  c.ObjectDependencies = std::move(dependencies);
  if (operation != "delete") c.TargetHash = f.PutObject(objects::ObjectTypeBlob, payload);
  return f.PutObject(objects::ObjectTypeCommit, *objects::canonicalJSON(c));
}

}  // namespace approvals_test

using namespace approvals_test;

TEST(CapabilityApprovalTransitions, GenerationFollowsNarrowing) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const CapabilityPermissions wide = Database({Table("orders", {"id", "total"}), Table("customers", {"id"})});
  const CapabilityPermissions lessColumns = Database({Table("orders", {"id"}), Table("customers", {"id"})});
  const CapabilityPermissions moreTables =
      Database({Table("orders", {"id", "total"}), Table("customers", {"id"}), Table("items", {"sku"})});
  struct Case {
    std::string name;
    std::optional<CapabilityApproval> previous;
    CapabilityApproval next;
    std::string want;
  };
  CapabilityApproval renamed = Approval(1, wide);
  renamed.CapabilityID = "other";
  const Case cases[] = {
      {"first", std::nullopt, Approval(1, wide), "ok"},
      {"first of generation two", std::nullopt, Approval(2, wide),
       "initial Data & skills approval generation must be one"},
      {"generation zero is invalid before anything else", std::nullopt, Approval(0, wide),
       "invalid Data & skills approval identity"},
      {"unchanged", Approval(4, wide), Approval(4, wide), "ok"},
      {"added table keeps the generation", Approval(4, wide), Approval(4, moreTables), "ok"},
      {"added table cannot raise it", Approval(4, wide), Approval(5, moreTables),
       "Data & skills approval generation does not match permission change"},
      {"dropped column needs the next generation", Approval(4, wide), Approval(4, lessColumns),
       "Data & skills approval generation does not match permission change"},
      {"dropped column", Approval(4, wide), Approval(5, lessColumns), "ok"},
      {"dropped column cannot skip one", Approval(4, wide), Approval(6, lessColumns),
       "Data & skills approval generation does not match permission change"},
      {"kind change needs the next generation", Approval(4, wide), Approval(4, Tools()),
       "Data & skills approval generation does not match permission change"},
      {"kind change", Approval(4, wide), Approval(5, Tools()), "ok"},
      {"reviewed content alone keeps it", Approval(4, wide), Approval(4, wide, std::string(64, 'e')), "ok"},
      {"reviewed content alone cannot raise it", Approval(4, wide), Approval(5, wide, std::string(64, 'e')),
       "Data & skills approval generation does not match permission change"},
      {"narrowing at the last generation", Approval(top, wide), Approval(top, lessColumns),
       "Data & skills approval generation exhausted"},
      {"widening at the last generation", Approval(top, wide), Approval(top, moreTables), "ok"},
      {"identity", Approval(1, wide), renamed, "Data & skills approval identity cannot change"},
      {"invalid previous", Approval(0, wide), Approval(1, wide), "invalid Data & skills approval identity"},
  };
  for (const Case& c : cases) {
    const Status got = ValidateCapabilityApprovalTransition(c.previous ? &*c.previous : nullptr, c.next);
    EXPECT_EQ(Outcome(got), c.want) << c.name;
  }
}

TEST(CapabilityApprovalResources, ProvesTheReviewedItem) {
  testing::StateFixture f;
  const auto blob = [&](std::string_view bytes) { return f.PutObject(objects::ObjectTypeBlob, bytes); };
  const std::string database = blob(*portable::EncodeCanonical(portable::testing::DatabaseContent()));
  const std::string dataService = blob(*portable::EncodeCanonical(portable::testing::DataServiceContent()));
  const auto itemRevision = [&](std::string contentRef, std::string kind) {
    portable::CapabilityDefinition d;
    d.FormatVersion = portable::kCapabilityFormatVersion;
    d.ID = "sales";
    d.Kind = std::move(kind);
    d.Name = "Sales";
    d.CurrentContentRef = std::move(contentRef);
    d.OperationID = "op-1";
    d.RequestDigest = std::string(64, 'd');
    return f.DefinitionCommit("capabilities", "sales", *portable::EncodeCanonical(d));
  };
  const std::string item = itemRevision(database, "database");
  const std::string serviceItem = itemRevision(dataService, "data_service");
  const CapabilityPermissions grant = Database({Table("orders", {"id"})});

  struct Case {
    std::string name;
    CapabilityApproval approval;
    std::vector<std::string> dependencies;
    std::string want;
  };
  const Case cases[] = {
      {"reviewed item", Approval(1, grant, database), {item}, "ok"},
      {"no provenance", Approval(1, grant, database), {}, "approval requires its reviewed resource provenance"},
      {"two provenances", Approval(1, grant, database), {item, serviceItem},
       "approval requires its reviewed resource provenance"},
      {"other content", Approval(1, grant, dataService), {item}, "approval content does not match reviewed resource"},
      {"permissions of another kind", Approval(1, grant, dataService), {serviceItem},
       "Data & skills item permissions have the wrong type"},
      {"provenance is no item revision", Approval(1, grant, database), {database},
       "committed definition object kind differs"},
  };
  for (const Case& c : cases) {
    const std::string revision = Commit(f, kCapabilityApprovalsDomain, "sales", "create", {},
                                        *portable::EncodeCanonical(c.approval), c.dependencies);
    CommittedDefinition committed;
    ASSERT_TRUE(ResolveCommittedDefinition(f.Resolver(), revision, kCapabilityApprovalsDomain, "sales", committed))
        << c.name;
    auto got = ResolveCapabilityApprovalResource(f.Resolver(), committed);
    EXPECT_EQ(Outcome(got), c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->CurrentContentRef, database);
    }
  }

  // The provenance is counted before any item is read: a resolver that fails every read is not reached.
  CommittedDefinition bare;
  bare.Payload = *portable::EncodeCanonical(Approval(1, grant, database));
  const ObjectResolver failing = [](std::string_view) -> Result<ResolvedObject> { return Fail(Error("read")); };
  EXPECT_EQ(Outcome(ResolveCapabilityApprovalResource(failing, bare)),
            "approval requires its reviewed resource provenance");
  // A payload member the approval does not declare is refused.
  bare.Payload.insert(1, R"("extra":1,)");
  EXPECT_EQ(Outcome(ResolveCapabilityApprovalResource(failing, bare)).rfind("decode portable payload: ", 0), 0u);
}

TEST(CapabilityApprovalHistory, WalksOneLinearChain) {
  testing::StateFixture f;
  const std::string payload = *portable::EncodeCanonical(Approval(1, Tools()));
  const auto commit = [&](std::string_view operation, std::vector<std::string> parents,
                          std::string_view entity = "sales") {
    return Commit(f, kCapabilityApprovalsDomain, entity, operation, std::move(parents), payload);
  };
  const std::string first = commit("create", {});
  const std::string second = commit("update", {first});
  const std::string third = commit("update", {second});
  const std::string elsewhere = commit("create", {}, "other");
  const std::string side = commit("update", {elsewhere}, "other");
  const std::string merge = commit("update", {second, side});
  const std::string afterMerge = commit("update", {merge});
  const std::string fromOther = commit("update", {elsewhere});  // an "update" of sales on top of another approval
  const std::string notACommit = f.PutObject(objects::ObjectTypeBlob, payload);
  const std::string dangling = std::string(64, 'f');

  struct Case {
    std::string name, start, sought, want;
  };
  const Case cases[] = {
      {"itself", third, third, "true"},
      {"parent", third, second, "true"},
      {"root", third, first, "true"},
      {"descendant is no ancestor", first, third, "false"},
      {"unrelated", third, elsewhere, "false"},
      {"empty start", "", first, "false"},
      {"sought before the merge is reached", afterMerge, merge, "true"},
      {"merge commit", afterMerge, first, "Data & skills approval requires linear revision history"},
      {"commit of another approval", fromOther, first, "invalid portable definition identity"},
      {"blob", notACommit, first, "invalid Data & skills approval history"},
      {"upper-case start", [&] {
         std::string s = third;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), first, "immutable object requires a resolver and identity"},
  };
  for (const Case& c : cases) {
    auto got = capabilityApprovalDescends(Context::Background(), c.start, c.sought, "sales", f.Resolver());
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().Message(), c.want) << c.name;
  }
  auto missing = capabilityApprovalDescends(Context::Background(), dangling, first, "sales", f.Resolver());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = capabilityApprovalDescends(ctx, third, first, "sales", f.Resolver());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled()));
}

}  // namespace quillomar::store
