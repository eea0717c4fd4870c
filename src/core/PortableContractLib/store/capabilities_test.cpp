#include "core/PortableContractLib/store/capabilities.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store {
namespace capabilities_test {

using portable::CapabilityContent;
using portable::CapabilityDefinition;
using portable::testing::Outcome;

CapabilityDefinition Item(std::string kind = "database", std::string contentRef = std::string(64, 'c')) {
  CapabilityDefinition d;
  d.FormatVersion = portable::kCapabilityFormatVersion;
  d.ID = "sales";
  d.Kind = std::move(kind);
  d.Name = "Sales";
  d.CurrentContentRef = std::move(contentRef);
  d.OperationID = "op-1";
  d.RequestDigest = std::string(64, 'd');
  return d;
}

portable::RuntimeConfiguration Runtime() {
  portable::RuntimeConfiguration r;
  portable::RuntimeSetting s;
  s.Value.Literal = "eu";
  r.Environment["REGION"] = s;
  return r;
}

// A local MCP server of `ecosystem` whose files come from `bundle` (no bundle when empty).
CapabilityContent LocalMCP(std::string_view ecosystem, const std::string& lock, const std::string& bundle) {
  CapabilityContent c = portable::testing::LocalMCPContent(lock);
  auto& l = *c.MCP->Local;
  if (ecosystem == "pypi") {
    l.Ecosystem = "pypi";
    l.RegistryOrigin = "https://pypi.org/simple";
    l.PackageName = "mcp-server";
    l.LockFormat = "uv-lock";
    l.ResolverContract = "uv-0.8.3-mcp1-lock-v1";
  }
  if (!bundle.empty()) {
    l.Source = "bundle";
    l.PackageName.clear();
    l.ResolvedVersion.clear();
    l.Bundle = portable::MCPLocalBundle{bundle, "dist/index.js", portable::testing::ContentProvenance()};
  }
  return c;
}

struct File {
  std::string path, content;
  int64_t extraSize = 0;  // declared size minus the real one
};

// Objects of Data & skills items in one fixture.
struct Items {
  testing::StateFixture f;

  std::string Blob(std::string_view bytes) { return f.PutObject(objects::ObjectTypeBlob, bytes); }
  std::string Bundle(std::vector<File> files) {
    bundle::BundleTree tree;
    tree.FormatVersion = 1;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (const File& file : files) {
      tree.Files.push_back({file.path, Blob(file.content),
                            static_cast<int64_t>(file.content.size()) + file.extraSize, "text/plain", false});
    }
    auto text = objects::canonicalJSON(tree);
    return text ? f.PutObject(objects::ObjectTypeTree, *text) : std::string();
  }
  // The item of the content's kind whose current content is the content stored as a blob.
  CapabilityDefinition With(const CapabilityContent& content) {
    return Item(content.Kind, Blob(*portable::EncodeCanonical(content)));
  }
  std::string Resolve(const CapabilityDefinition& d) {
    return Outcome(ResolveCapabilityContent(false, false, f.Resolver(), d));
  }
};

}  // namespace capabilities_test

using namespace capabilities_test;

TEST(CapabilityTransitions, RulesOfEachChange) {
  const std::string archived = "2024-03-04T05:06:07Z";
  struct Case {
    std::string name;
    bool hasPrevious;
    std::function<void(CapabilityDefinition& previous)> before;
    std::string change;
    std::function<void(CapabilityDefinition& next)> after;  // next starts as previous with a new operation id
    std::string want;
  };
  const auto none = [](CapabilityDefinition&) {};
  const Case cases[] = {
      {"unknown change, before validation", true, none, "rename", [](auto& n) { n.ID.clear(); },
       "invalid Data & skills change \"rename\""},
      {"create", false, none, "create", none, "ok"},
      {"no previous", false, none, "content", none, "missing Data & skills item for content"},
      {"identity", true, none, "content", [](auto& n) { n.ID = "other"; },
       "Data & skills item identity and type cannot change"},
      {"kind", true, none, "content", [](auto& n) { n.Kind = "database"; },
       "Data & skills item identity and type cannot change"},
      {"replay under create", true, none, "create", [](auto& n) { n.OperationID = "op-1"; }, "ok"},
      {"replay under archive", true, none, "archive", [](auto& n) { n.OperationID = "op-1"; }, "ok"},
      {"replay with other content", true, none, "content",
       [](auto& n) {
         n.OperationID = "op-1";
         n.Description = "changed";
       },
       "Data & skills request identity was reused for different content"},
      {"create of an existing item", true, none, "create", none, "invalid Data & skills change \"create\""},
      {"content with a new name", true, none, "content",
       [](auto& n) {
         n.Name = "Renamed";
         n.CurrentContentRef = std::string(64, 'e');
       },
       "ok"},
      {"content archiving", true, none, "content", [&](auto& n) { n.ArchivedAt = archived; },
       "content edit cannot change Data & skills item status"},
      {"content with runtime", true, none, "content", [](auto& n) { n.RuntimeConfiguration = Runtime(); },
       "content edit cannot change Data & skills item status"},
      {"metadata", true, none, "metadata", [](auto& n) { n.Description = "About sales"; }, "ok"},
      {"metadata with content", true, none, "metadata", [](auto& n) { n.CurrentContentRef = std::string(64, 'e'); },
       "metadata edit cannot change Data & skills item content or status"},
      {"metadata: empty runtime is not absent", true, none, "metadata",
       [](auto& n) { n.RuntimeConfiguration = portable::RuntimeConfiguration{}; },
       "metadata edit cannot change Data & skills item content or status"},
      {"configuration of nothing", true, none, "configuration", none, "ok"},
      {"configuration", true, none, "configuration", [](auto& n) { n.RuntimeConfiguration = Runtime(); }, "ok"},
      {"configuration with name", true, none, "configuration", [](auto& n) { n.Name = "Renamed"; },
       "runtime configuration edit cannot change resource metadata, content or lifecycle"},
      {"archive", true, none, "archive", [&](auto& n) { n.ArchivedAt = archived; }, "ok"},
      {"archive of archived", true, [&](auto& p) { p.ArchivedAt = archived; }, "archive", none,
       "archive must only archive an active Data & skills item"},
      {"archive with name", true, none, "archive",
       [&](auto& n) {
         n.ArchivedAt = archived;
         n.Name = "Old";
       },
       "archive must only archive an active Data & skills item"},
      {"restore", true, [&](auto& p) { p.ArchivedAt = archived; }, "restore", [](auto& n) { n.ArchivedAt.clear(); },
       "ok"},
      {"restore of active", true, none, "restore", none, "restore must only restore an archived Data & skills item"},
  };
  for (const Case& c : cases) {
    CapabilityDefinition previous = Item("mcp");  // a kind that takes a runtime configuration
    c.before(previous);
    CapabilityDefinition next = previous;
    next.OperationID = "op-2";
    c.after(next);
    const Status got = ValidateCapabilityDefinitionTransition(c.hasPrevious ? &previous : nullptr, c.change, next);
    EXPECT_EQ(Outcome(got), c.want) << c.name;
  }

  // Both revisions are validated, next first.
  CapabilityDefinition bad = Item();
  bad.Kind = "widget";
  const std::string invalid = Outcome(portable::ValidateCapabilityDefinition(bad));
  ASSERT_NE(invalid, "ok");
  const CapabilityDefinition good = Item();
  EXPECT_EQ(Outcome(ValidateCapabilityDefinitionTransition(&good, "content", bad)), invalid);
  EXPECT_EQ(Outcome(ValidateCapabilityDefinitionTransition(&bad, "content", good)), invalid);
}

TEST(CapabilityResources, ResolveACommittedItem) {
  Items s;
  const std::string payload = *portable::EncodeCanonical(Item());
  const std::string revision = s.f.DefinitionCommit("capabilities", "sales", payload);
  auto got = ResolveCapabilityResource(s.f.Resolver(), revision, "sales");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "Sales");
  EXPECT_EQ(Outcome(ResolveCapabilityResource(s.f.Resolver(), revision, " sales")),
            "invalid Data & skills item identity");
  const std::string deleted = s.f.DefinitionCommit("capabilities", "sales", "", "delete", revision);
  auto gone = ResolveCapabilityResource(s.f.Resolver(), deleted, "sales");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrDefinitionDeleted()));
}

TEST(CapabilityContents, ReadsTheContentBlob) {
  Items s;
  const CapabilityContent database = portable::testing::DatabaseContent();
  auto got = ReadCapabilityContent(false, false, s.f.Resolver(), s.With(database));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*portable::EncodeCanonical(*got), *portable::EncodeCanonical(database));

  const std::string tree = s.Bundle({{"a.txt", "a"}});
  EXPECT_EQ(Outcome(ReadCapabilityContent(false, false, s.f.Resolver(), Item("database", tree))),
            "Data & skills content must be a blob");

  // A runtime configuration belongs to a local process: refused for a remote MCP server only.
  CapabilityDefinition remote = s.With(portable::testing::RemoteMCPContent());
  remote.RuntimeConfiguration = Runtime();
  EXPECT_EQ(Outcome(ReadCapabilityContent(false, false, s.f.Resolver(), remote)),
            "remote MCP does not support local runtime configuration");
  CapabilityDefinition local = s.With(portable::testing::LocalMCPContent(std::string(64, 'a')));
  local.RuntimeConfiguration = Runtime();
  EXPECT_EQ(Outcome(ReadCapabilityContent(false, false, s.f.Resolver(), local)), "ok");
}

TEST(CapabilityContents, LocalMCPLockObject) {
  Items s;
  const std::string atLimit = s.Blob(std::string(kMaxCapabilityLockBytes, 'x'));
  const std::string overLimit = s.Blob(std::string(kMaxCapabilityLockBytes + 1, 'x'));
  const std::string tree = s.Bundle({{"a.txt", "a"}});
  // Without a bundle only the lock object is needed.
  EXPECT_EQ(s.Resolve(s.With(LocalMCP("npm", atLimit, ""))), "ok");
  EXPECT_EQ(s.Resolve(s.With(LocalMCP("npm", overLimit, ""))), "invalid MCP lock object");
  EXPECT_EQ(s.Resolve(s.With(LocalMCP("npm", tree, ""))), "invalid MCP lock object");
  const CapabilityDefinition noLock = s.With(LocalMCP("npm", std::string(64, 'a'), ""));
  auto missing = ResolveCapabilityContent(false, false, s.f.Resolver(), noLock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();
}

TEST(CapabilityContents, BundlesHoldTheirRequiredFile) {
  Items s;
  const std::string lockText = R"({"lockfileVersion":3})";
  const std::string lock = s.Blob(lockText);
  const std::string otherLock = "version = 1\n";
  const std::string withUV = s.Bundle({{"uv.lock", lockText}, {"dist/index.js", "run()"}});
  const std::string withOtherUV = s.Bundle({{"uv.lock", otherLock}, {"dist/index.js", "run()"}});
  const std::string withNPM = s.Bundle({{"package-lock.json", lockText}, {"dist/index.js", "run()"}});
  struct Case {
    std::string name, ecosystem, bundle, want;
  };
  const Case cases[] = {
      {"pypi", "pypi", withUV, "ok"},
      {"pypi lock with another blob", "pypi", withOtherUV, "bundle requires uv.lock"},
      {"pypi without uv.lock", "pypi", withNPM, "bundle requires uv.lock"},
      {"npm", "npm", withNPM, "ok"},
      {"npm without package-lock.json", "npm", withUV, "bundle requires package-lock.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Resolve(s.With(LocalMCP(c.ecosystem, lock, c.bundle))), c.want) << c.name;
  }

  EXPECT_EQ(s.Resolve(s.With(portable::testing::SkillContent(s.Bundle({{"SKILL.md", "# Sales"}})))), "ok");
  EXPECT_EQ(s.Resolve(s.With(portable::testing::SkillContent(s.Bundle({{"skill.md", "# Sales"}})))),
            "bundle requires SKILL.md");
}

TEST(CapabilityBundles, EveryFileIsProved) {
  Items s;
  const std::map<std::string, std::string> skill{{"SKILL.md", ""}};
  const std::string whole = s.Bundle({{"SKILL.md", "x"}, {"notes.txt", "ab"}});
  EXPECT_EQ(Outcome(validateCapabilityBundle(whole, s.f.Resolver(), skill)), "ok");
  // A file nobody requires is still read and its size proved.
  EXPECT_EQ(Outcome(validateCapabilityBundle(s.Bundle({{"SKILL.md", "x"}, {"notes.txt", "ab", -1}}), s.f.Resolver(),
                                             skill)),
            "invalid bundle file notes.txt");
  EXPECT_EQ(Outcome(validateCapabilityBundle(s.Bundle({{"SKILL.md", "x", 1}}), s.f.Resolver(), skill)),
            "invalid bundle file SKILL.md");
  EXPECT_EQ(Outcome(validateCapabilityBundle(s.Blob("{}"), s.f.Resolver(), skill)), "invalid bundle object");
  // The tree's own rules come from the bundle tree check.
  const std::string emptyTree = s.f.PutObject(objects::ObjectTypeTree, R"({"files":[],"formatVersion":1})");
  EXPECT_EQ(Outcome(validateCapabilityBundle(emptyTree, s.f.Resolver(), skill)), "invalid bundle tree");
  // A file whose blob is missing passes the read failure through.
  bundle::BundleTree tree{1, {{"SKILL.md", std::string(64, 'a'), 1, "text/markdown", false}}};
  const std::string dangling = s.f.PutObject(objects::ObjectTypeTree, *objects::canonicalJSON(tree));
  auto missing = validateCapabilityBundle(dangling, s.f.Resolver(), skill);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();
}

}  // namespace quillomar::store
