#include "core/PortableContractLib/model/items.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace items_test {

using testing::Outcome;

const std::string kRef(64, 'c');

CapabilityDefinition ValidDefinition() {
  CapabilityDefinition d;
  d.FormatVersion = 2;
  d.ID = "sales-db";
  d.Kind = "database";
  d.Name = "Sales";
  d.CurrentContentRef = kRef;
  d.OperationID = "op-1";
  d.RequestDigest = std::string(64, 'd');
  return d;
}

CapabilityApproval ValidApproval() {
  CapabilityApproval a;
  a.FormatVersion = 2;
  a.CapabilityID = "sales-db";
  a.ReviewedContentRef = kRef;
  a.Permissions.Kind = "database";
  a.Permissions.Database.emplace();
  a.Permissions.Database->Tables.emplace();
  a.AuthorizationGeneration = 1;
  a.OperationID = "op-1";
  a.RequestDigest = std::string(64, 'd');
  a.UpdatedAt = "2024-01-02T03:04:05Z";
  return a;
}

RuntimeConfiguration SomeRuntime() {
  RuntimeConfiguration r;
  r.Environment["MODE"] = {{std::string("fast"), "", false}, true};
  return r;
}

}  // namespace items_test

using namespace items_test;

TEST(CapabilityDefinition, Validation) {
  const struct {
    std::string name;
    std::function<void(CapabilityDefinition&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"version 1", [](auto& d) { d.FormatVersion = 1; }, "unsupported Data & skills item format"},
      {"name of 4096 bytes", [](auto& d) { d.Name = std::string(4096, 'n'); }, "ok"},
      {"name of 4097 bytes", [](auto& d) { d.Name = std::string(4097, 'n'); },
       "invalid Data & skills item identity or display metadata"},
      {"blank name", [](auto& d) { d.Name = "  "; }, "invalid Data & skills item identity or display metadata"},
      {"description with CR", [](auto& d) { d.Description = "a\rb"; },
       "invalid Data & skills item identity or display metadata"},
      {"id with slash", [](auto& d) { d.ID = "a/b"; }, "invalid Data & skills item identity or display metadata"},
      {"kind in other case", [](auto& d) { d.Kind = "Database"; }, "invalid Data & skills item type \"Database\""},
      {"runtime on database", [](auto& d) { d.RuntimeConfiguration = SomeRuntime(); },
       "resource kind does not support local runtime configuration"},
      {"invalid runtime on database comes first",
       [](auto& d) {
         d.RuntimeConfiguration = SomeRuntime();
         d.RuntimeConfiguration->Files["/etc/x"] = {{std::string("x"), "", false}, false};
       },
       "configuration destination overlaps a protected runtime, system, package or /workspace path"},
      {"runtime on skill",
       [](auto& d) {
         d.Kind = "skill";
         d.RuntimeConfiguration = SomeRuntime();
       },
       "ok"},
      {"upper-case content ref", [](auto& d) { d.CurrentContentRef = std::string(64, 'C'); },
       "invalid Data & skills item content reference"},
      {"short content ref", [](auto& d) { d.CurrentContentRef = std::string(63, 'c'); },
       "invalid Data & skills item content reference"},
      {"date as archive time", [](auto& d) { d.ArchivedAt = "2024-01-01"; }, "invalid Data & skills item archive time"},
      {"archive time", [](auto& d) { d.ArchivedAt = "2024-01-01T00:00:00.5+02:00"; }, "ok"},
      {"operation id", [](auto& d) { d.OperationID = ""; }, "invalid Data & skills operation identity"},
      {"request digest", [](auto& d) { d.RequestDigest = "x"; }, "invalid Data & skills operation identity"},
  };
  for (const auto& c : cases) {
    auto d = ValidDefinition();
    c.change(d);
    EXPECT_EQ(Outcome(ValidateCapabilityDefinition(d)), c.want) << c.name;
  }
  EXPECT_TRUE(Is(ValidateCapabilityDefinition(CapabilityDefinition{}).error(), ErrUnsupportedCapabilityFormat()));
}

TEST(CapabilityDefinition, DecodeAndSummary) {
  const std::string payload = *EncodeCanonical(ValidDefinition());
  auto summary = validateCapability(payload, "sales-db");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*EncodeCanonical(*summary),
            R"({"capabilityKind":"database","capabilityContentRef":")" + kRef +
                R"(","domain":"capabilities","identity":"sales-db","kind":"definition","enabled":true,"name":"Sales"})");

  EXPECT_EQ(Outcome(DecodeCapabilityDefinition(payload, "other")), "portable identity does not match ref other");
  // The version is read before the members are judged.
  EXPECT_EQ(Outcome(DecodeCapabilityDefinition(R"({"formatVersion":1,"unknown":true})", "x")),
            "unsupported Data & skills item format");
  EXPECT_EQ(Outcome(DecodeCapabilityDefinition(R"({"unknown":true})", "x")), "unsupported Data & skills item format");
  EXPECT_TRUE(Outcome(DecodeCapabilityDefinition(R"({"formatVersion":2,"unknown":true})", "x"))
                  .starts_with("decode portable payload: "));
  EXPECT_FALSE(DecodeCapabilityDefinition(R"({"formatVersion":2.0})", "x"));

  std::string big = payload;
  big.insert(big.size() - 1, std::string(kMaxCapabilityMetadataBytes - payload.size(), ' '));
  ASSERT_EQ(big.size(), kMaxCapabilityMetadataBytes);
  EXPECT_EQ(Outcome(DecodeCapabilityDefinition(big, "sales-db")), "ok");
  EXPECT_EQ(Outcome(DecodeCapabilityDefinition(big + " ", "sales-db")),
            "Data & skills item definition exceeds metadata budget");

  auto archived = ValidDefinition();
  archived.ArchivedAt = "2024-01-01T00:00:00Z";
  EXPECT_FALSE(validateCapability(*EncodeCanonical(archived), "sales-db")->Enabled);
}

TEST(CapabilityApproval, ValidationAndDecoding) {
  const struct {
    std::string name;
    std::function<void(CapabilityApproval&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"generation 0", [](auto& a) { a.AuthorizationGeneration = 0; }, "invalid Data & skills approval identity"},
      {"no update time", [](auto& a) { a.UpdatedAt = ""; }, "invalid Data & skills approval identity"},
      {"version", [](auto& a) { a.FormatVersion = 3; }, "invalid Data & skills approval identity"},
      {"permissions", [](auto& a) { a.Permissions.Kind = "tools"; }, "tool scope is missing"},
  };
  for (const auto& c : cases) {
    auto a = ValidApproval();
    c.change(a);
    EXPECT_EQ(Outcome(ValidateCapabilityApproval(a)), c.want) << c.name;
  }
  const std::string payload = *EncodeCanonical(ValidApproval());
  auto summary = validateCapabilityApproval(payload, "sales-db");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*EncodeCanonical(*summary),
            R"({"capabilityId":"sales-db","domain":"capability-approvals","identity":"sales-db","kind":"definition",)"
            R"("enabled":true})");
  EXPECT_EQ(Outcome(validateCapabilityApproval(payload, "other-db")), "portable identity does not match ref other-db");
  std::string negative = payload;
  negative.replace(negative.find("\"authorizationGeneration\":1"), 27, "\"authorizationGeneration\":-1");
  EXPECT_TRUE(Outcome(validateCapabilityApproval(negative, "sales-db")).starts_with("decode portable payload: "));
}

TEST(CapabilityApproval, PermissionKindOfItem) {
  CapabilityPermissions database = ValidApproval().Permissions;
  EXPECT_EQ(Outcome(ValidateCapabilityPermissionKind("database", database)), "ok");
  EXPECT_EQ(Outcome(ValidateCapabilityPermissionKind("mcp", database)),
            "Data & skills item permissions have the wrong type");
  EXPECT_EQ(Outcome(ValidateCapabilityPermissionKind("files", database)), "invalid Data & skills item type");

  CapabilityPermissions tools;
  tools.Kind = "tools";
  tools.Tools.emplace();
  tools.Tools->Tools.emplace();
  tools.Tools->Sandbox = CapabilitySandboxPermissions{{}, {}, "off", {}};

  CapabilityContent service;
  service.Kind = "data_service";
  service.DataService.emplace();
  EXPECT_EQ(Outcome(ValidateCapabilityContentPermissions(service, tools)), "sandbox grants require a local MCP resource");

  CapabilityContent local;
  local.Kind = "mcp";
  local.MCP.emplace();
  local.MCP->Local.emplace();
  EXPECT_EQ(Outcome(ValidateCapabilityContentPermissions(local, tools)), "ok");
  tools.Tools->Sandbox->WriteFiles = std::vector<ScopeRef>{{"w", "file", "out.txt", "", ""}};
  EXPECT_EQ(Outcome(ValidateCapabilityContentPermissions(local, tools)), "local MCP cannot write Doveza files");
}

}  // namespace quillomar::portable
