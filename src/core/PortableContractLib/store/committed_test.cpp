#include "core/PortableContractLib/store/committed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "core/PortableContractLib/model/definitions.h"
#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace committed_test {

constexpr std::string_view kSettings = R"({"formatVersion":1,"id":"settings"})";

std::string Resolve(const ObjectResolver& resolver, std::string_view revision, std::string_view domain,
                    std::string_view id, CommittedDefinition* got = nullptr) {
  CommittedDefinition out;
  auto status = ResolveCommittedDefinition(resolver, revision, domain, id, out);
  if (got) *got = out;
  return portable::testing::Outcome(status);
}

// A commit object written as given (for commits the fixture's helper would not write).
std::string PutCommit(testing::StateFixture& f, const commit::SharedCommit& c) {
  auto text = objects::canonicalJSON(c);
  return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
}

commit::SharedCommit SettingsCommit(std::string_view target) {
  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = "folder-settings";
  c.EntityID = "settings";
  c.Operation = "create";
  c.CreatedAt = "2024-01-02T03:04:05Z";
  c.TargetHash = std::string(target);
  return c;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace committed_test

using namespace committed_test;
using testing::StateFixture;

TEST(CommittedDefinitions, ResolvesALiveRevision) {
  StateFixture f;
  const std::string revision = f.DefinitionCommit("folder-settings", "settings", kSettings);
  CommittedDefinition got;
  ASSERT_EQ(Resolve(f.Resolver(), revision, "folder-settings", "settings", &got), "ok");
  EXPECT_EQ(got.Commit.Domain, "folder-settings");
  EXPECT_EQ(got.Commit.EntityID, "settings");
  EXPECT_EQ(got.Payload, kSettings);
  EXPECT_EQ(got.Summary.Domain, "folder-settings");
  EXPECT_EQ(got.Summary.Identity, "settings");
}

TEST(CommittedDefinitions, IdentityIsCheckedBeforeTheResolverRuns) {
  StateFixture f;
  const std::string revision = f.DefinitionCommit("folder-settings", "settings", kSettings);
  std::atomic<int> calls{0};
  ObjectResolver counting = [&](std::string_view id) -> Result<ResolvedObject> {
    ++calls;
    return f.Resolver()(id);
  };
  struct Case {
    std::string revision, id;
  };
  for (const Case& c : {Case{Upper(revision), "settings"}, Case{revision.substr(1), "settings"},
                        Case{revision + "0", "settings"}, Case{"", "settings"}, Case{revision, ""},
                        Case{revision, " settings"}, Case{revision, "a/b"}}) {
    EXPECT_EQ(Resolve(counting, c.revision, "folder-settings", c.id),
              "committed definition requires a resolver and identity")
        << c.revision << " " << c.id;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Resolve(nullptr, revision, "folder-settings", "settings"),
            "committed definition requires a resolver and identity");
  // The domain is not looked at by this step: an unknown domain reaches the commit checks.
  EXPECT_EQ(Resolve(counting, revision, "widgets", "settings"),
            "committed definition revision has a different identity or no live target");
}

TEST(CommittedDefinitions, RefusesObjectsOfAnotherKindOrIdentity) {
  StateFixture f;
  const std::string blob = f.PutObject(objects::ObjectTypeBlob, kSettings);
  const std::string settings = f.DefinitionCommit("folder-settings", "settings", kSettings);
  const std::string otherID = f.DefinitionCommit("folder-settings", "other", R"({"formatVersion":1,"id":"other"})");
  const std::string otherDomain = f.DefinitionCommit("semantic-models", "settings", kSettings);
  const std::string targetIsCommit = PutCommit(f, SettingsCommit(settings));
  const std::string upperTarget = PutCommit(f, SettingsCommit(Upper(f.PutObject("blob", kSettings))));
  commit::SharedCommit badTime = SettingsCommit(blob);
  badTime.CreatedAt = "yesterday";
  const std::string invalidCommit = PutCommit(f, badTime);
  commit::SharedCommit parented = SettingsCommit(blob);
  parented.Parents = {settings};
  const std::string createWithParent = PutCommit(f, parented);
  const std::string missing(64, 'a');

  struct Case {
    std::string name, revision, want;
  };
  const Case cases[] = {
      {"blob", blob, "committed definition object kind differs"},
      {"target is a commit", targetIsCommit, "committed definition object kind differs"},
      {"other identity", otherID, "committed definition revision has a different identity or no live target"},
      {"other domain", otherDomain, "committed definition revision has a different identity or no live target"},
      {"upper-case target", upperTarget, "committed definition revision has a different identity or no live target"},
      {"ref commit rule", invalidCommit, "invalid portable commit createdAt"},
      {"create with a parent", createWithParent, "portable create commit cannot have a parent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(f.Resolver(), c.revision, "folder-settings", "settings"), c.want) << c.name;
  }
  CommittedDefinition out;
  auto absent = ResolveCommittedDefinition(f.Resolver(), missing, "folder-settings", "settings", out);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNotExist())) << absent.error().Message();

  // A missing target passes the resolver's failure through.
  const std::string noTarget = PutCommit(f, SettingsCommit(std::string(64, 'b')));
  auto gone = ResolveCommittedDefinition(f.Resolver(), noTarget, "folder-settings", "settings", out);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotExist())) << gone.error().Message();
}

TEST(CommittedDefinitions, DeleteCommitGivesDeletedWithTheCommit) {
  StateFixture f;
  const std::string created = f.DefinitionCommit("folder-settings", "settings", kSettings);
  const std::string deleted =
      f.DefinitionCommit("folder-settings", "settings", "", "delete", created, "2024-05-06T07:08:09Z");
  CommittedDefinition got;
  auto status = ResolveCommittedDefinition(f.Resolver(), deleted, "folder-settings", "settings", got);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().SameAs(ErrDefinitionDeleted()));
  EXPECT_EQ(status.error().Message(), "definition is deleted");
  EXPECT_TRUE(Is(Errorf("load settings: %w", status.error()), ErrDefinitionDeleted()));
  EXPECT_EQ(got.Commit.Operation, "delete");
  EXPECT_EQ(got.Commit.Parents, std::vector<std::string>{created});
  EXPECT_EQ(got.Commit.CreatedAt, "2024-05-06T07:08:09Z");
  EXPECT_TRUE(got.Payload.empty());
  EXPECT_TRUE(got.Summary.Domain.empty());
}

TEST(CommittedDefinitions, PayloadFailuresComeFromTheDomainValidator) {
  StateFixture f;
  // Another identity inside the payload than the commit names.
  const std::string mismatched =
      f.DefinitionCommit("folder-settings", "settings", R"({"formatVersion":1,"id":"other"})");
  CommittedDefinition got;
  auto status = ResolveCommittedDefinition(f.Resolver(), mismatched, "folder-settings", "settings", got);
  ASSERT_FALSE(status);
  auto direct = portable::DecodeAndValidate("folder-settings", R"({"formatVersion":1,"id":"other"})", "settings");
  ASSERT_FALSE(direct);
  EXPECT_EQ(status.error().Message(), direct.error().Message());
  EXPECT_FALSE(Is(status.error(), ErrNotExist()));
  EXPECT_FALSE(Is(status.error(), ErrDefinitionDeleted()));
}

TEST(CommittedDefinitions, CommitMembersNotDeclaredAreIgnored) {
  StateFixture f;
  const std::string blob = f.PutObject(objects::ObjectTypeBlob, kSettings);
  auto text = objects::canonicalJSON(SettingsCommit(blob));
  ASSERT_TRUE(text);
  std::string withExtra = *text;
  withExtra.insert(1, R"("addedLater":{"x":1},)");
  const std::string revision = f.PutObject(objects::ObjectTypeCommit, withExtra);
  CommittedDefinition got;
  ASSERT_EQ(Resolve(f.Resolver(), revision, "folder-settings", "settings", &got), "ok");
  EXPECT_EQ(got.Payload, kSettings);
  // Bytes that are no JSON at all still fail with the decoder's failure.
  const std::string broken = f.PutObject(objects::ObjectTypeCommit, "{not json");
  const std::string message = Resolve(f.Resolver(), broken, "folder-settings", "settings");
  EXPECT_NE(message, "ok");
  EXPECT_NE(message, "committed definition object kind differs");
}

}  // namespace quillomar::store
